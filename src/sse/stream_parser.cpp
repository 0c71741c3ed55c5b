/*
 * Turns the lines of one streamed answer into events while keeping all progress in a StreamParser.
 * Text and reasoning pieces are sent as soon as they arrive, tool call fragments pile up by index
 * until a "tool_calls" finish or a flush, and usage counts are overwritten chunk by chunk.
 * "[DONE]" runs flush_stream, which resolves pending surrogates, sends the tool calls, freezes the
 * usage and records the stop. emit_final_events then sends Usage and Stop, and finish_stream
 * covers a body that ends without "[DONE]". Chunk JSON goes through parse_chunk_json so that
 * surrogate halves split across pieces can be joined.
 */
#include "sse/stream_parser.h"

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "base/utf8.h"
#include "repair/repair.h"
#include "sse/chunk_json.h"

namespace tavo {

namespace {

// Matched against the whole line once trailing line ends are gone; it wipes the parser state.
constexpr std::string_view kRetryLine = "RETRY:";
constexpr std::string_view kDataPrefix = "data: ";
// Compared with the whole line, so any other text after "[DONE]" makes it an ordinary data line
// read as JSON.
constexpr std::string_view kDoneLine = "data: [DONE]";
constexpr std::string_view kToolCallsFinish = "tool_calls";
// A finish_reason given as the string "null" is ignored like an absent one.
constexpr std::string_view kNullFinish = "null";
constexpr std::string_view kStopReasonDone = "done";
constexpr std::string_view kParseToolCallError = "parse tool call {} input: {}";
constexpr std::string_view kEndedEarlyError = "stream ended before finish_reason";
constexpr std::string_view kInvalidUtf8Error = "stream did not contain valid UTF-8";

// A shared empty object lets `choice` and `delta` always point at a valid Json, so later lookups
// need no null checks.
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

// The member `key` of `value` when `value` is an object holding it, else nullptr.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_int64(const Json* value) {
  // Floats give nothing, and so does an unsigned value above the int64 maximum (2^63, for
  // example), so the caller keeps its previous count.
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// prompt - cached, never below zero and never wrapping.
std::int64_t prompt_minus_cached(std::int64_t prompt, std::int64_t cached) {
  // prompt 100 with cached 30 gives 70, cached 150 gives 0, and a negative cached count counts as
  // 0.
  if (cached < 0) cached = 0;
  if (prompt <= cached) return 0;
  return prompt - cached;
}

std::uint64_t non_negative(std::int64_t count) {
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

void read_usage(StreamParser& parser, const Json& usage) {
  // Each count changes only when its field is present and a valid integer; absent fields keep the
  // values of earlier chunks.
  if (auto output = as_int64(member(usage, "completion_tokens"))) parser.output_count = *output;
  const Json* cached = member(usage, "cached_tokens");
  if (cached == nullptr) {
    if (const Json* details = member(usage, "prompt_tokens_details")) {
      cached = member(*details, "cached_tokens");
    }
  }
  // The cached count must be set before the input count, which is derived from it. The cached
  // count may also be one from an earlier chunk.
  if (auto value = as_int64(cached)) parser.cached_count = *value;
  if (auto prompt = as_int64(member(usage, "prompt_tokens"))) {
    parser.input_count = prompt_minus_cached(*prompt, parser.cached_count);
  }
}

const SurrogateEdges* edges_at(const SurrogateEdgeMap& edges, const std::string& pointer) {
  if (edges.empty()) return nullptr;
  auto it = edges.find(pointer);
  return it == edges.end() ? nullptr : &it->second;
}

constexpr std::string_view kDeltaPointer = "/choices/0/delta/";

void read_tool_call_fragments(StreamParser& parser, const Json& tool_calls, const SurrogateEdgeMap& edges) {
  // `position` is the fragment's place in this chunk's array, which is what the JSON pointer uses,
  // not the fragment's "index" member.
  std::size_t position = 0;
  for (const Json& fragment : tool_calls) {
    // A missing or unreadable index means 0, and the map creates the call on its first fragment.
    const std::int64_t index = as_int64(member(fragment, "index")).value_or(0);
    PartialToolCall& call = parser.partial_tool_calls[index];
    if (const std::string* id = text_member(fragment, "id")) call.id = *id;
    if (const Json* function = member(fragment, "function")) {
      if (const std::string* name = text_member(*function, "name")) call.name = *name;
      if (const std::string* args = text_member(*function, "arguments")) {
        const SurrogateEdges* args_edges = edges_at(
            edges, fmt::format("{}tool_calls/{}/function/arguments", kDeltaPointer, position));
        // Fast path when nothing is pending and this fragment has no edge surrogates. Otherwise a
        // high surrogate that ended one fragment of this call pairs with a low one that starts the
        // next.
        if (args_edges == nullptr && !call.pending_high) {
          call.arguments += *args;
        } else {
          call.arguments += join_surrogate_halves(call.pending_high, *args, args_edges);
        }
      }
    }
    ++position;
  }
}

// A high surrogate still waiting when its text ends was left alone.
void resolve_pending_high(std::optional<std::uint16_t>& pending, std::string& text) {
  if (!pending) return;
  pending.reset();
  text += kReplacementCharacter;
}

Result<ToolUse> build_tool_use(const PartialToolCall& call) {
  // The arguments as they are come first. Repair is tried only after that fails.
  auto use = parse_tool_input(call.name, call.id, call.arguments);
  if (use.ok()) return use;
  RepairResult repair = repair_json_args(call.arguments);
  // A repair that changed nothing or fell back gives the first parse error, named with the call. A
  // repaired parse that fails returns its own error as it is.
  if (!repair.changed || repair.fallback) {
    return make_error(fmt::format(fmt::runtime(kParseToolCallError), call.name, use.error()));
  }
  auto repaired = parse_tool_input(call.name, call.id, repair.repaired);
  // Marks calls whose arguments had an unterminated string closed by the repair.
  if (repaired.ok()) repaired->arguments_cut_off = repair.closed_unterminated_string;
  return repaired;
}

// Replaces everything, including counts, tool calls and pending surrogates.
void reset(StreamParser& parser) { parser = StreamParser{}; }

}  // namespace

Result<void> emit_tool_calls(StreamParser& parser, const StreamEventHandler& handler) {
  // The map gives ascending index order. The first build or handler error stops the loop, and
  // later calls stay unsent.
  for (auto& [index, call] : parser.partial_tool_calls) {
    // Runs first, so a lone pending high alone still gives non-empty arguments, namely U+FFFD.
    resolve_pending_high(call.pending_high, call.arguments);
    if (call.arguments.empty()) continue;
    auto use = build_tool_use(call);
    if (!use.ok()) return make_error(use.error());
    if (auto sent = handler(std::move(use).value()); !sent.ok()) return sent;
    // Later fragments for this index start a new call with the same id and name.
    call.arguments.clear();
  }
  return {};
}

stream_event::Usage current_usage(const StreamParser& parser) {
  return stream_event::Usage{non_negative(parser.input_count), non_negative(parser.output_count),
                             non_negative(parser.cached_count), 0};
}

Result<void> flush_stream(StreamParser& parser, const StreamEventHandler& handler) {
  std::string text;
  // A pending high surrogate left at the end of the text is sent as a final U+FFFD piece.
  resolve_pending_high(parser.pending_text_high, text);
  if (!text.empty()) {
    parser.text_started = true;
    if (auto sent = handler(stream_event::Text{std::move(text)}); !sent.ok()) return sent;
  }
  std::string reasoning;
  resolve_pending_high(parser.pending_reasoning_high, reasoning);
  if (!reasoning.empty()) {
    if (auto sent = handler(stream_event::Thinking{std::move(reasoning)}); !sent.ok()) return sent;
  }
  if (auto emitted = emit_tool_calls(parser, handler); !emitted.ok()) return emitted;
  // The stop reason is "done" when the service never gave a finish reason.
  if (parser.finish_reason.empty()) parser.finish_reason = kStopReasonDone;
  const stream_event::Usage usage = current_usage(parser);
  parser.final_input = usage.input_tokens;
  parser.final_output = usage.output_tokens;
  parser.final_cache_read = usage.cache_read_input_tokens;
  parser.final_cache_creation = 0;
  parser.usage_ready = true;
  // Once this is set, finish_stream does nothing more.
  parser.pending_stop = parser.finish_reason;
  return {};
}

Result<void> finish_stream(StreamParser& parser, const StreamEventHandler& handler) {
  // `done` is set before the flush runs, so a flush that failed on "[DONE]" is not retried here.
  if (parser.pending_stop.has_value() || parser.done) return {};
  if (parser.finish_reason.empty()) return make_error(std::string(kEndedEarlyError));
  return flush_stream(parser, handler);
}

Result<void> emit_final_events(const StreamParser& parser, const StreamEventHandler& handler) {
  // Usage goes out only after a flush, and Stop only when one is pending.
  if (parser.usage_ready) {
    stream_event::Usage usage{parser.final_input, parser.final_output, parser.final_cache_read,
                              parser.final_cache_creation};
    if (auto sent = handler(usage); !sent.ok()) return sent;
  }
  if (parser.pending_stop.has_value()) return handler(stream_event::Stop{*parser.pending_stop});
  return {};
}

Result<bool> parse_sse_line(StreamParser& parser, std::string_view line,
                            const StreamEventHandler& handler) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line == kRetryLine) {
    reset(parser);
    if (auto sent = handler(stream_event::Retry{}); !sent.ok()) return make_error(sent.error());
    // A retry does not end the answer.
    return false;
  }
  // Lines without the exact "data: " prefix (other fields, "data:" with no space) are skipped.
  if (!line.starts_with(kDataPrefix)) return false;
  if (line == kDoneLine) {
    // Set before flushing so that the answer counts as ended even if the flush fails.
    parser.done = true;
    if (auto flushed = flush_stream(parser, handler); !flushed.ok()) {
      return make_error(flushed.error());
    }
    return true;
  }

