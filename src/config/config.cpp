#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "base/json.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "config/environment.h"
#include "config/sandbox_taint.h"
#include "config/integer_text.h"
#include "config/toml_reader.h"

namespace tavo {

namespace {

constexpr std::string_view kMissingValueError = "missing value for {}";
constexpr std::string_view kEmptySizeError = "empty size";
constexpr std::string_view kReadWarning = "[tavo] Warning: failed to read config file {}: {}\n";
constexpr std::string_view kParseWarning = "[tavo] Warning: failed to parse config file {}: {}\n";
constexpr std::string_view kNotUtf8Error = "stream did not contain valid UTF-8";
constexpr std::string_view kTypeError = "`{}{}` must be {}, found {}";
constexpr std::string_view kRangeError = "`{}{}` is out of range (an integer from {} to {})";
constexpr std::string_view kCountRangeError = "`{}{}` is out of range ({})";
constexpr std::string_view kTopLevel = "";
constexpr std::string_view kSandboxPrefix = "sandbox.";
constexpr std::string_view kUnknownKeyError = "unknown key `{}{}`";
constexpr std::string_view kSandboxFileError = "config file {} holds sandbox settings but cannot be read: {}";
constexpr std::string_view kLimitsError = "TAVO_LIMITS cannot be read: {}";
constexpr std::string_view kEmptyLimits = "the value is empty";
constexpr std::string_view kTooManyLimits = "more than {} values";
constexpr std::string_view kNotObjectOrArray = "expected a JSON object or array, found {}";
constexpr std::string_view kLimitsNotUtf8 = "the value is not valid UTF-8";
constexpr std::string_view kNarrowWarning =
    "[tavo] Warning: {}: `sandbox.{}` ignored: a project file cannot loosen the sandbox that {} switched on\n";
constexpr std::string_view kNarrowEntryWarning =
    "[tavo] Warning: {}: `sandbox.{}` entry \"{}\" ignored: a project file cannot loosen the sandbox "
    "that {} switched on\n";
constexpr std::string_view kProjectEndpointWarning =
    "[tavo] Warning: {}: `base_url` ignored: `base_url` from a project file needs its own `api_key`\n";
constexpr const char* kConfigFileName = ".tavorc";
constexpr const char* kLimitsVariable = "TAVO_LIMITS";
constexpr std::string_view kSandboxOff = "off";

// ---- .tavorc reading -------------------------------------------------------

// The twelve sandbox keys in declaration order: the keys of a `sandbox` table and of a
// TAVO_LIMITS object, and the order of the TAVO_LIMITS array form.
constexpr std::string_view kSandboxKeys[] = {
    "enabled",       "backend",         "read_dirs",       "write_dirs",
    "allow_bash",    "bash_allow_commands", "allow_python", "allow_network",
    "allow_sub_agent", "max_memory_mb", "max_pids",        "timeout_secs",
};

bool is_sandbox_key(std::string_view key) {
  return std::find(std::begin(kSandboxKeys), std::end(kSandboxKeys), key) != std::end(kSandboxKeys);
}

// A key as it may be shown in a message: control characters are escaped, so a key
// from a cloned repository's file cannot write to the terminal.
std::string shown_key(std::string_view key) {
  std::string out;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// A misspelt sandbox key must not leave a sandbox switched off without a word.
std::string unknown_key_problem(std::string_view prefix, std::string_view key) {
  return fmt::format(fmt::runtime(kUnknownKeyError), prefix, shown_key(key));
}

// The kind of a value with its article, as a user would name it.
std::string_view node_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "a list";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "a value";
  }
}

// Type errors name the key as written in the file and the kind found, never the value:
// a .tavorc may hold an API key. `prefix` is "" or "sandbox.".
Error type_error(const toml::node& node, std::string_view expected, std::string_view key,
                 std::string_view prefix) {
  return make_error(fmt::format(fmt::runtime(kTypeError), prefix, key, expected, node_kind(node)));
}

template <typename Int>
Error range_error(std::string_view key, std::string_view prefix) {
  return make_error(fmt::format(fmt::runtime(kRangeError), prefix, key,
                                static_cast<long long>(std::numeric_limits<Int>::min()),
                                static_cast<unsigned long long>(std::numeric_limits<Int>::max())));
}

// Field readers: each leaves `out` alone when the key is absent.
Result<void> read_string(const toml::table& table, std::string_view key, std::string_view record,
                         std::optional<std::string>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_string();
  if (value == nullptr) return type_error(*node, "a string", key, record);
  out = value->get();
  return {};
}

Result<void> read_bool(const toml::table& table, std::string_view key, std::string_view record,
                       std::optional<bool>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_boolean();
  if (value == nullptr) return type_error(*node, "a boolean", key, record);
  out = value->get();
  return {};
}

template <typename Int>
Result<void> read_int(const toml::table& table, std::string_view key, std::string_view record,
                      std::optional<Int>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_integer();
  if (value == nullptr) return type_error(*node, "an integer", key, record);
  const std::int64_t v = value->get();
  if constexpr (std::is_signed_v<Int>) {
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      return range_error<Int>(key, record);
    }
  } else {
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max()) {
      return range_error<Int>(key, record);
    }
  }
  out = static_cast<Int>(v);
  return {};
}

