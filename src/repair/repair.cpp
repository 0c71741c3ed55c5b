#include "repair/repair.h"

#include <cstddef>

#include "base/json.h"
#include "base/unicode_space.h"

namespace tavo {

namespace {

constexpr std::string_view kNoteEmptyInput = "empty input -> {}";
constexpr std::string_view kNoteTrailingComma = "trimmed trailing comma";
constexpr std::string_view kNoteDanglingKey = "filled dangling key with null";
constexpr std::string_view kNoteClosedString = "closed unterminated string";
constexpr std::string_view kNoteFallback = "fallback to {}: ";
constexpr std::string_view kEmptyObject = "{}";

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_closer(char c) { return c == '}' || c == ']'; }

struct ScanState {
  std::vector<char> stack;  // open '{', '[' and '"'
  bool in_string = false;
  std::size_t content_end = 0;  // one past the last byte that is not ASCII white space
};

ScanState scan(std::string_view text) {
  ScanState state;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_ascii_white_space(c)) state.content_end = i + 1;
    if (escaped) {
      escaped = false;
    } else if (state.in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        state.in_string = false;
        if (!state.stack.empty()) state.stack.pop_back();
      }
    } else if (c == '"' || c == '{' || c == '[') {
      state.stack.push_back(c);
      state.in_string = c == '"';
    } else if (is_closer(c)) {
      if (!state.stack.empty()) state.stack.pop_back();
    }
  }
  return state;
}

}  // namespace

std::size_t remove_trailing_commas(std::string& text) {
  // Repeated passes of the trailing-comma rule remove, before every closer, one comma of
  // the run of commas and white space that precedes it per pass. So the fixed point drops
  // every comma of each such run, and the number of passes that changed the text is the
  // largest number of commas in one run. Computed in one sweep instead of pass by pass,
  // which would be quadratic on long comma runs.
  // Only closers outside strings count; the commas and white space before such a closer
  // are outside strings too, as no quote lies between them.
  std::vector<bool> drop;
  std::size_t most = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!is_closer(c)) continue;
    std::size_t commas = 0;
    std::size_t j = i;
    while (j > 0) {
      if (text[j - 1] == ',') {
        if (drop.empty()) drop.assign(text.size(), false);
        drop[j - 1] = true;
        ++commas;
        --j;
      } else if (std::size_t n = white_space_suffix_length(std::string_view(text).substr(0, j))) {
        j -= n;
      } else {
        break;
      }
    }
    if (commas > most) most = commas;
  }
  if (most == 0) return 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!drop[i]) text[out++] = text[i];
  }
  text.resize(out);
  return most;
}

RepairResult repair_json_args(std::string_view text) {
  RepairResult result;
  if (trim_unicode_whitespace(text).empty()) {
    result.repaired = kEmptyObject;
    result.notes.emplace_back(kNoteEmptyInput);
    result.changed = true;
    return result;
  }
  if (parse_json(text).ok()) {
    result.repaired = std::string(text);
    return result;
  }

  // The character rules apply outside strings only: a text cut off inside a string keeps
  // its last bytes (white space, a comma or a colon belong to the string's value).
  ScanState state = scan(text);
  std::string repaired(state.in_string ? text : text.substr(0, state.content_end));

  const std::size_t passes = remove_trailing_commas(repaired);
  for (std::size_t i = 0; i < passes; ++i) result.notes.emplace_back(kNoteTrailingComma);

  if (!state.in_string && !repaired.empty() && repaired.back() == ',') {
    repaired.pop_back();
    result.notes.emplace_back(kNoteTrailingComma);
  }
  if (std::string_view rest = trim_unicode_whitespace_end(repaired);
      !state.in_string && !rest.empty() && rest.back() == ':') {
    repaired += " null";
    result.notes.emplace_back(kNoteDanglingKey);
  }
  if (state.in_string) {
    repaired += '"';
    result.notes.emplace_back(kNoteClosedString);
    result.closed_unterminated_string = true;
    if (!state.stack.empty()) state.stack.pop_back();
  }
  for (auto it = state.stack.rbegin(); it != state.stack.rend(); ++it) {
    repaired += *it == '{' ? '}' : *it == '[' ? ']' : '"';
  }

  auto parsed = parse_json(repaired);
  if (parsed.ok()) {
    result.changed = repaired != text;
    result.repaired = std::move(repaired);
    return result;
  }
  result.notes.push_back(std::string(kNoteFallback) + parsed.error());
  result.repaired = kEmptyObject;
  result.changed = true;
  result.fallback = true;
  return result;
}

}  // namespace tavo
