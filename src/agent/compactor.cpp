#include "agent/compactor.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <fmt/format.h>

namespace tavo {

const std::string_view kSummaryPrompt =
    "Summarise the conversation turns above into a concise context snapshot.\n"
    "Output exactly the 5 fields below, one field per line.\n"
    "After each colon, write the content \u2014 do not leave the field empty.\n"
    "\n"
    "Task focus:\n"
    "  (one sentence: what task or topic the user is working on)\n"
    "Latest request:\n"
    "  (the most recent user instruction or question)\n"
    "Progress:\n"
    "  (what has been completed, what remains, any blockers)\n"
    "Tool evidence:\n"
    "  (describe tool actions in plain language \u2014 do NOT write tool call syntax\n"
    "   like Read(path), Bash(cmd), [tool], Grep(pattern) etc.)\n"
    "Reflections:\n"
    "  (insights, decisions, open questions)\n"
    "\n"
    "Start directly with \"Task focus:\" \u2014 no preamble, no markdown, no code fences.";

namespace {

constexpr std::string_view kResultFormat = "compacted_at_trigger={}_tier={}_kept={}";

// A word character as Unicode regular expressions define it: letters, marks, decimal
// and letter numbers, connector punctuation.
constexpr std::string_view kWordClass = "[\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}]";
// The White_Space property written out (RE2's \s is ASCII only).
constexpr std::string_view kSpaceClass =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

bool is_word_code_point(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// Whether the character that ends right before `pos` is a word character.
bool word_char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  utf8proc_int32_t cp = -1;
  const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                                    static_cast<utf8proc_ssize_t>(pos - start), &cp);
  if (len <= 0 || static_cast<std::size_t>(len) != pos - start) return false;
  return is_word_code_point(cp);
}

std::string replace_all(const RE2& re, std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

}  // namespace

std::string_view compaction_tier_name(CompactionTier tier) {
  switch (tier) {
    case CompactionTier::Conservative: return "Conservative";
    case CompactionTier::Aggressive: return "Aggressive";
    case CompactionTier::ForceSummary: return "ForceSummary";
    case CompactionTier::Emergency: return "Emergency";
  }
  return "Conservative";
}

bool is_forced_compaction_trigger(std::string_view trigger) {
  return trigger == kTriggerManual || trigger == kTriggerPlanConfirm ||
         trigger == kTriggerPlanClear;
}

std::uint64_t context_utilisation(std::uint64_t current_context_tokens, std::uint64_t max_context) {
  if (max_context == 0) return 0;
  return current_context_tokens * 100 / max_context;
}

TierChoice choose_compaction_tier(std::uint64_t current_context_tokens, std::uint64_t max_context) {
  if (max_context == 0) return {CompactionTier::Conservative, 0.2, std::nullopt};
  const std::uint64_t u = context_utilisation(current_context_tokens, max_context);
  if (u >= 95) return {CompactionTier::Emergency, 0.05, std::size_t{5}};
  if (u >= 80) return {CompactionTier::ForceSummary, 0.05, std::nullopt};
  if (u >= 70) return {CompactionTier::Aggressive, 0.1, std::nullopt};
  return {CompactionTier::Conservative, 0.2, std::nullopt};
}

std::uint64_t estimate_tokens(const std::vector<Json>& messages) {
  std::uint64_t total = 0;
  for (const Json& message : messages) total += dump_json(message).size() / 4;
  return total;
}

std::optional<std::size_t> select_kept_messages(const std::vector<Json>& messages, double fraction) {
  auto is_user_turn = [](const Json& m) {
    if (!m.is_object()) return false;
    auto role = m.find("role");
    auto content = m.find("content");
    return role != m.end() && role->is_string() && role->get<std::string>() == "user" &&
           content != m.end() && content->is_string();
  };
  std::uint64_t user_turns = 0;
  for (const Json& m : messages) user_turns += is_user_turn(m) ? 1 : 0;
  const double rounded = fraction * static_cast<double>(user_turns) + 0.5;
  std::uint64_t wanted = rounded <= 0 ? 0 : static_cast<std::uint64_t>(rounded);
  if (wanted < 1) wanted = 1;
  if (wanted > user_turns) wanted = user_turns;
  if (wanted == 0) return std::nullopt;
  std::uint64_t passed = 0;
  std::size_t walked = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    ++walked;
    if (is_user_turn(*it) && ++passed == wanted) break;
  }
  return walked;
}

std::string strip_model_markup(std::string_view text) {
  const RE2 re(fmt::format("</?ds_{}+[^>]*>", kWordClass));
  return replace_all(re, text);
}

std::string strip_tool_syntax(std::string_view text) {
  const RE2 marker(fmt::format("\\[tool\\]{}*", kSpaceClass));
  const std::string without_markers = replace_all(marker, text);
  // The call must start at a word boundary; RE2's \b knows only ASCII, so the character
  // before a match is checked here instead.
  const RE2 call(
      "(Read|Bash|Grep|Edit|Write|Glob|WebSearch|WebFetch|Skill|TodoWrite|SubAgent|"
      "PlanConfirm|PlanClear)\\([^)]*\\)");
  const std::string_view input(without_markers);
  std::string out;
  out.reserve(input.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  re2::StringPiece match;
  while (search <= input.size() &&
         call.Match(input, search, input.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - input.data());
    if (word_char_before(input, start)) {
      search = start + 1;
      continue;
    }
    out.append(input.substr(copied, start - copied));
    copied = start + match.size();
    search = copied;
  }
  out.append(input.substr(copied));
  return out;
}

}  // namespace tavo