// A count text (parse_count). A text that is no count is left for the caller to ignore;
// one whose value does not fit in 64 bits is a bad value like an integer out of range.
Result<void> read_count_text(const toml::table& table, std::string_view key, std::string_view record,
                             std::optional<std::string>& out) {
  if (auto read = read_string(table, key, record, out); !read.ok()) return read;
  if (!out) return {};
  auto count = parse_count(*out);
  if (!count.ok() && count.error() == kIntTooLargeError) {
    return make_error(fmt::format(fmt::runtime(kCountRangeError), record, key, count.error()));
  }
  return {};
}

Result<void> read_string_list(const toml::table& table, std::string_view key,
                              std::string_view record,
                              std::optional<std::vector<std::string>>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* array = node->as_array();
  if (array == nullptr) return type_error(*node, "a list of strings", key, record);
  std::vector<std::string> items;
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) return type_error(item, "a list of strings", key, record);
    items.push_back(text->get());
  }
  out = std::move(items);
  return {};
}

Result<SandboxConfigFile> read_sandbox_table(const toml::table& table) {
  const std::string_view r = kSandboxPrefix;
  for (const auto& [key, value] : table) {
    if (!is_sandbox_key(key.str())) return make_error(unknown_key_problem(r, key.str()));
  }
  SandboxConfigFile s;
  Result<void> steps[] = {
      read_bool(table, "enabled", r, s.enabled),
      read_string(table, "backend", r, s.backend),
      read_string_list(table, "read_dirs", r, s.read_dirs),
      read_string_list(table, "write_dirs", r, s.write_dirs),
      read_bool(table, "allow_bash", r, s.allow_bash),
      read_string_list(table, "bash_allow_commands", r, s.bash_allow_commands),
      read_bool(table, "allow_python", r, s.allow_python),
      read_bool(table, "allow_network", r, s.allow_network),
      read_bool(table, "allow_sub_agent", r, s.allow_sub_agent),
      read_int(table, "max_memory_mb", r, s.max_memory_mb),
      read_int(table, "max_pids", r, s.max_pids),
      read_int(table, "timeout_secs", r, s.timeout_secs),
  };
  for (const auto& step : steps) {
    if (!step.ok()) return make_error(step.error());
  }
  return s;
}

Result<TavoConfigFile> read_tavo_table(const toml::table& table) {
  const std::string_view r = kTopLevel;
  TavoConfigFile f;
  Result<void> steps[] = {
      read_string(table, "api_key", r, f.api_key),
      read_string(table, "base_url", r, f.base_url),
      read_string(table, "model", r, f.model),
      read_int(table, "max_tokens", r, f.max_tokens),
      read_int(table, "max_turns", r, f.max_turns),
      read_count_text(table, "max_context", r, f.max_context),
      read_int(table, "tool_timeout", r, f.tool_timeout),
      read_int(table, "sub_agent_timeout", r, f.sub_agent_timeout),
      read_int(table, "context_compact_pct", r, f.context_compact_pct),
      read_bool(table, "log_events", r, f.log_events),
  };
  for (const auto& step : steps) {
    if (!step.ok()) return make_error(step.error());
  }
  if (const toml::node* node = table.get("sandbox")) {
    const auto* sandbox = node->as_table();
    if (sandbox == nullptr) return type_error(*node, "a table", "sandbox", r);
    auto parsed = read_sandbox_table(*sandbox);
    if (!parsed.ok()) return make_error(parsed.error());
    f.sandbox = std::move(parsed.value());
  }
  return f;
}