  auto parsed = parse_chunk_json(line.substr(kDataPrefix.size()));
  if (!parsed.ok()) return make_error(parsed.error());
  const Json& value = parsed.value().value;
  const SurrogateEdgeMap& edges = parsed.value().edges;

  // An error object with a string message is sent as ApiError and ends this line's handling.
  // Without such a message the chunk is read normally.
  if (const Json* error = member(value, "error")) {
    if (const std::string* message = text_member(*error, "message")) {
      if (auto sent = handler(stream_event::ApiError{*message}); !sent.ok()) {
        return make_error(sent.error());
      }
      return false;
    }
  }

  // Usage is read before the choices, so a chunk holding both updates the counts first.
  if (const Json* usage = member(value, "usage"); usage != nullptr && usage->is_object()) {
    read_usage(parser, *usage);
  }

  // Only the first choice is read.
  const Json* choice = &empty_object();
  if (const Json* choices = member(value, "choices");
      choices != nullptr && choices->is_array() && !choices->empty()) {
    choice = &choices->front();
  }

  const std::string* finish = text_member(*choice, "finish_reason");
  if (finish != nullptr && !finish->empty() && *finish != kNullFinish) {
    parser.finish_reason = *finish;
  }

  const Json* delta = member(*choice, "delta");
  if (delta == nullptr || !delta->is_object()) delta = &empty_object();

