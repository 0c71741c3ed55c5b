/*
 * Decides whether a session's conversation is compacted, asks the model to summarise its older
 * messages, writes that summary to the summary file and trims the conversation store to a newest
 * tail of whole rounds. compact_session runs the steps in order: gate on context utilisation, load
 * the messages, choose a tier, size the kept tail, estimate the savings, send the summary request,
 * clean the answer, then write and cut. The tier comes from utilisation and the tail from the
 * user-turn count. Token estimates use compact_json_length, which counts compact JSON text without
 * writing it. maybe_compact is the turn loop's entry; after a compaction it clears the run's
 * prompt cache and reloads the messages, system prompt and tools.
 */
#include "agent/compactor.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "agent/agent_state.h"
#include "agent/belief.h"
#include "base/file_io.h"
#include "base/utf8.h"
#include "llm/http_client.h"
#include "llm/request_body.h"
#include "session/conversation_store.h"
#include "session/event_log.h"
#include "session/model_tier.h"
#include "session/run_context.h"
#include "session/session_context.h"
#include "session/session_paths.h"
#include "base/unicode_space.h"
#include "sse/stream_parser.h"
#include "tools/prompt_cache.h"

namespace tavo {

// Sent as the last user message after the dropped messages. Its "Tool evidence" rule is backed by
// strip_tool_syntax, which removes such calls from the answer anyway.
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

// Filled with trigger, tier name and kept count, for example "auto", Aggressive and 7 give
// "compacted_at_trigger=auto_tier=Aggressive_kept=7".
constexpr std::string_view kResultFormat = "compacted_at_trigger={}_tier={}_kept={}";

// A word character as Unicode regular expressions define it: letters, marks, decimal
// and letter numbers, connector punctuation.
constexpr std::string_view kWordClass = "[\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}]";
// The White_Space property written out (RE2's \s is ASCII only).
constexpr std::string_view kSpaceClass =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

// Uses the same general categories as kWordClass, so the manual boundary check in
// strip_tool_syntax agrees with the regex class; unassigned and other code points fall to false.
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
  // The start of the text has no character before it.
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  utf8proc_int32_t cp = -1;
  const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                                    static_cast<utf8proc_ssize_t>(pos - start), &cp);
  // Decoding must use exactly the bytes up to `pos`; a malformed or truncated sequence counts as a
  // non-word character. For "é" (C3 A9) the walk backs up one byte and decodes two.
  if (len <= 0 || static_cast<std::size_t>(len) != pos - start) return false;
  return is_word_code_point(cp);
}

// Whether any of the eight bytes of `x` is a control character, a quote, a backslash or
// not ASCII: the bytes the writer escapes or that need a closer look.
bool needs_attention(std::uint64_t x) {
  // Byte-parallel tests on a 64-bit word: the result is exact for "some byte matches", though the
  // individual flag bits may not be.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Nonzero when some byte of v is zero; XOR with a repeated byte turns every byte equal to it
  // into zero.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // Nonzero when some byte is below 0x20; this test holds only for bytes under 0x80, and those
  // bytes are flagged by x & highs anyway.
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  return ((x & highs) | below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// The byte length of the UTF-8 sequence starting at `i`, 0 when it is not valid.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes C0, C1, F5 to FF and bare continuation bytes fall to the final else and are
  // invalid.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // A narrowed second-byte range rejects overlong forms after E0 and F0, surrogates after ED and
    // code points above U+10FFFF after F4.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The length of a string as the compact JSON writer writes it, quotes included.
std::size_t quoted_length(const std::string& text) {
  // Starts from the two quotes plus one output byte per input byte; escapes then add their extra
  // bytes. For a"b followed by a newline: 2 + 4 + 1 + 1 = 8.
  std::size_t length = 2 + text.size();
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t chunk;
      // memcpy reads the eight bytes without an alignment requirement; their order in the word
      // does not matter because every test is per byte.
      std::memcpy(&chunk, text.data() + i, 8);
      // A chunk needing no escape is counted as is; otherwise the byte path handles one byte and
      // the next chunk starts one byte later.
      if (!needs_attention(chunk)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        // Two-character escapes such as \n add one byte to the one already counted.
        length += 1;
      } else if (c < 0x20) {
        length += 5;  // \u00XX
      }
      ++i;
      continue;
    }
    const std::size_t sequence = utf8_sequence(text, i);
    if (sequence == 0) return dump_json(Json(text)).size();  // written with replacement characters
    // A valid multi-byte sequence is counted as its own bytes, written unescaped.
    i += sequence;
  }
  return length;
}

