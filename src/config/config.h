#pragma once
// The settings of one run. A Config is built in layers: defaults, command line,
// LOG_EVENTS and the two .tavorc files (with TAVO_LIMITS), then the environment;
// after that it is copied into the run context and never changed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavo {

// Resolved sandbox settings.
struct SandboxConfig {
  bool enabled = false;
  std::string backend = "auto";
  std::vector<std::string> read_dirs;
  std::vector<std::string> write_dirs;
  bool allow_bash = true;  // read and kept; nothing acts on it
  std::vector<std::string> bash_allow_commands;  // read and kept; nothing acts on it
  bool allow_python = true;  // read and kept; nothing acts on it
  bool allow_network = true;
  bool allow_sub_agent = true;  // read and kept; nothing acts on it
  std::uint64_t max_memory_mb = 1024;
  std::uint32_t max_pids = 64;
  std::uint64_t timeout_secs = 600;

  bool operator==(const SandboxConfig&) const = default;
};

// The `sandbox` table of a .tavorc file; every key optional.
struct SandboxConfigFile {
  std::optional<bool> enabled;
  std::optional<std::string> backend;
  std::optional<std::vector<std::string>> read_dirs;
  std::optional<std::vector<std::string>> write_dirs;
  std::optional<bool> allow_bash;
  std::optional<std::vector<std::string>> bash_allow_commands;
  std::optional<bool> allow_python;
  std::optional<bool> allow_network;
  std::optional<bool> allow_sub_agent;
  std::optional<std::uint64_t> max_memory_mb;
  std::optional<std::uint32_t> max_pids;
  std::optional<std::uint64_t> timeout_secs;
};

// The contents of one .tavorc file (TOML); every key optional, unknown keys ignored.
struct TavoConfigFile {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::int32_t> max_tokens;
  std::optional<std::int32_t> max_turns;
  std::optional<std::string> max_context;  // read with parse_count, e.g. "1M"
  std::optional<std::int32_t> tool_timeout;
  std::optional<std::int32_t> sub_agent_timeout;
  std::optional<std::uint8_t> context_compact_pct;
  std::optional<bool> log_events;
  std::optional<SandboxConfigFile> sandbox;
};

struct Config {
  std::string model;  // a tier name as written; "flash" after apply_env_overrides when empty
  std::string api_key;
  std::string base_url;  // empty = the service's public base URL
  std::string prompt;
  std::vector<std::string> skills;
  std::string session;  // empty = no name
  SandboxConfig sandbox;
  std::optional<std::filesystem::path> mission;

  // Set when the value came from the command line (or a JSON-RPC option giving it);
  // a .tavorc value never replaces such a value.
  bool model_set = false;
  bool max_tokens_set = false;
  bool tool_timeout_set = false;
  bool sub_agent_timeout_set = false;
  bool api_key_set = false;
  bool base_url_set = false;
  bool max_turns_set = false;
  bool max_context_set = false;

  std::uint64_t tool_result_max_bytes = 100000;
  std::uint64_t file_write_max_bytes = 1048576;
  std::uint64_t max_context = 1000000;  // tokens
  bool disable_bash = false;
  bool disable_sub_agent = false;
  bool disable_web = false;
  bool disable_python = false;
  std::int32_t max_tokens = 81920;
  std::int32_t tool_timeout = 600;       // seconds
  std::int32_t sub_agent_timeout = 300;  // seconds
  std::int32_t max_turns = 40;  // may be negative; see turn_limit()
  bool stream_json = false;
  bool verbose = false;
  bool tui = false;
  bool interactive = false;
  bool continue_session = false;
  bool list_sessions = false;
  bool list_skills = false;
  bool log_events = true;
  bool json_rpc = false;
  std::uint8_t context_compact_pct = 85;  // percent
};

// The model service's public base URL, used when no base URL is configured.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.deepseek.com";

inline constexpr std::string_view kMissingApiKeyError =
    "no API key. Set DEEPSEEK_API_KEY or use --api-key";

Config default_config();
SandboxConfig default_sandbox_config();

// The value following the option at `index`: a copy of the next argument, whatever it
// looks like; "missing value for {}" with the option as written when there is none.
Result<std::string> option_value(const std::vector<std::string>& arguments, std::size_t index);

// Reads a count such as "128k", "1M", "2g" or "+5" (suffixes k/m/g, case-insensitive,
// multiply by 10^3/10^6/10^9). Errors: "empty size" and the integer reader's texts.
Result<std::uint64_t> parse_count(std::string_view text);

// Set (to "1") in the copy of the program that runs inside the sandbox.
inline constexpr std::string_view kSandboxedVariable = "TAVO_SANDBOXED";

// Applies LOG_EVENTS, the global and project .tavorc files and TAVO_LIMITS to a
// Config that already holds the command-line values. Fails when a sandbox may have
// been asked for but the settings cannot be read: a TAVO_LIMITS that is set but
// malformed, or a .tavorc that holds (or, unreadable, may hold) a `sandbox` table and
// cannot be read, or that names a sandbox key that does not exist. A project file
// cannot switch off or widen a sandbox that the global file or TAVO_LIMITS switched
// on; it may switch one on or narrow it. A project file's `base_url` is used only
// together with the `api_key` of the same file, never with the user's own key.
[[nodiscard]] Result<void> load_config(Config& config);

// Reads one .tavorc file. Missing file: nothing, silently. Unreadable or unparsable:
// a warning on standard error (never echoing a value), then nothing.
std::optional<TavoConfigFile> read_config_file(const std::filesystem::path& path);

// Parses the text of a .tavorc file; the error text names the record for type errors.
Result<TavoConfigFile> parse_config_text(std::string_view text);

// Reads a TAVO_LIMITS text (JSON object or array); the error says what is wrong.
Result<SandboxConfig> read_sandbox_limits(std::string_view text);

// Byte caps and key/base URL from the environment, model default, then the
// missing-key check (kMissingApiKeyError).
Result<void> apply_env_overrides(Config& config);

// The number of requests a prompt may send: a negative max_turns counts as 0.
std::uint32_t turn_limit(std::int32_t max_turns);

}  // namespace tavo
