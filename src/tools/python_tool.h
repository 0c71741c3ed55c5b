#pragma once
// The Python tool: runs a script, given inline or as a file, with the system's
// python3 after a scan for unsafe substrings, under a short time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "tools/tool.h"

namespace tavo {

inline constexpr std::chrono::seconds PYTHON_DEFAULT_TIMEOUT{30};
inline constexpr std::chrono::seconds PYTHON_MIN_TIMEOUT{5};
inline constexpr std::chrono::seconds PYTHON_MAX_TIMEOUT{300};
inline constexpr std::chrono::milliseconds PYTHON_POLL_INTERVAL{50};

inline constexpr std::string_view kPythonToolName = "Python";
inline constexpr std::string_view kPythonDisabled = "Error: Python tool is disabled by configuration.";
inline constexpr std::string_view kPythonNoScriptForm = "Error: provide either 'script' or 'script_file'";
inline constexpr std::string_view kPythonBothScriptForms =
    "Error: provide either 'script' or 'script_file', not both";
inline constexpr std::string_view kPythonScriptFileUnreadable = "Failed to read script file {}: {}";
inline constexpr std::string_view kPythonNoScript = "Error: no Python script provided";
inline constexpr std::string_view kPythonUnsafeCode = "Error: unsafe Python code detected ({})";
inline constexpr std::string_view kPythonStartFailed = "Failed to start python3: {}";
inline constexpr std::string_view kPythonWaitFailed = "Error: failed to wait for python3: {}";
inline constexpr std::string_view kPythonTimedOut =
    "[... truncated, Python script timed out after {} seconds ...]";
inline constexpr std::string_view kPythonInterrupted = "[... Python script interrupted ...]";
inline constexpr std::string_view kPythonExitCode = "\n\nPython script exited with code {}.";

// The script's time limit in seconds: an asked-for one raised to at least 5 and
// lowered to at most 300, else 30.
std::uint64_t python_time_limit_seconds(std::optional<std::uint64_t> timeout);

class PythonTool final : public Tool {
 public:
  std::string_view name() const override { return kPythonToolName; }
  bool skip_repeat_check() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
