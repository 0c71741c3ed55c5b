/*
 * Turns every ProgressSink call into one UiEvent for the UI loop. Each handler copies its string
 * views into owned strings, because the event crosses a channel and is read later, after the
 * caller's views may have gone. Handlers differ only in which event alternative they build; the
 * prompt operations do nothing in this sink.
 */
#include "tui/tui_sink.h"

#include <string>

namespace tavo {

// Each streamed piece is a separate event; the UI joins them in its stream buffer.
void TuiSink::show_thinking(std::string_view text) { send(ui_event::Thinking{std::string(text)}); }

void TuiSink::show_text(std::string_view text) { send(ui_event::Text{std::string(text)}); }

void TuiSink::show_tool_call(std::string_view tool_name, std::string_view summary) {
  send(ui_event::ToolCall{std::string(tool_name), std::string(summary)});
}

void TuiSink::show_tool_output(std::string_view tool_name, std::string_view output) {
  send(ui_event::ToolOutput{std::string(tool_name), std::string(output)});
}

// Builds the same ToolOutput event as show_tool_output, taking the name and content from the
// result view.
void TuiSink::show_tool_result(const ToolResultView& result) {
  send(ui_event::ToolOutput{std::string(result.tool_name), std::string(result.content)});
}

void TuiSink::show_turn_end() { send(ui_event::TurnEnd{}); }

void TuiSink::show_error(std::string_view message) { send(ui_event::Error{std::string(message)}); }

void TuiSink::show_retry() { send(ui_event::Retry{}); }

void TuiSink::show_info(std::string_view message) { send(ui_event::Info{std::string(message)}); }

void TuiSink::show_status(std::string_view tier_label, const StatusSnapshot& status) {
  send(ui_event::Status{std::string(tier_label), status});
}

void TuiSink::show_sub_agent_status(std::string_view id, std::string_view status, std::uint64_t input_tokens,
                                    std::uint64_t output_tokens) {
  send(ui_event::SubAgentStatus{std::string(id), std::string(status), input_tokens, output_tokens});
}

void TuiSink::show_sub_agent_report(std::string_view id, std::string_view status, std::string_view thinking,
                                    std::string_view text, std::uint64_t input_tokens,
                                    std::uint64_t output_tokens) {
  // The thinking and text are carried in the report event's reasoning and answer fields, which the
  // UI uses as the final detail.
  send(ui_event::SubAgentReport{std::string(id), std::string(status), std::string(thinking), std::string(text),
                                input_tokens, output_tokens});
}

}  // namespace tavo
