#pragma once
// Reliability signals: what a finished tool call says about how the agent's tool use
// is going. Every result is classified into zero or more signals (exit code, error
// text, a known error pattern in the output, a loop of edits).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

enum class SignalKind { ToolError, ToolFailed, EditLoop, SafetyBlocked, ArgumentError, TestFailure, CompileError };

// The kind's name as written into the "signal" event ("ToolFailed", ...).
std::string_view signal_kind_name(SignalKind kind);

// ToolError, TestFailure and CompileError: the kinds counted in tool_error_count.
bool is_error_kind(SignalKind kind);

struct ToolSignal {
  std::string source_tool;  // the result's tool name; "EditLoop" for an edit-loop signal
  std::string message;
  std::optional<std::string> matched_pattern;  // expression text of the matching error pattern
  std::optional<std::int32_t> exit_code;
  double severity = 0.0;  // 0 harmless .. 1 plain failure
  SignalKind kind = SignalKind::ToolFailed;

  bool operator==(const ToolSignal&) const = default;
};

// The newest tool names of the agent's results, oldest first; holds at most
// EDIT_LOOP_WINDOW names.
using ToolNameWindow = std::deque<std::string>;

inline constexpr std::size_t EDIT_LOOP_WINDOW = 6;
inline constexpr std::array<std::string_view, 4> INSPECTION_TOOLS = {"Bash", "Grep", "Read", "Glob"};

inline constexpr std::string_view kEditLoopSource = "EditLoop";
inline constexpr std::string_view kExitCodeMessage = "process exited with code {}";
inline constexpr std::string_view kExcessiveEditsMessage = "excessive edits: {} of {} calls are Edit";
inline constexpr std::string_view kEditDiffLoopMessage = "edit-diff loop ({} alternations) without read operations";

ToolSignal new_tool_signal(SignalKind kind, std::string source_tool, std::optional<std::int32_t> exit_code,
                           std::optional<std::string> matched_pattern, std::string message, double severity);

// Classifies one tool result (exit code, error text, error patterns, edit loop) and
// feeds `name` into `window`.
std::vector<ToolSignal> classify_tool_result(ToolNameWindow& window, std::string_view name, std::string_view content,
                                             std::optional<std::int32_t> exit_code);

// True exactly for Bash, Grep, Read and Glob.
bool is_inspection_tool(std::string_view name);

// Neighbouring pairs of the window (oldest to newest) made of one "Edit" and one "Diff".
std::size_t count_edit_diff_alternations(const ToolNameWindow& window);

}  // namespace tavo