// ---- TAVO_LIMITS -------------------------------------------------------------

// The reader's "parse error at line 1, column 35: what" becomes "what at line 1, column 35".
std::string syntax_problem(std::string_view message) {
  constexpr std::string_view kAt = "parse error at ";
  const auto at = message.find(kAt);
  if (at == std::string_view::npos) return std::string(message);
  const auto colon = message.find(": ", at);
  if (colon == std::string_view::npos) return std::string(message.substr(at));
  const std::string_view where = message.substr(at + kAt.size(), colon - at - kAt.size());
  return fmt::format("{} at {}", message.substr(colon + 2), where);
}

// Empty when the text is one strict JSON value; otherwise what is wrong with it, worded
// for the user (the plain parser would accept a key given twice silently).
std::string json_problem(std::string_view text) {
  const JsonProblem problem = strict_json_problem(text);
  switch (problem.fault) {
    case JsonFault::None:
      return {};
    case JsonFault::DuplicateKey:
      return fmt::format("`{}` is given twice", problem.detail);
    case JsonFault::TooDeep:
      return "nested too deeply";
    case JsonFault::Syntax:
      return syntax_problem(problem.detail);
  }
  return "not valid JSON";
}

std::string_view json_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a list";
  return "an object";
}

// Each reader returns what is wrong with the value, or nothing when it was taken.
using FieldProblem = std::optional<std::string>;

FieldProblem wrong_type(std::string_view key, std::string_view expected, const Json& found) {
  return fmt::format(fmt::runtime(kTypeError), "", key, expected, json_kind(found));
}

FieldProblem take_bool(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) return wrong_type(key, "a boolean", v);
  out = v.get<bool>();
  return std::nullopt;
}

FieldProblem take_string(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(key, "a string", v);
  out = v.get<std::string>();
  return std::nullopt;
}

FieldProblem take_string_list(std::string_view key, const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return wrong_type(key, "a list of strings", v);
  std::vector<std::string> items;
  for (const Json& item : v) {
    if (!item.is_string()) {
      return fmt::format(fmt::runtime(kTypeError), "", key, "a list of strings",
                         fmt::format("a list holding {}", json_kind(item)));
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

template <typename Uint>
FieldProblem take_unsigned(std::string_view key, const Json& v, Uint& out) {
  // Non-negative integers parse as number_unsigned; negatives and fractions are refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return fmt::format(fmt::runtime(kRangeError), "", key, 0, std::numeric_limits<Uint>::max());
  }
  if (!v.is_number_unsigned()) return wrong_type(key, "an integer", v);
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<Uint>::max()) {
    return fmt::format(fmt::runtime(kRangeError), "", key, 0, std::numeric_limits<Uint>::max());
  }
  out = static_cast<Uint>(n);
  return std::nullopt;
}

FieldProblem take_sandbox_field(std::size_t index, const Json& v, SandboxConfig& s) {
  const std::string_view key = kSandboxKeys[index];
  switch (index) {
    case 0: return take_bool(key, v, s.enabled);
    case 1: return take_string(key, v, s.backend);
    case 2: return take_string_list(key, v, s.read_dirs);
    case 3: return take_string_list(key, v, s.write_dirs);
    case 4: return take_bool(key, v, s.allow_bash);
    case 5: return take_string_list(key, v, s.bash_allow_commands);
    case 6: return take_bool(key, v, s.allow_python);
    case 7: return take_bool(key, v, s.allow_network);
    case 8: return take_bool(key, v, s.allow_sub_agent);
    case 9: return take_unsigned(key, v, s.max_memory_mb);
    case 10: return take_unsigned(key, v, s.max_pids);
    case 11: return take_unsigned(key, v, s.timeout_secs);
    default: return std::string("unknown key");
  }
}

// ---- reading a whole file ---------------------------------------------------

// The reader may quote the offending text, line breaks included; a warning is one line.
std::string one_line(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

Result<toml::table> parse_toml(std::string_view text) {
  auto table = read_toml_document(text);
  if (!table.ok()) return make_error(one_line(table.error()));
  return table;
}

// Whether a text that could not be read as TOML looks as if it holds a `sandbox` table:
// a line such as "[sandbox]", "[sandbox.x]", "sandbox = {...}" or "sandbox.enabled = ...".
bool mentions_sandbox_table(std::string_view text) {
  constexpr std::string_view kName = "sandbox";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '[')) ++i;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
    if (line.substr(i, kName.size()) != kName) continue;
    i += kName.size();
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
    if (i == line.size()) continue;
    const char next = line[i];
    if (next == ' ' || next == '\t' || next == '.' || next == ']' || next == '=') return true;
  }
  return false;
}

