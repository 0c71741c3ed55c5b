#pragma once
// A progress sink that shows nothing; sinks that care about a few operations derive
// from it and override only those.
#include <cstdint>
#include <string_view>

#include "ui/progress_sink.h"

namespace tavo {

class NullSink : public ProgressSink {
 public:
  void show_thinking(std::string_view) override {}
  void show_text(std::string_view) override {}
  void show_tool_call(std::string_view, std::string_view) override {}
  void show_tool_output(std::string_view, std::string_view) override {}
  void show_tool_result(const ToolResultView&) override {}
  void show_turn_end() override {}
  void show_error(std::string_view) override {}
  void show_retry() override {}
  void show_info(std::string_view) override {}
  void show_status(std::string_view, const StatusSnapshot&) override {}
  void show_sub_agent_status(std::string_view, std::string_view, std::uint64_t, std::uint64_t) override {}
  void show_sub_agent_report(std::string_view, std::string_view, std::string_view, std::string_view, std::uint64_t,
                             std::uint64_t) override {}
  void show_prompt() override {}
  void clear_prompt_line() override {}
};

}  // namespace tavo