  if (const std::string* content = text_member(*delta, "content")) {
    std::string joined;
    std::string_view piece = *content;
    // Same pointer form that replace_lone_surrogates records for the content value.
    const SurrogateEdges* content_edges = edges_at(edges, std::string(kDeltaPointer) + "content");
    if (content_edges != nullptr || parser.pending_text_high) {
      joined = join_surrogate_halves(parser.pending_text_high, piece, content_edges);
      piece = joined;
    }
    // Line breaks are dropped only until text has started. "\n\nHi" as the first piece sends "Hi",
    // while an all-newline piece sends nothing and leaves text_started false.
    if (!parser.text_started) {
      // The answer never begins with blank lines; later line breaks pass unchanged.
      while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r')) {
        piece.remove_prefix(1);
      }
    }
    if (!piece.empty()) {
      parser.text_started = true;
      if (auto sent = handler(stream_event::Text{std::string(piece)}); !sent.ok()) {
        return make_error(sent.error());
      }
    }
  }

  const char* reasoning_key = "reasoning_content";
  // When "reasoning_content" is present but not a string, "reasoning" is not tried.
  const Json* reasoning = member(*delta, reasoning_key);
  if (reasoning == nullptr) {
    reasoning_key = "reasoning";
    reasoning = member(*delta, reasoning_key);
  }
  if (reasoning != nullptr && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty()) {
    std::string piece = reasoning->get<std::string>();
    // The key actually found names the pointer, so edges match either field name.
    const SurrogateEdges* reasoning_edges = edges_at(edges, std::string(kDeltaPointer) + reasoning_key);
    if (reasoning_edges != nullptr || parser.pending_reasoning_high) {
      piece = join_surrogate_halves(parser.pending_reasoning_high, piece, reasoning_edges);
    }
    if (!piece.empty()) {
      if (auto sent = handler(stream_event::Thinking{std::move(piece)}); !sent.ok()) {
        return make_error(sent.error());
      }
    }
  }

  if (const Json* tool_calls = member(*delta, "tool_calls");
      tool_calls != nullptr && tool_calls->is_array() && !tool_calls->empty()) {
    read_tool_call_fragments(parser, *tool_calls, edges);
  }

  // Runs after this line's fragments were added. The emitted calls are cleared, so a later flush
  // skips them.
  if (finish != nullptr && *finish == kToolCallsFinish) {
    if (auto emitted = emit_tool_calls(parser, handler); !emitted.ok()) {
      return make_error(emitted.error());
    }
  }
  return false;
}

Result<void> read_sse_lines(std::string_view body, const StreamEventHandler& handler) {
  StreamParser parser;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // Each line keeps its line feed, and a last line without one is still read.
    std::size_t end = body.find('\n', pos);
    end = end == std::string_view::npos ? body.size() : end + 1;
    const std::string_view line = body.substr(pos, end - pos);
    pos = end;
    // Invalid UTF-8 ends the whole read with an error.
    if (!is_valid_utf8(line)) return make_error(std::string(kInvalidUtf8Error));
    auto ended = parse_sse_line(parser, line, handler);
    if (!ended.ok()) return make_error(ended.error());
    // Bytes after "[DONE]" are never looked at.
    if (ended.value()) break;
  }
  // A body without "[DONE]" or a finish reason fails here. A "tool_calls" finish with no "[DONE]"
  // still flushes.
  if (auto finished = finish_stream(parser, handler); !finished.ok()) return finished;
  return emit_final_events(parser, handler);
}

}  // namespace tavo