// An empty rewrite deletes every non-overlapping match.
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
  // Reached only for a value outside the enumerators.
  return "Conservative";
}

// The other triggers, "auto" and "preflight", must pass the utilisation, all-kept and savings
// gates.
bool is_forced_compaction_trigger(std::string_view trigger) {
  return trigger == kTriggerManual || trigger == kTriggerPlanConfirm ||
         trigger == kTriggerPlanClear;
}

std::uint64_t context_utilisation(std::uint64_t current_context_tokens, std::uint64_t max_context) {
  if (max_context == 0) return 0;
  // Integer division rounds down: 139999 tokens of 200000 give 69, not 70.
  return current_context_tokens * 100 / max_context;
}

TierChoice choose_compaction_tier(std::uint64_t current_context_tokens, std::uint64_t max_context) {
  if (max_context == 0) return {CompactionTier::Conservative, 0.2, std::nullopt};
  // Thresholds are tested from the highest down: 190000 of 200000 is 95 and gives Emergency with a
  // cap of 5 kept messages; 79 gives Aggressive.
  const std::uint64_t u = context_utilisation(current_context_tokens, max_context);
  if (u >= 95) return {CompactionTier::Emergency, 0.05, std::size_t{5}};
  if (u >= 80) return {CompactionTier::ForceSummary, 0.05, std::nullopt};
  if (u >= 70) return {CompactionTier::Aggressive, 0.1, std::nullopt};
  return {CompactionTier::Conservative, 0.2, std::nullopt};
}

std::size_t compact_json_length(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer: {
      const std::int64_t n = value.get<std::int64_t>();
      // The negation is done in unsigned arithmetic so that the most negative int64 also gets its
      // magnitude. For -120: three digits plus the sign give 4.
      std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      std::size_t digits = 1;
      while (magnitude >= 10) {
        magnitude /= 10;
        ++digits;
      }
      return digits + (n < 0 ? 1 : 0);
    }
    case Json::value_t::number_unsigned: {
      std::uint64_t n = value.get<std::uint64_t>();
      std::size_t digits = 1;
      while (n >= 10) {
        n /= 10;
        ++digits;
      }
      return digits;
    }
    case Json::value_t::string: return quoted_length(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Brackets plus one comma between each pair of items; an empty array is just "[]".
      std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const Json& item : value) length += compact_json_length(item);
      return length;
    }
    case Json::value_t::object: {
      std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Each member adds its quoted key, a colon and its value: {"a":1} gives 2 + 3 + 1 + 1 = 7.
        length += quoted_length(it.key()) + 1 + compact_json_length(it.value());
      }
      return length;
    }
    default:
      // Floating-point numbers (shortest round-trip form) and the rest: measured by writing.
      return dump_json(value).size();
  }
}

std::uint64_t estimate_tokens(const std::vector<Json>& messages) {
  std::uint64_t total = 0;
  // Each message is divided by 4 before summing, so a 39-byte message counts 9 and a 3-byte
  // message counts 0.
  for (const Json& message : messages) total += compact_json_length(message) / 4;
  return total;
}

namespace {

// A user message with text that the user typed: tool results (whose content is a list) and
// the recovery notes the program injects do not stand for the user's request.
bool is_user_turn(const Json& m) {
  // Content that is not a string, such as a list of tool results, makes the message not a user
  // turn.
  if (!m.is_object()) return false;
  auto role = m.find("role");
  auto content = m.find("content");
  return role != m.end() && role->is_string() && role->get_ref<const std::string&>() == "user" &&
         content != m.end() && content->is_string() && !is_system_note(content->get_ref<const std::string&>());
}

}  // namespace

