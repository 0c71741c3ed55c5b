#include "safety/bash_safety.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <string>

#include "base/unicode_space.h"

namespace tavo {

namespace {

// RE2's \s and \b are ASCII-only, so the patterns spell out Unicode white space
// (S) and Unicode word characters (W) themselves.
#define TAVO_S "[" TAVO_SPACE_BODY "]"
#define TAVO_SPACE_BODY \
  "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define TAVO_WORD_BODY "\\pL\\pM\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}"

// `find` and `delete` as whole words, with a single line of anything between them,
// after the start of the command or a command separator. A word boundary after
// "find" and before "delete" means the gap starts and ends with a non-word
// character.
constexpr const char* FIND_DELETE_PATTERN =
    "(?i)(^|[;&|])" TAVO_S "*find[^" TAVO_WORD_BODY "\\n](?:.*[^" TAVO_WORD_BODY
    "\\n])?delete(?:[^" TAVO_WORD_BODY "]|$)";

// Only the form without blanks.
constexpr const char* FORK_BOMB_PATTERN = ":\\(\\)\\{:\\|:&\\};:";

constexpr const char* BLOCK_DEVICE_WRITE_PATTERN =
    "(?i)(^|" TAVO_S ")(of=|>|1>|>>|1>>)" TAVO_S
    "*/dev/(sd[a-z][0-9]*|disk[0-9]+|rdisk[0-9]+|nvme[0-9]+n[0-9]+(p[0-9]+)?|vd[a-z][0-9]*|"
    "xvd[a-z][0-9]*|hd[a-z][0-9]*)(" TAVO_S "|$)";

#undef TAVO_S
#undef TAVO_WORD_BODY

static_assert(std::string_view(TAVO_SPACE_BODY) == kUnicodeSpaceClassBody);
#undef TAVO_SPACE_BODY

const RE2& compiled(const char* pattern_text) {
  // Leaked on purpose: the patterns live for the whole process and may be used
  // by threads still running at exit.
  RE2::Options options;
  options.set_log_errors(false);
  return *new RE2(pattern_text, options);
}

const RE2& find_delete_pattern() {
  static const RE2& pattern = compiled(FIND_DELETE_PATTERN);
  return pattern;
}
const RE2& fork_bomb_pattern() {
  static const RE2& pattern = compiled(FORK_BOMB_PATTERN);
  return pattern;
}
const RE2& block_device_write_pattern() {
  static const RE2& pattern = compiled(BLOCK_DEVICE_WRITE_PATTERN);
  return pattern;
}

// Unicode lowercase with every white-space character turned into a plain blank,
// so the blanks of the prefix and root-delete texts also stand for any other
// white space. Invalid bytes are copied as they are.
std::string fold_for_matching(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t code_point = -1;
    const auto length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                         static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
    if (length <= 0) {
      folded.push_back(text[pos]);
      ++pos;
      continue;
    }
    pos += static_cast<std::size_t>(length);
    if (is_unicode_whitespace(static_cast<char32_t>(code_point))) {
      folded.push_back(' ');
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const auto written = utf8proc_encode_char(utf8proc_tolower(code_point), encoded);
    folded.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
  }
  return folded;
}

}  // namespace

std::optional<std::string> check_bash_safety(std::string_view command) {
  const std::string_view trimmed = trim_unicode_whitespace(command);
  const std::string folded = fold_for_matching(trimmed);
  for (std::string_view prefix : DANGEROUS_PREFIXES) {
    if (folded.starts_with(prefix)) return std::string(kReasonDangerousPrefix);
  }
  for (std::string_view pattern : ROOT_DELETE_PATTERNS) {
    if (folded.find(pattern) != std::string::npos) return std::string(kReasonRootDelete);
  }
  const re2::StringPiece text(trimmed.data(), trimmed.size());
  if (RE2::PartialMatch(text, find_delete_pattern())) return std::string(kReasonFindDelete);
  if (RE2::PartialMatch(text, fork_bomb_pattern())) return std::string(kReasonForkBomb);
  if (RE2::PartialMatch(text, block_device_write_pattern())) {
    return std::string(kReasonBlockDeviceWrite);
  }
  return std::nullopt;
}

}  // namespace tavo
