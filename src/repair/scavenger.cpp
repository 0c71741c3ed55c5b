/*
 * Finds tool calls written as text in a model's reasoning and answer, and appends them as ToolUse
 * values to the answer's existing calls. find_candidates tries DSML invoke markup, then
 * <tool_call> tags, then [TOOL_CALL] brackets, then a bare JSON object, and keeps the first form
 * that yields anything. DSML blocks and bare objects are reshaped into {"name", "arguments"},
 * while wrapped objects stay as parsed. scavenge_tool_calls first collects distinct named
 * candidates from both texts, up to SCAVENGE_MAX_CALLS, then converts each with parse_tool_input,
 * dropping failures and repeats of a call already present. Notes are buffered and logged last.
 */
#include "repair/scavenger.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>
#include <string>

#include "base/json.h"
#include "base/unicode_space.h"
#include "session/event_log.h"

namespace tavo {

namespace {

constexpr std::string_view kReasoningLabel = "reasoning";
constexpr std::string_view kContentLabel = "content";
constexpr std::string_view kNoteScavenged = "scavenged {} from {}";
constexpr std::string_view kNoteMaxCalls = "scavenge reached max {} calls";
constexpr std::string_view kNoteDiscarded = "discarded invalid scavenged call {}: {}";
constexpr std::string_view kScavengedId = "scavenged_{}";

constexpr std::string_view kInvokeOpen = "<|DSML|invoke name=\"";
constexpr std::string_view kInvokeClose = "</|DSML|invoke>";
constexpr std::string_view kParameterOpen = "<|DSML|parameter name=\"";
// Models close a parameter with or without the slash; both end the value.
constexpr std::string_view kParameterCloseSlash = "</|DSML|parameter>";
// Holds no slash, so it never matches inside kParameterCloseSlash, and no space, so it never
// matches an opening parameter tag.
constexpr std::string_view kParameterCloseBare = "<|DSML|parameter>";
constexpr std::string_view kStringTrue = " string=\"true\"";
constexpr std::string_view kStringFalse = " string=\"false\"";

// "<tool_call>\s*(\{[^<]*\})\s*</tool_call>" and "\[TOOL_CALL\]\s*(\{[^\[]*\})\s*\[/TOOL_CALL\]",
// with \s as Unicode white space.
struct Patterns {
  // The tag group excludes '<' and the bracket group excludes '[', even inside JSON strings, so an
  // object containing such a character is not matched by that form.
  RE2 tag;
  RE2 bracket;
  Patterns()
      : tag(fmt::format("<tool_call>{0}*(\\{{[^<]*\\}}){0}*</tool_call>", kWhiteSpaceClass)),
        bracket(fmt::format("\\[TOOL_CALL\\]{0}*(\\{{[^\\[]*\\}}){0}*\\[/TOOL_CALL\\]",
                            kWhiteSpaceClass)) {}
};

// Compiled once per process, then shared read-only.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Position just after an optional '>' at `pos` (a value never starts mid-character).
std::size_t skip_tag_end(std::string_view text, std::size_t pos) {
  return pos < text.size() && text[pos] == '>' ? pos + 1 : pos;
}

// Turns one invoke body into an arguments object with one member per parameter tag, read left to
// right; a repeated name keeps its last value. A parameter with no closing tag ends the scan, and
// it and everything after it are dropped. Example: name="n" string="false">5</|DSML|parameter>
// gives {"n":5}, while string="true" or no attribute gives {"n":"5"}.
Json read_dsml_parameters(std::string_view body) {
  Json arguments = Json::object();
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = body.find(kParameterOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t name_start = open + kParameterOpen.size();
    const std::size_t quote = body.find('"', name_start);
    if (quote == std::string_view::npos) break;
    const std::string name(body.substr(name_start, quote - name_start));

    // The '>' that ends the opening tag is never part of the value.
    std::size_t value_start = quote + 1;
    bool as_json = false;
    if (body.substr(value_start, kStringTrue.size()) == kStringTrue) {
      value_start = skip_tag_end(body, value_start + kStringTrue.size());
    } else if (body.substr(value_start, kStringFalse.size()) == kStringFalse) {
      value_start = skip_tag_end(body, value_start + kStringFalse.size());
      as_json = true;
    } else {
      value_start = skip_tag_end(body, value_start);
    }

    // Both closers are searched and the nearer one ends the value.
    const std::size_t slash = body.find(kParameterCloseSlash, value_start);
    const std::size_t bare = body.find(kParameterCloseBare, value_start);
    std::size_t close;
    std::size_t after;
    if (slash != std::string_view::npos && (bare == std::string_view::npos || slash < bare)) {
      close = slash;
      after = slash + kParameterCloseSlash.size();
    } else if (bare != std::string_view::npos) {
      close = bare;
      after = bare + kParameterCloseBare.size();
    } else {
      break;
    }

    const std::string_view value = trim_unicode_whitespace(body.substr(value_start, close - value_start));
    Json parsed = std::string(value);  // a value that is not JSON stays text
    if (as_json) {
      // A string="false" value that fails to parse is kept as its trimmed text.
      if (auto json = parse_json(value); json.ok()) parsed = std::move(json).value();
    }
    arguments[name] = std::move(parsed);
    pos = after;
  }
  return arguments;
}

// One candidate per complete invoke, in order of appearance. The body ends at the first invoke
// closer after the name, so invokes cannot nest, and an invoke without a closer ends the scan.
std::vector<Json> dsml_candidates(std::string_view text) {
  std::vector<Json> candidates;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kInvokeOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t name_start = open + kInvokeOpen.size();
    const std::size_t quote = text.find('"', name_start);
    if (quote == std::string_view::npos) break;
    const std::size_t body_start = skip_tag_end(text, quote + 1);
    const std::size_t close = text.find(kInvokeClose, body_start);
    if (close == std::string_view::npos) break;
    Json candidate = Json::object();
    candidate["name"] = std::string(text.substr(name_start, quote - name_start));
    candidate["arguments"] = read_dsml_parameters(text.substr(body_start, close - body_start));
    candidates.push_back(std::move(candidate));
    pos = close + kInvokeClose.size();
  }
  return candidates;
}

// FindAndConsume moves `input` past each match; a group that is not valid JSON is skipped, so tags
// can be present and still yield nothing.
std::vector<Json> wrapped_candidates(std::string_view text, const RE2& pattern) {
  std::vector<Json> candidates;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  while (RE2::FindAndConsume(&input, pattern, &group)) {
    if (auto json = parse_json(std::string_view(group.data(), group.size())); json.ok()) {
      candidates.push_back(std::move(json).value());
    }
  }
  return candidates;
}

// The first '{' and its matching '}', counted outside strings.
std::optional<std::string_view> first_balanced_object(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Only the first '{' is tried, and braces inside strings are skipped: in x {"a":"}"} y the
  // quoted '}' is ignored and {"a":"}"} is returned.
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

// Points into `object`; null when it is not an object, or the member is missing, not a string or
// empty.
const std::string* non_empty_text(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

Json member_or_empty_object(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json::object() : *it;
}

// At most one candidate, from the first balanced object. Shapes are tried in order: a non-empty
// "name" with "arguments"; "type":"function" whose "function" object has a non-empty "name" and
// JSON-encoded string "arguments"; a non-empty "tool_name" with "tool_args".
std::vector<Json> bare_object_candidates(std::string_view text) {
  auto object_text = first_balanced_object(text);
  if (!object_text) return {};
  auto parsed = parse_json(*object_text);
  if (!parsed.ok()) return {};
  const Json& object = parsed.value();

  Json candidate = Json::object();
  if (const std::string* name = non_empty_text(object, "name")) {
    candidate["name"] = *name;
    candidate["arguments"] = member_or_empty_object(object, "arguments");
  } else if (auto type = object.find("type"); type != object.end() && *type == "function" &&
                                              non_empty_text(object.value("function", Json()), "name")) {
    const Json& function = object["function"];
    candidate["name"] = function["name"];
    Json arguments = Json::object();
    // Non-string arguments, or a string that does not parse, leave the arguments as {}.
    if (auto args = function.find("arguments"); args != function.end() && args->is_string()) {
      if (auto json = parse_json(args->get_ref<const std::string&>()); json.ok()) {
        arguments = std::move(json).value();
      }
    }
    candidate["arguments"] = std::move(arguments);
  } else if (const std::string* tool_name = non_empty_text(object, "tool_name")) {
    candidate["name"] = *tool_name;
    candidate["arguments"] = member_or_empty_object(object, "tool_args");
  } else {
    return {};
  }
  return {std::move(candidate)};
}

// The candidates of the first form that yields any.
std::vector<Json> find_candidates(std::string_view text) {
  // An earlier form wins outright: text with any DSML invoke is not searched for the other forms.
  if (auto found = dsml_candidates(text); !found.empty()) return found;
  if (auto found = wrapped_candidates(text, patterns().tag); !found.empty()) return found;
  if (auto found = wrapped_candidates(text, patterns().bracket); !found.empty()) return found;
  return bare_object_candidates(text);
}

struct AcceptedCall {
  std::string name;
  std::string arguments;
};

}  // namespace

ScavengeResult scavenge_tool_calls(const ScavengeNoteLogger& log, std::string_view reasoning,
                                   std::string_view content, std::vector<ToolUse> tool_uses) {
  std::vector<AcceptedCall> accepted;
  std::vector<std::string> notes;
  std::set<std::string> seen;

  const std::pair<std::string_view, std::string_view> texts[] = {
      {reasoning, kReasoningLabel}, {content, kContentLabel}};
  for (const auto& [text, label] : texts) {
    if (text.empty() || text.size() > SCAVENGE_MAX_TEXT_BYTES) continue;
    for (const Json& candidate : find_candidates(text)) {
      std::string name;
      std::string arguments;
      if (candidate.is_object()) {
        if (auto it = candidate.find("name"); it != candidate.end() && it->is_string()) {
          name = it->get<std::string>();
        }
        if (auto it = candidate.find("arguments"); it != candidate.end()) {
          arguments = dump_json(*it);
        }
      }
      // The key is recorded before the empty-name check and compares dumped argument text, so a
      // call written twice, in one text or both, is kept once, credited to reasoning.
      const bool fresh = seen.insert(fmt::format("{}::{}", name, arguments)).second;
      if (!fresh || name.empty()) continue;
      // The break ends only the current text's loop; content is still scanned, and a further fresh
      // call there logs the limit note again.
      if (accepted.size() >= SCAVENGE_MAX_CALLS) {
        notes.push_back(fmt::format(fmt::runtime(kNoteMaxCalls), SCAVENGE_MAX_CALLS));
        break;
      }
      notes.push_back(fmt::format(fmt::runtime(kNoteScavenged), name, label));
      accepted.push_back({std::move(name), std::move(arguments)});
    }
  }

  ScavengeResult result{std::move(tool_uses), false};
  for (const AcceptedCall& call : accepted) {
    // Numbered by the current call count: with two existing calls the first recovered one is
    // scavenged_2, and a dropped call's number is reused by the next.
    const std::string id = fmt::format(fmt::runtime(kScavengedId), result.tool_uses.size());
    auto use = parse_tool_input(call.name, id, call.arguments);
    // Logged at once, so discard messages precede the buffered notes; the call's scavenged note is
    // still logged.
    if (!use.ok()) {
      log(fmt::format(fmt::runtime(kNoteDiscarded), call.name, use.error()));
      continue;
    }
    bool duplicate = false;
    // Checked against every call in the result, the original ones and those just added.
    for (const ToolUse& existing : result.tool_uses) {
      if (existing.name == use->name && existing.input == use->input) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    result.tool_uses.push_back(std::move(use).value());
    result.added = true;
  }
  for (const std::string& note : notes) log(note);
  return result;
}

ScavengeResult scavenge_tool_calls(const RunContext& run, std::string_view reasoning,
                                   std::string_view content, std::vector<ToolUse> tool_uses) {
  return scavenge_tool_calls([&run](std::string_view note) { log_scavenge(run, note); },
                             reasoning, content, std::move(tool_uses));
}

}  // namespace tavo
