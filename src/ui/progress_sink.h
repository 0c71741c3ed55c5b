#pragma once
// How the agent reports progress without knowing the front end. Every operation may
// be called from several threads at once; implementations serialise their own output.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/status.h"

namespace tavo {

// One finished tool call, borrowed for the duration of show_tool_result.
struct ToolResultView {
  std::optional<std::int32_t> exit_code;
  std::string_view tool_name;
  std::string_view digest;   // the short form built by the tool-call phase
  std::string_view content;  // the full result content
  std::string_view tool_use_id;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  virtual void show_thinking(std::string_view text) = 0;
  virtual void show_text(std::string_view text) = 0;
  virtual void show_tool_call(std::string_view tool_name, std::string_view summary) = 0;
  virtual void show_tool_output(std::string_view tool_name, std::string_view output) = 0;
  virtual void show_tool_result(const ToolResultView& result) = 0;
  virtual void show_turn_end() = 0;
  virtual void show_error(std::string_view message) = 0;
  virtual void show_retry() = 0;
  virtual void show_info(std::string_view message) = 0;
  virtual void show_status(std::string_view tier_label, const StatusSnapshot& status) = 0;
  virtual void show_sub_agent_status(std::string_view id, std::string_view status, std::uint64_t input_tokens,
                                     std::uint64_t output_tokens) = 0;
  virtual void show_sub_agent_report(std::string_view id, std::string_view status, std::string_view thinking,
                                     std::string_view text, std::uint64_t input_tokens,
                                     std::uint64_t output_tokens) = 0;
  virtual void show_prompt() = 0;
  virtual void clear_prompt_line() = 0;
};

}  // namespace tavo
