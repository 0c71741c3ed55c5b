#pragma once
// The progress sink of one-shot, JSON-RPC and line mode: coloured text on the two
// standard streams. The streamed answer goes to standard output (nothing at all in
// stream-json mode); notices, errors, retry marks, the window-title status and
// sub-agent status lines go to standard error.
#include <cstdio>
#include <mutex>
#include <string>

#include "ui/progress_sink.h"

namespace tavo {

class ConsoleSink : public ProgressSink {
 public:
  ConsoleSink(bool interactive, bool stream_json, std::FILE* out = stdout, std::FILE* err = stderr);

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
  void show_prompt() override;
  void clear_prompt_line() override;

 private:
  void write_text(std::string_view text);
  void write_flush(std::string_view text);
  void remember_last_char(std::string_view text);
  void break_line_if_needed();
  bool reasoning_open();
  void set_reasoning(bool open);

  std::mutex out_lock_;
  std::FILE* out_;
  std::mutex err_lock_;
  std::FILE* err_;
  std::mutex cell_lock_;
  std::string last_;
  bool reasoning_ = false;
  const bool interactive_;
  const bool stream_json_;
};

}  // namespace tavo