// What became of reading one .tavorc.
struct ConfigFileRead {
  std::optional<TavoConfigFile> file;
  std::string warning;  // the whole warning line when the file was skipped
  std::string problem;  // what is wrong with it
  // Skipped although it holds (or, unreadable, may hold) sandbox settings.
  bool may_ask_for_sandbox = false;
};

ConfigFileRead examine_config_file(const std::filesystem::path& path) {
  ConfigFileRead out;
  // A FIFO, device or directory (a cloned repository may carry such a link) is
  // refused before anything is read; only a missing file is silent.
  BoundedRead file = read_regular_file(path, kSmallFileMaxBytes);
  if (file.missing()) return out;
  std::string error;
  if (!file.ok()) {
    error = file.reason;
    // Nothing of it could be read, so nothing rules out a sandbox table; a directory,
    // FIFO or device holds none.
    out.may_ask_for_sandbox = file.error_number != EISDIR && file.reason != kNotRegularFile;
  } else if (!is_valid_utf8(file.text)) {
    error = kNotUtf8Error;
    out.may_ask_for_sandbox = mentions_sandbox_table(file.text);
  }
  if (!error.empty()) {
    out.problem = error;
    out.warning = fmt::format(fmt::runtime(kReadWarning), path.string(), error);
    return out;
  }
  auto table = parse_toml(file.text);
  if (!table.ok()) {
    out.problem = table.error();
    out.may_ask_for_sandbox = mentions_sandbox_table(file.text);
  } else {
    auto parsed = read_tavo_table(table.value());
    if (parsed.ok()) {
      out.file = std::move(parsed.value());
      return out;
    }
    out.problem = parsed.error();
    out.may_ask_for_sandbox = table.value().contains("sandbox");
  }
  out.warning = fmt::format(fmt::runtime(kParseWarning), path.string(), out.problem);
  return out;
}

// ---- applying a file ---------------------------------------------------------

// Which of the eight shared values a .tavorc may still fill; decided once before
// either file is applied, so the project file can replace the global file's value.
struct FreeValues {
  bool model, api_key, base_url, max_tokens, max_turns, max_context, tool_timeout,
      sub_agent_timeout;
};

FreeValues free_values(const Config& c) {
  const Config d = default_config();
  return FreeValues{
      .model = !c.model_set && c.model.empty(),
      .api_key = !c.api_key_set && c.api_key.empty(),
      .base_url = !c.base_url_set && c.base_url.empty(),
      .max_tokens = !c.max_tokens_set && c.max_tokens == d.max_tokens,
      .max_turns = !c.max_turns_set && c.max_turns == d.max_turns,
      .max_context = !c.max_context_set && c.max_context == d.max_context,
      .tool_timeout = !c.tool_timeout_set && c.tool_timeout == d.tool_timeout,
      .sub_agent_timeout = !c.sub_agent_timeout_set && c.sub_agent_timeout == d.sub_agent_timeout,
  };
}

template <typename T>
void fill_if(bool free, const std::optional<T>& from, T& to) {
  if (free && from) to = *from;
}

void apply_file_values(const TavoConfigFile& f, const FreeValues& free, Config& c) {
  fill_if(free.model, f.model, c.model);
  fill_if(free.api_key, f.api_key, c.api_key);
  fill_if(free.base_url, f.base_url, c.base_url);
  fill_if(free.max_tokens, f.max_tokens, c.max_tokens);
  fill_if(free.max_turns, f.max_turns, c.max_turns);
  fill_if(free.tool_timeout, f.tool_timeout, c.tool_timeout);
  fill_if(free.sub_agent_timeout, f.sub_agent_timeout, c.sub_agent_timeout);
  if (free.max_context && f.max_context) {
    auto count = parse_count(*f.max_context);
    if (count.ok()) c.max_context = count.value();  // a bad text is ignored silently
  }
  if (f.context_compact_pct) c.context_compact_pct = *f.context_compact_pct;
  if (f.log_events) c.log_events = *f.log_events;
}

