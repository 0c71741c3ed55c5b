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
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "config/environment.h"
#include "config/integer_text.h"
#include "config/toml_reader.h"

namespace tavo {

namespace {

constexpr std::string_view kMissingValueError = "missing value for {}";
constexpr std::string_view kEmptySizeError = "empty size";
constexpr std::string_view kReadWarning = "[tavo] Warning: failed to read config file {}: {}\n";
constexpr std::string_view kParseWarning = "[tavo] Warning: failed to parse config file {}: {}\n";
constexpr std::string_view kNotUtf8Error = "stream did not contain valid UTF-8";
constexpr std::string_view kCountRangeError = "invalid value: {}, expected a count for key `{}` in {}";
constexpr std::string_view kTavoRecord = "struct TavoConfigFile";
constexpr std::string_view kSandboxRecord = "struct SandboxConfigFile";
constexpr const char* kConfigFileName = ".tavorc";

// ---- .tavorc reading -------------------------------------------------------

// Distinguishes "no such file" (silent) from every other read failure (warned).
struct FileRead {
  bool missing = false;
  std::string error;
  std::string text;
};

FileRead read_whole_file(const std::filesystem::path& path) {
  FileRead out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      out.missing = true;
    } else {
      out.error = std::strerror(errno);
    }
    return out;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string_view node_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

// Type errors name the kind found, never the value: a .tavorc may hold an API key.
Error type_error(const toml::node& node, std::string_view expected, std::string_view key,
                 std::string_view record) {
  return make_error(fmt::format("invalid type: {}, expected {} for key `{}` in {}", node_kind(node),
                                expected, key, record));
}

Error range_error(std::string_view expected, std::string_view key, std::string_view record) {
  return make_error(fmt::format("invalid value: integer out of range, expected {} for key `{}` in {}",
                                expected, key, record));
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
                      std::string_view expected, std::optional<Int>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_integer();
  if (value == nullptr) return type_error(*node, expected, key, record);
  const std::int64_t v = value->get();
  if constexpr (std::is_signed_v<Int>) {
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      return range_error(expected, key, record);
    }
  } else {
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max()) {
      return range_error(expected, key, record);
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
    return make_error(fmt::format(fmt::runtime(kCountRangeError), count.error(), key, record));
  }
  return {};
}

Result<void> read_string_list(const toml::table& table, std::string_view key,
                              std::string_view record,
                              std::optional<std::vector<std::string>>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* array = node->as_array();
  if (array == nullptr) return type_error(*node, "a sequence of strings", key, record);
  std::vector<std::string> items;
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) return type_error(item, "a string", key, record);
    items.push_back(text->get());
  }
  out = std::move(items);
  return {};
}

Result<SandboxConfigFile> read_sandbox_table(const toml::table& table) {
  const std::string_view r = kSandboxRecord;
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
      read_int(table, "max_memory_mb", r, "u64", s.max_memory_mb),
      read_int(table, "max_pids", r, "u32", s.max_pids),
      read_int(table, "timeout_secs", r, "u64", s.timeout_secs),
  };
  for (const auto& step : steps) {
    if (!step.ok()) return make_error(step.error());
  }
  return s;
}

Result<TavoConfigFile> read_tavo_table(const toml::table& table) {
  const std::string_view r = kTavoRecord;
  TavoConfigFile f;
  Result<void> steps[] = {
      read_string(table, "api_key", r, f.api_key),
      read_string(table, "base_url", r, f.base_url),
      read_string(table, "model", r, f.model),
      read_int(table, "max_tokens", r, "i32", f.max_tokens),
      read_int(table, "max_turns", r, "i32", f.max_turns),
      read_count_text(table, "max_context", r, f.max_context),
      read_int(table, "tool_timeout", r, "i32", f.tool_timeout),
      read_int(table, "sub_agent_timeout", r, "i32", f.sub_agent_timeout),
      read_int(table, "context_compact_pct", r, "u8", f.context_compact_pct),
      read_bool(table, "log_events", r, f.log_events),
  };
  for (const auto& step : steps) {
    if (!step.ok()) return make_error(step.error());
  }
  if (const toml::node* node = table.get("sandbox")) {
    const auto* sandbox = node->as_table();
    if (sandbox == nullptr) return type_error(*node, kSandboxRecord, "sandbox", r);
    auto parsed = read_sandbox_table(*sandbox);
    if (!parsed.ok()) return make_error(parsed.error());
    f.sandbox = std::move(parsed.value());
  }
  return f;
}

// ---- TAVO_LIMITS -------------------------------------------------------------

