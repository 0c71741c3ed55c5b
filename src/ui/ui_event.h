#pragma once
// One progress report for the terminal UI. Every text is an owned copy, so an event can
// travel from any worker or sub-agent thread to the UI loop.
#include <cstdint>
#include <string>
#include <variant>

#include "ui/status.h"

namespace tavo {

namespace ui_event {
struct Thinking {
  std::string text;
};
struct Text {
  std::string text;
};
struct ToolCall {
  std::string tool_name;
  std::string summary;
};
struct ToolOutput {
  std::string tool_name;
  std::string output;
};
struct Error {
  std::string message;
};
struct TurnEnd {};
struct Retry {};
struct Info {
  std::string message;
};
struct Status {
  std::string label;
  StatusSnapshot snapshot;
};
struct SubAgentStatus {
  std::string id;
  std::string status;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
// kind 0: reasoning, 1: answer text.
struct SubAgentStream {
  std::string id;
  std::uint8_t kind = 0;
  std::string text;
};
struct SubAgentReport {
  std::string id;
  std::string status;
  std::string reasoning;
  std::string answer;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
}  // namespace ui_event

struct UiEvent {
  using Variant = std::variant<ui_event::Thinking, ui_event::Text, ui_event::ToolCall, ui_event::ToolOutput,
                               ui_event::Error, ui_event::TurnEnd, ui_event::Retry, ui_event::Info,
                               ui_event::Status, ui_event::SubAgentStatus, ui_event::SubAgentStream,
                               ui_event::SubAgentReport>;
  Variant value;
};

}  // namespace tavo