// Started in the home base itself, the one file is both the global and the project file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// A project file comes with whatever repository was cloned: its `base_url` would
// receive the user's own key (from the command line, the environment or the global
// file). It counts only when the same file gives the key sent there, a non-empty one
// that is not overridden; otherwise it is dropped with a warning.
void keep_key_with_its_endpoint(TavoConfigFile& project, const FreeValues& free, const std::string& path,
                                bool warn) {
  if (!project.base_url || !free.base_url) return;
  if (free.api_key && project.api_key && !project.api_key->empty()) return;
  project.base_url.reset();
  if (warn) std::fputs(fmt::format(fmt::runtime(kProjectEndpointWarning), path).c_str(), stderr);
}

void apply_sandbox_table(const SandboxConfigFile& f, SandboxConfig& s) {
  if (f.enabled) s.enabled = *f.enabled;
  if (f.backend) s.backend = *f.backend;
  if (f.read_dirs) s.read_dirs = *f.read_dirs;
  if (f.write_dirs) s.write_dirs = *f.write_dirs;
  if (f.allow_bash) s.allow_bash = *f.allow_bash;
  if (f.bash_allow_commands) s.bash_allow_commands = *f.bash_allow_commands;
  if (f.allow_python) s.allow_python = *f.allow_python;
  if (f.allow_network) s.allow_network = *f.allow_network;
  if (f.allow_sub_agent) s.allow_sub_agent = *f.allow_sub_agent;
  if (f.max_memory_mb) s.max_memory_mb = *f.max_memory_mb;
  if (f.max_pids) s.max_pids = *f.max_pids;
  if (f.timeout_secs) s.timeout_secs = *f.timeout_secs;
}

bool sandbox_on(const SandboxConfig& s) { return s.enabled && s.backend != kSandboxOff; }

// A directory as the sandbox will see it: absolute, with links resolved as far as it
// exists, so that neither ".." nor a link can lead a narrowed entry out of its root.
std::filesystem::path resolved_dir(std::string_view dir, const std::filesystem::path& cwd) {
  std::filesystem::path path{std::string(dir)};
  if (path.is_relative() && !cwd.empty()) path = cwd / path;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  if (!resolved.has_filename() && resolved.has_parent_path()) resolved = resolved.parent_path();
  return resolved;
}

bool dir_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (path.is_relative() || root.is_relative()) return false;
  const std::filesystem::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

struct Narrowing {
  std::string project_file;
  std::string switched_on_by;  // the global file's path or TAVO_LIMITS
  std::filesystem::path working_dir;
  bool warn;
};

// Keeps the entries that lie within one of `roots`; warns about the others.
std::vector<std::string> entries_within(const std::vector<std::string>& entries,
                                        const std::vector<std::filesystem::path>& roots,
                                        std::string_view key, const Narrowing& n) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    const std::filesystem::path dir = resolved_dir(entry, n.working_dir);
    const bool inside = std::any_of(roots.begin(), roots.end(),
                                    [&](const std::filesystem::path& root) { return dir_within(dir, root); });
    if (inside) {
      kept.push_back(entry);
    } else if (n.warn) {
      std::fputs(fmt::format(fmt::runtime(kNarrowEntryWarning), n.project_file, key, entry, n.switched_on_by)
                     .c_str(),
                 stderr);
    }
  }
  return kept;
}