// Walks the JSON once to refuse what the plain parser would accept silently:
// a key given twice in one object, and nesting deeper than kMaxJsonDepth.
class StrictJsonCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return ++depth_ <= kMaxJsonDepth;
  }
  bool key(string_t& key) override { return keys_.back().insert(key).second; }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();
    return ++depth_ <= kMaxJsonDepth;
  }
  bool end_array() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
  int depth_ = 0;
};

bool json_is_strict(std::string_view text) {
  StrictJsonCheck check;
  try {
    return Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json,
                           /*strict=*/true);
  } catch (...) {
    return false;
  }
}

bool take_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool take_string(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool take_string_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const Json& item : v) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

template <typename Uint>
bool take_unsigned(const Json& v, Uint& out) {
  // Non-negative integers parse as number_unsigned; negatives and fractions are refused.
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<Uint>::max()) return false;
  out = static_cast<Uint>(n);
  return true;
}

// The twelve keys in declaration order, for both the object and the array form.
constexpr std::string_view kSandboxKeys[] = {
    "enabled",       "backend",         "read_dirs",       "write_dirs",
    "allow_bash",    "bash_allow_commands", "allow_python", "allow_network",
    "allow_sub_agent", "max_memory_mb", "max_pids",        "timeout_secs",
};

bool take_sandbox_field(std::size_t index, const Json& v, SandboxConfig& s) {
  switch (index) {
    case 0: return take_bool(v, s.enabled);
    case 1: return take_string(v, s.backend);
    case 2: return take_string_list(v, s.read_dirs);
    case 3: return take_string_list(v, s.write_dirs);
    case 4: return take_bool(v, s.allow_bash);
    case 5: return take_string_list(v, s.bash_allow_commands);
    case 6: return take_bool(v, s.allow_python);
    case 7: return take_bool(v, s.allow_network);
    case 8: return take_bool(v, s.allow_sub_agent);
    case 9: return take_unsigned(v, s.max_memory_mb);
    case 10: return take_unsigned(v, s.max_pids);
    case 11: return take_unsigned(v, s.timeout_secs);
    default: return false;
  }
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
  auto table = read_toml_document(text);
  if (!table.ok()) return make_error(table.error());
  return read_tavo_table(table.value());
}

std::optional<TavoConfigFile> read_config_file(const std::filesystem::path& path) {
  FileRead file = read_whole_file(path);
  if (file.missing) return std::nullopt;
  if (file.error.empty() && !is_valid_utf8(file.text)) file.error = kNotUtf8Error;
  if (!file.error.empty()) {
    std::fputs(fmt::format(fmt::runtime(kReadWarning), path.string(), file.error).c_str(), stderr);
    return std::nullopt;
  }
  auto parsed = parse_config_text(file.text);
  if (!parsed.ok()) {
    std::fputs(fmt::format(fmt::runtime(kParseWarning), path.string(), parsed.error()).c_str(),
               stderr);
    return std::nullopt;
  }
  return std::move(parsed.value());
}

std::optional<SandboxConfig> parse_sandbox_limits(std::string_view text) {
  if (!json_is_strict(text)) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed.ok()) return std::nullopt;
  const Json& value = parsed.value();
  SandboxConfig limits = default_sandbox_config();
  if (value.is_object()) {
    for (std::size_t i = 0; i < std::size(kSandboxKeys); ++i) {
      auto it = value.find(std::string(kSandboxKeys[i]));
      if (it != value.end() && !take_sandbox_field(i, *it, limits)) return std::nullopt;
    }
    return limits;
  }
  if (value.is_array()) {
    if (value.size() > std::size(kSandboxKeys)) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!take_sandbox_field(i, value[i], limits)) return std::nullopt;
    }
    return limits;
  }
  return std::nullopt;
}

void load_config(Config& config) {
  if (config.log_events) {
    if (auto flag = env_text("LOG_EVENTS")) {
      if (*flag == "false" || *flag == "no" || *flag == "0") config.log_events = false;
    }
  }

  const std::filesystem::path working_dir = working_dir_or_empty();
  const std::filesystem::path home = home_base();
  const std::optional<TavoConfigFile> files[] = {
      read_config_file(home / kConfigFileName),
      read_config_file(working_dir / kConfigFileName),
  };

  const FreeValues free = free_values(config);
  for (const auto& file : files) {
    if (file) apply_file_values(*file, free, config);
  }
  for (const auto& file : files) {
    if (file && file->sandbox) apply_sandbox_table(*file->sandbox, config.sandbox);
  }

  if (auto limits_text = env_text("TAVO_LIMITS")) {
    auto limits = parse_sandbox_limits(*limits_text);
    if (limits && limits->enabled) config.sandbox = std::move(*limits);
  }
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