std::size_t keep_whole_rounds(const std::vector<Json>& messages, std::size_t keep) {
  const std::size_t n = messages.size();
  // A zero count or one larger than the list comes back unchanged.
  if (keep == 0 || keep > n) return keep;
  const std::size_t start = n - keep;
  // First tries to shrink the tail so that it starts at the earliest user turn inside it. For n =
  // 10 and keep = 5, user turns at indices 2 and 7 give 3.
  for (std::size_t i = start; i < n; ++i) {
    if (is_user_turn(messages[i])) return n - i;
  }
  // With no user turn in the tail, grows it back to the newest user turn before the cut: with the
  // only user turn at index 2, the result is 8.
  for (std::size_t i = start; i-- > 0;) {
    if (is_user_turn(messages[i])) return n - i;
  }
  // Without any user turn the count stays as it was.
  return keep;
}

std::optional<std::size_t> select_kept_messages(const std::vector<Json>& messages, double fraction) {
  std::uint64_t user_turns = 0;
  for (const Json& m : messages) user_turns += is_user_turn(m) ? 1 : 0;
  // Adding 0.5 rounds half up: 0.2 of 12 user turns is 2.4 and becomes 2; 0.05 of 12 becomes 1.
  const double rounded = fraction * static_cast<double>(user_turns) + 0.5;
  std::uint64_t wanted = rounded <= 0 ? 0 : static_cast<std::uint64_t>(rounded);
  if (wanted < 1) wanted = 1;
  if (wanted > user_turns) wanted = user_turns;
  // Zero is possible only when there is no user turn; compact_session then skips with "keep=0",
  // forced or not.
  if (wanted == 0) return std::nullopt;
  std::uint64_t passed = 0;
  std::size_t walked = 0;
  // Counts messages from the newest back until the wanted user turn is reached, that turn
  // included. For U A U A T A and two wanted turns the walk stops at the first U and returns 6.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    ++walked;
    if (is_user_turn(*it) && ++passed == wanted) break;
  }
  return walked;
}

std::string strip_model_markup(std::string_view text) {
  // Needs at least one word character after "ds_"; only the tags go, and the text between an
  // opening and a closing tag stays.
  const RE2 re(fmt::format("</?ds_{}+[^>]*>", kWordClass));
  return replace_all(re, text);
}