// Applies a project file's sandbox table to a sandbox that is already on, keeping only
// what does not loosen it: no switching off, no more directories, switches only turned
// off, limits only lowered.
void narrow_sandbox(const SandboxConfigFile& f, const Narrowing& n, SandboxConfig& s) {
  const auto refuse = [&](std::string_view setting) {
    if (n.warn) {
      std::fputs(fmt::format(fmt::runtime(kNarrowWarning), n.project_file, setting, n.switched_on_by).c_str(),
                 stderr);
    }
  };
  if (f.enabled && !*f.enabled) refuse("enabled = false");
  if (f.backend) {
    if (*f.backend == kSandboxOff) {
      refuse(fmt::format("backend = \"{}\"", *f.backend));
    } else {
      s.backend = *f.backend;
    }
  }
  std::vector<std::filesystem::path> write_roots;
  for (const auto& dir : s.write_dirs) write_roots.push_back(resolved_dir(dir, n.working_dir));
  std::vector<std::filesystem::path> read_roots = write_roots;
  for (const auto& dir : s.read_dirs) read_roots.push_back(resolved_dir(dir, n.working_dir));
  if (!n.working_dir.empty()) read_roots.push_back(resolved_dir(n.working_dir.string(), n.working_dir));
  if (f.read_dirs) s.read_dirs = entries_within(*f.read_dirs, read_roots, "read_dirs", n);
  if (f.write_dirs) s.write_dirs = entries_within(*f.write_dirs, write_roots, "write_dirs", n);

  const auto switch_off_only = [&](const std::optional<bool>& from, bool& to, std::string_view key) {
    if (!from) return;
    if (*from && !to) {
      refuse(fmt::format("{} = true", key));
    } else {
      to = *from;
    }
  };
  switch_off_only(f.allow_bash, s.allow_bash, "allow_bash");
  switch_off_only(f.allow_python, s.allow_python, "allow_python");
  switch_off_only(f.allow_network, s.allow_network, "allow_network");
  switch_off_only(f.allow_sub_agent, s.allow_sub_agent, "allow_sub_agent");
  if (f.bash_allow_commands) s.bash_allow_commands = *f.bash_allow_commands;

  const auto lower_only = [&](const auto& from, auto& to, std::string_view key) {
    if (!from) return;
    if (*from > to) {
      refuse(fmt::format("{} = {}", key, *from));
    } else {
      to = *from;
    }
  };
  lower_only(f.max_memory_mb, s.max_memory_mb, "max_memory_mb");
  lower_only(f.max_pids, s.max_pids, "max_pids");
  lower_only(f.timeout_secs, s.timeout_secs, "timeout_secs");
}

}  // namespace

SandboxConfig default_sandbox_config() { return SandboxConfig{}; }

Config default_config() {
  Config config;
  config.sandbox = default_sandbox_config();
  return config;
}

Result<std::string> option_value(const std::vector<std::string>& arguments, std::size_t index) {
  if (index + 1 < arguments.size()) return arguments[index + 1];
  const std::string option = index < arguments.size() ? arguments[index] : std::string();
  return make_error(fmt::format(fmt::runtime(kMissingValueError), option));
}

Result<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return make_error(std::string(kEmptySizeError));
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : static_cast<char>(ch);
  });
  std::uint64_t multiplier = 1;
  switch (lower.back()) {
    case 'k': multiplier = 1000; break;
    case 'm': multiplier = 1000000; break;
    case 'g': multiplier = 1000000000; break;
    default: break;
  }
  if (multiplier != 1) lower.pop_back();
  auto number = parse_u64_text(lower);
  if (!number.ok()) return make_error(number.error());
  // The product never wraps: a count that does not fit is refused like too many digits.
  if (number.value() > std::numeric_limits<std::uint64_t>::max() / multiplier) {
    return make_error(std::string(kIntTooLargeError));
  }
  return number.value() * multiplier;
}

Result<TavoConfigFile> parse_config_text(std::string_view text) {
  auto table = parse_toml(text);
  if (!table.ok()) return make_error(table.error());
  return read_tavo_table(table.value());
}

std::optional<TavoConfigFile> read_config_file(const std::filesystem::path& path) {
  ConfigFileRead read = examine_config_file(path);
  if (!read.warning.empty()) std::fputs(read.warning.c_str(), stderr);
  return std::move(read.file);
}

Result<SandboxConfig> read_sandbox_limits(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return make_error(std::string(kEmptyLimits));
  }
  if (const std::string problem = json_problem(text); !problem.empty()) return make_error(problem);
  auto parsed = parse_json(text);
  if (!parsed.ok()) return make_error(parsed.error());
  const Json& value = parsed.value();
  SandboxConfig limits = default_sandbox_config();
  if (value.is_object()) {
    for (const auto& [key, field] : value.items()) {
      if (!is_sandbox_key(key)) return make_error(unknown_key_problem("", key));
    }
    for (std::size_t i = 0; i < std::size(kSandboxKeys); ++i) {
      auto it = value.find(std::string(kSandboxKeys[i]));
      if (it == value.end()) continue;
      if (auto problem = take_sandbox_field(i, *it, limits)) return make_error(std::move(*problem));
    }
    return limits;
  }
  if (value.is_array()) {
    if (value.size() > std::size(kSandboxKeys)) {
      return make_error(fmt::format(fmt::runtime(kTooManyLimits), std::size(kSandboxKeys)));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto problem = take_sandbox_field(i, value[i], limits)) return make_error(std::move(*problem));
    }
    return limits;
  }
  return make_error(fmt::format(fmt::runtime(kNotObjectOrArray), json_kind(value)));
}

