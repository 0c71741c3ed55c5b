#pragma once
// The progress sink of the terminal UI: every operation becomes one UiEvent on the UI's
// channel. Sending never blocks; after the UI has ended the events are simply not read.
#include "base/channel.h"
#include "ui/ui_event.h"
#include "ui/progress_sink.h"

namespace tavo {

class TuiSink final : public ProgressSink {
 public:
  explicit TuiSink(Sender<UiEvent> sender) : sender_(std::move(sender)) {}

  void show_thinking(std::string_view text) override;
  void show_text(std::string_view text) override;
  void show_tool_call(std::string_view tool_name, std::string_view summary) override;
  void show_tool_output(std::string_view tool_name, std::string_view output) override;
  void show_tool_result(const ToolResultView& result) override;
  void show_turn_end() override;
  void show_error(std::string_view message) override;
  void show_retry() override;
  void show_info(std::string_view message) override;
  void show_status(std::string_view tier_label, const StatusSnapshot& status) override;
  void show_sub_agent_status(std::string_view id, std::string_view status, std::uint64_t input_tokens,
                             std::uint64_t output_tokens) override;
  void show_sub_agent_report(std::string_view id, std::string_view status, std::string_view thinking,
                             std::string_view text, std::uint64_t input_tokens,
                             std::uint64_t output_tokens) override;
  void show_prompt() override {}
  void clear_prompt_line() override {}

 private:
  void send(UiEvent::Variant event) const { sender_.send(UiEvent{std::move(event)}); }

  Sender<UiEvent> sender_;
};

}  // namespace tavo