std::string strip_tool_syntax(std::string_view text) {
  // Also swallows any Unicode whitespace after each marker.
  const RE2 marker(fmt::format("\\[tool\\]{}*", kSpaceClass));
  const std::string without_markers = replace_all(marker, text);
  // The call must start at a word boundary; RE2's \b knows only ASCII, so the character
  // before a match is checked here instead.
  const RE2 call(
      "(Read|Bash|Grep|Edit|Write|Glob|WebSearch|WebFetch|Skill|TodoWrite|SubAgent|"
      "PlanConfirm|PlanClear)\\([^)]*\\)");
  // A view into without_markers, which lives until the function returns.
  const std::string_view input(without_markers);
  std::string out;
  out.reserve(input.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  re2::StringPiece match;
  // Each pass finds the next call at or after `search`; `copied` marks the end of the text already
  // copied or dropped.
  while (search <= input.size() &&
         call.Match(input, search, input.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - input.data());
    // A call glued to a preceding word character, as in "xRead(b)" or "éRead(b)", is kept: the
    // search moves one byte past its first letter and `copied` stays put.
    if (word_char_before(input, start)) {
      search = start + 1;
      continue;
    }
    // Copies the text since the last removal and drops the match: "see Read(a.txt) now" becomes
    // "see  now".
    out.append(input.substr(copied, start - copied));
    copied = start + match.size();
    search = copied;
  }
  out.append(input.substr(copied));
  return out;
}

namespace {

// Stands in for an empty stop reason or error message in the failure texts.
std::string or_none(const std::string& text) { return text.empty() ? "none" : text; }

TokenUsage token_usage(const stream_event::Usage& usage) {
  return TokenUsage{usage.input_tokens, usage.output_tokens, usage.cache_read_input_tokens,
                    usage.cache_creation_input_tokens};
}

// A summary made only of characters that trim_unicode_whitespace removes counts as blank.
bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The summary request's system prompt: the session's workspace, home base, skills,
// summary and plan files, and no mission file.
Result<std::string> summary_system_prompt(const SessionContext& session) {
  RunContext prompt_run;
  prompt_run.root = session.workspace_root;
  prompt_run.home = session.home_base;
  prompt_run.config.skills = session.skills;
  // The mission is cleared after copying nothing else from the run configuration but the skills.
  prompt_run.config.mission.reset();
  prompt_run.summary = session.summary_path;
  prompt_run.plan = session.plan_path;
  prompt_run.plan_draft = session.plan_draft_path;
  return build_run_system_prompt(prompt_run);
}

// Sends the summary request once and reads the whole answer.
Result<SummaryAnswer> request_summary(const SessionContext& session, const std::vector<Json>& request_messages,
                                      const std::function<bool()>& cancelled) {
  Result<std::string> system_prompt = summary_system_prompt(session);
  if (!system_prompt.ok()) return make_error(system_prompt.error());
  // No tool definitions are sent; the model tier and token limit come from the session
  // configuration.
  Result<std::string> body = build_request_body(model_name_for_tier(session.config.model), request_messages, {},
                                                system_prompt.value(), session.config.max_tokens);
  if (!body.ok()) return make_error(body.error());
  if (!session.http_client) return make_error("no HTTP client for the summary request");

  HttpRequest request;
  request.method = "POST";
  request.url = session.endpoint;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session.api_key}};
  request.body = std::make_shared<const std::string>(std::move(body.value()));
  // `cancelled` is passed to both send and read_body, so cancellation can end either wait.
  Result<std::unique_ptr<HttpResponse>> response = session.http_client->send(request, cancelled);
  if (!response.ok()) return make_error(response.error());
  // The status is not examined: an error answer carries no text and fails below.
  Result<std::string> text = response.value()->read_body(kMaxSummaryBodyBytes, cancelled);
  if (!text.ok()) return make_error(text.error());

  SummaryAnswer answer;
  // The usage lines go to the events file in the directory of the summary file.
  const std::filesystem::path events_path =
      std::filesystem::path(session.summary_path).parent_path() / std::string(kEventsFile);
  // The handler never fails, so only an error from read_sse_lines fails the request here.
  Result<void> read = read_sse_lines(text.value(), [&](StreamEvent event) -> Result<void> {
    on_compaction_stream_event(answer, events_path, event);
    return {};
  });
  if (!read.ok()) return make_error(read.error());
  return answer;
}

std::vector<Json> tail(const std::vector<Json>& messages, std::size_t count) {
  // Precondition: count is at most messages.size(); compact_session's keep meets this.
  return std::vector<Json>(messages.end() - static_cast<std::ptrdiff_t>(count), messages.end());
}

}  // namespace

void on_compaction_stream_event(SummaryAnswer& answer, const std::filesystem::path& events_path,
                                const StreamEvent& event) {
  // The static_assert in the last branch makes any new event type a compile error until it is
  // handled here.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, stream_event::Text>) {
          answer.text += e.text;
        } else if constexpr (std::is_same_v<T, stream_event::Usage>) {
          // Every Usage event is appended to the file; the answer keeps only the last one.
          append_compact_usage(events_path, token_usage(e));
          answer.usage = token_usage(e);
        } else if constexpr (std::is_same_v<T, stream_event::Stop>) {
          // A later Stop or ApiError overwrites the earlier value; a Retry clears only the text,
          // not these fields.
          answer.stop_reason = e.reason;
        } else if constexpr (std::is_same_v<T, stream_event::ApiError>) {
          answer.error_message = e.message;
        } else if constexpr (std::is_same_v<T, stream_event::Retry>) {
          // The service restarted its answer: what came before is void.
          answer.text.clear();
        } else {
          // Thinking, ToolUse and Failure play no part in the summary.
          static_assert(std::is_same_v<T, stream_event::Thinking> || std::is_same_v<T, ToolUse> ||
                        std::is_same_v<T, stream_event::Failure>);
        }
      },
      event);
}