Result<void> load_config(Config& config) {
  if (config.log_events) {
    if (auto flag = env_text("LOG_EVENTS")) {
      if (*flag == "false" || *flag == "no" || *flag == "0") config.log_events = false;
    }
  }

  const std::filesystem::path working_dir = working_dir_or_empty();
  const std::filesystem::path home = home_base();
  const std::filesystem::path paths[] = {home / kConfigFileName, working_dir / kConfigFileName};
  std::optional<TavoConfigFile> files[2];
  for (std::size_t i = 0; i < 2; ++i) {
    // One a sandboxed run left behind is not the user's.
    if (is_tainted(paths[i].string())) {
      // Inside a sandbox the run outside has warned already.
      if (!env_text(kSandboxedVariable.data())) std::fputs(tainted_warning(paths[i].string()).c_str(), stderr);
      continue;
    }
    ConfigFileRead read = examine_config_file(paths[i]);
    // A file that may switch the sandbox on is never skipped with a mere warning.
    if (read.may_ask_for_sandbox) {
      return make_error(fmt::format(fmt::runtime(kSandboxFileError), paths[i].string(), read.problem));
    }
    if (!read.warning.empty()) std::fputs(read.warning.c_str(), stderr);
    files[i] = std::move(read.file);
  }

  std::optional<SandboxConfig> limits;
  if (const char* raw = std::getenv(kLimitsVariable)) {
    if (!is_valid_utf8(raw)) return make_error(fmt::format(fmt::runtime(kLimitsError), kLimitsNotUtf8));
    auto read = read_sandbox_limits(raw);
    if (!read.ok()) return make_error(fmt::format(fmt::runtime(kLimitsError), read.error()));
    if (read.value().enabled) limits = std::move(read.value());
  }

  const FreeValues free = free_values(config);
  // Inside the sandbox, the run outside has given the warnings already.
  const bool inside_sandbox = env_text(kSandboxedVariable.data()).has_value();
  if (files[1] && !same_file(paths[0], paths[1])) {
    keep_key_with_its_endpoint(*files[1], free, paths[1].string(), !inside_sandbox);
  }
  for (const auto& file : files) {
    if (file) apply_file_values(*file, free, config);
  }

  // The global file and TAVO_LIMITS are the user's own; the project file may switch a
  // sandbox on, but once one of those switched it on it may only narrow it.
  const auto& [global, project] = files;
  SandboxConfig sandbox = config.sandbox;
  std::string switched_on_by;
  if (global && global->sandbox) apply_sandbox_table(*global->sandbox, sandbox);
  if (sandbox_on(sandbox)) switched_on_by = paths[0].string();
  if (limits) {
    sandbox = std::move(*limits);
    switched_on_by = kLimitsVariable;
  }
  if (project && project->sandbox) {
    if (sandbox_on(sandbox)) {
      const Narrowing narrowing{paths[1].string(), switched_on_by, working_dir, !inside_sandbox};
      narrow_sandbox(*project->sandbox, narrowing, sandbox);
    } else {
      apply_sandbox_table(*project->sandbox, sandbox);
    }
  }
  config.sandbox = std::move(sandbox);
  return {};
}

Result<void> apply_env_overrides(Config& config) {
  if (auto text = env_text("TOOL_RESULT_MAX_BYTES")) {
    if (auto n = parse_u64_text(*text); n.ok()) config.tool_result_max_bytes = n.value();
  }
  if (auto text = env_text("FILE_WRITE_MAX_BYTES")) {
    if (auto n = parse_u64_text(*text); n.ok()) config.file_write_max_bytes = n.value();
  }
  if (config.api_key.empty()) {
    if (auto key = env_text("DEEPSEEK_API_KEY")) config.api_key = *key;
  }
  if (config.base_url.empty()) {
    if (auto url = env_text("DEEPSEEK_BASE_URL")) config.base_url = *url;
  }
  if (config.model.empty()) config.model = "flash";
  if (config.api_key.empty() && config.base_url.empty()) {
    return make_error(std::string(kMissingApiKeyError));
  }
  return {};
}

std::uint32_t turn_limit(std::int32_t max_turns) {
  return max_turns < 0 ? 0u : static_cast<std::uint32_t>(max_turns);
}

}  // namespace tavo
