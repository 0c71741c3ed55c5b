#pragma once
// The second half of a run: configuration files and environment, sandbox, JSON-RPC
// request, session choice, stores, run context, orchestrator, one mode, shutdown.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace tavo {

inline constexpr std::string_view kInteractiveNotice = "tavo interactive mode (type 'exit' or Ctrl+D to quit)";
inline constexpr std::string_view kTurnEndLine = "{\"type\":\"turn_end\",\"status\":\"ok\"}\n";
inline constexpr std::string_view kTurnEndErrorLine = "{\"type\":\"turn_end\",\"status\":\"error\"}\n";

// Exit statuses of a run that got as far as a mode.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr std::string_view kResumeFormat = "\x1b[90mResume with: --session {}  or  --continue\x1b[0m\n";
inline constexpr std::string_view kTuiErrorFormat = "TUI error: {}\n";

// Applies the JSON-RPC input (already read) to the configuration; returns the prompt.
// Fails when the session id it names is not a valid session name.
Result<std::string> apply_json_rpc_request(std::string_view input, Config& config);

// The session directory of the working directory's project whose events.jsonl changed
// last (the directory's own time when it has none); nothing on any failure.
std::optional<std::string> find_latest_session(const std::filesystem::path& home,
                                               const std::filesystem::path& working_dir);

// The session name: the configured one, else the newest for --continue, else a new id.
std::string choose_session(const Config& config, const std::filesystem::path& home,
                           const std::filesystem::path& working_dir);

// Runs everything after the configuration layers; `arguments` is the full process
// argument list (program name first) for the sandbox re-execution. Gives the exit
// status: kExitFailure when a one-shot or JSON-RPC prompt did not finish.
Result<int> assemble_and_run(Config config, const std::filesystem::path& working_dir, const std::string& home,
                             const std::vector<std::string>& arguments);

}  // namespace tavo