Result<CompactionOutcome> compact_session(const SessionContext& session, std::string_view trigger,
                                          std::uint64_t current_context_tokens,
                                          const std::function<bool()>& cancelled) {
  const bool forced = is_forced_compaction_trigger(trigger);
  const std::uint64_t max_context = session.config.max_context;

  // 1. Gate.
  if (!forced && (max_context == 0 ||
                  context_utilisation(current_context_tokens, max_context) < session.context_compact_pct)) {
    // For example with a threshold of 80 and utilisation 79, an "auto" trigger is skipped while
    // "manual" goes on.
    return CompactionOutcome{compaction::Skipped{std::string(kSkipBelowThreshold)}};
  }
  // Checked only after the gate, so a skip below the threshold needs no store.
  if (!session.conversation) return make_error("no conversation store");

  // 2. The conversation.
  Result<std::vector<Json>> loaded = load_messages(*session.conversation);
  if (!loaded.ok()) return make_error(loaded.error());
  const std::vector<Json>& messages = loaded.value();
  if (messages.empty()) return CompactionOutcome{compaction::Skipped{std::string(kSkipEmpty)}};

  // 3-5. Tier and the kept tail.
  const TierChoice tier = choose_compaction_tier(current_context_tokens, max_context);
  const std::optional<std::size_t> kept = select_kept_messages(messages, tier.keep_fraction);
  // Applies to forced triggers too: without a user turn there is no valid tail to keep.
  if (!kept) return CompactionOutcome{compaction::Skipped{std::string(kSkipKeepZero)}};
  const std::size_t n = messages.size();
  std::size_t keep = std::min(*kept, n);
  // The Emergency cap of 5 can be raised again by keep_whole_rounds when the cut falls inside a
  // round with no later user turn.
  if (tier.max_kept) keep = std::min(keep, *tier.max_kept);
  // The cap is applied to whole rounds only: a conversation that starts with a tool
  // result, or an assistant's calls without their results, is refused by the service.
  keep = keep_whole_rounds(messages, keep);
  const std::size_t drop = n - keep;

  // 6. Nothing to drop.
  if (drop == 0 && !forced) return CompactionOutcome{compaction::Skipped{std::string(kSkipAllKept)}};

  // 7. Savings.
  const std::vector<Json> kept_messages = tail(messages, keep);
  const std::uint64_t all_tokens = estimate_tokens(messages);
  const std::uint64_t kept_tokens = estimate_tokens(kept_messages);
  // The fraction of estimated tokens not kept; the min keeps the unsigned subtraction from
  // wrapping. With 1000 total and 950 kept, 0.05 gives "savings too small: 5.0%".
  const double savings = all_tokens > 0 ? static_cast<double>(all_tokens - std::min(kept_tokens, all_tokens)) /
                                              static_cast<double>(all_tokens)
                                        : 0.0;
  if (savings < 0.1 && !forced) {
    return CompactionOutcome{compaction::Skipped{fmt::format(fmt::runtime(kSkipSavingsTooSmall), savings * 100.0)}};
  }

  // 8-12. The summary request.
  std::vector<Json> request_messages(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(drop));
  // The dropped messages are followed by the summary instruction as one more user message.
  request_messages.push_back(Json{{"role", "user"}, {"content", std::string(kSummaryPrompt)}});
  Result<SummaryAnswer> answered = request_summary(session, request_messages, cancelled);
  if (!answered.ok()) return make_error(answered.error());
  const SummaryAnswer& answer = answered.value();

  // 13. The summary request's usage.
  if (answer.usage && session.stats) record_compaction_usage(*session.stats, *answer.usage);

  // 14, 15. The summary text, cleaned.
  if (answer.text.empty()) {
    // A Retry near the end can also leave the text empty here.
    return make_error(fmt::format(fmt::runtime(kEmptySummaryResponse), or_none(answer.stop_reason),
                                  or_none(answer.error_message)));
  }
  // Markup is removed first, then tool syntax, and the result is checked for blankness.
  const std::string summary = strip_tool_syntax(strip_model_markup(answer.text));
  if (is_blank(summary)) {
    return make_error(fmt::format(fmt::runtime(kEmptySummaryAfterCleaning), or_none(answer.stop_reason),
                                  or_none(answer.error_message)));
  }

  // 16-19. Write the summary, cut the conversation, check what is left.
  if (Result<void> checked = check_request_body(session, kept_messages); !checked.ok()) return make_error(checked.error());
  // The kept tail has already passed check_request_body, so a tail that cannot be sent stops the
  // compaction before the summary file or the conversation changes.
  if (Result<void> written = write_file_atomic(session.summary_path, summary + "\n"); !written.ok()) {
    return make_error(written.error());
  }
  // The cut keeps the newest `keep` messages, the same ones measured as kept_messages.
  if (Result<void> cut = keep_last_messages(*session.conversation, keep); !cut.ok()) return make_error(cut.error());
  // The last request's context size describes the conversation before the cut.
  if (drop > 0 && session.stats) mark_context_stale(*session.stats);
  // The stored conversation is read back and checked as it now is, not as it was planned.
  Result<std::vector<Json>> reloaded = load_messages(*session.conversation);
  if (!reloaded.ok()) return make_error(reloaded.error());
  if (Result<void> checked = check_request_body(session, reloaded.value()); !checked.ok()) {
    return make_error(checked.error());
  }

  // 20.
  return CompactionOutcome{compaction::Compacted{
      fmt::format(fmt::runtime(kResultFormat), trigger, compaction_tier_name(tier.tier), keep)}};
}

Result<void> check_request_body(const SessionContext& session, const std::vector<Json>& messages) {
  // Only whether conversion succeeds matters: the body, built with no system prompt and no tools,
  // is discarded.
  Result<std::string> body =
      build_request_body(model_name_for_tier(session.config.model), messages, {}, "", session.config.max_tokens);
  if (!body.ok()) return make_error(body.error());
  return {};
}

std::function<bool()> run_stopped_query(const RunContext& run) {
  // Captures `run` by reference, so the RunContext must outlive the returned function.
  return [&run] { return run_stopped(run); };
}

void invalidate_prompt_cache(RunContext& run) {
  // Held under the cache's own mutex so that the reset does not race other users of the entry.
  std::lock_guard lock(run.prompt_cache.mutex);
  run.prompt_cache.entry.reset();
}

Result<bool> maybe_compact(AgentState& agent, std::string_view trigger, std::vector<Json>& messages,
                           std::string& system_prompt, std::vector<Json>& tools) {
  // At most one compaction attempt that changes anything per prompt.
  if (agent.compacted_this_prompt) return false;
  RunContext& run = *agent.run;
  // Without a session or statistics there is nothing to measure or compact.
  if (!run.session || !run.stats) return false;
  // Until the next request reports its usage, the context size describes the conversation
  // as it was before the last compaction: it cannot justify another one.
  if (is_context_stale(*run.stats)) return false;
  // The context figure is read once from a snapshot and passed to compact_session.
  const Stats snapshot = snapshot_stats(*run.stats);
  Result<CompactionOutcome> outcome =
      compact_session(*run.session, trigger, snapshot.current_context_tokens, run_stopped_query(run));
  // The error is not passed on: the turn goes on with the uncompacted messages.
  if (!outcome.ok()) {
    // A failed compaction is not tried again in this prompt.
    agent.compacted_this_prompt = true;
    return false;
  }
  // A skip leaves the flag unset, so a later check in the same prompt may still compact.
  if (std::holds_alternative<compaction::Skipped>(outcome.value())) return false;

  agent.compacted_this_prompt = true;
  // The cached prompt and tools were built before the summary file changed.
  invalidate_prompt_cache(run);
  // Reloads through the run's conversation store and replaces the caller's list in place.
  Result<std::vector<Json>> reloaded = load_messages(*run.conversation);
  if (!reloaded.ok()) return make_error(reloaded.error());
  messages = std::move(reloaded.value());
  Result<PromptAndTools> rebuilt = prompt_and_tools(run);
  if (!rebuilt.ok()) return make_error(rebuilt.error());
  system_prompt = std::move(rebuilt.value().system_prompt);
  tools = std::move(rebuilt.value().tools);
  return true;
}

}  // namespace tavo
