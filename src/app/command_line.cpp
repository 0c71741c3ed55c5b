/*
 * Turns the argument list into a Config and builds the help text. parse_command_line walks the
 * arguments once, left to right. -h/--help and --session are handled inline. Every other option is
 * looked up in the kOptions table, and its apply function writes the matching Config field, plus
 * its *_set flag where one exists. Any argument not starting with '-' is added to the prompt. The
 * first failing step returns its error, so later arguments are never looked at. usage_text does no
 * parsing and only formats text.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "config/integer_text.h"
#include "config/session_name.h"
#include "session/model_tier.h"

namespace tavo {

namespace {

// These formats go through fmt::runtime because they are string_view constants rather than
// format-string literals.
constexpr std::string_view kUnknownOptionError = "unknown option: {}";
constexpr std::string_view kUnknownOutputFormatError = "unknown output format: {}";
constexpr std::string_view kInvalidMaxContextError = "Invalid --max-context: {}";
constexpr std::string_view kValueDoesNotFitError = "invalid value for {}: {} ({})";
constexpr std::string_view kSessionOption = "--session";

using Apply = Result<void> (*)(Config&, const std::string& value);

// One row of the option table: the spellings that select it, whether the next argument is consumed
// as its value, and the function that stores it. Options with takes_value false are applied with
// an empty value string.
struct OptionSpec {
  std::string_view short_name;  // empty when the option has only a long spelling
  std::string_view long_name;
  bool takes_value;
  Apply apply;
};

// Shared by the three plain integer options. A parse error is passed up with its text unchanged,
// so parse_command_line can recognise the too-large and too-small texts and add the option name.
// out and set_flag are written only on success.
Result<void> read_i32(const std::string& value, std::int32_t& out, bool& set_flag) {
  auto n = parse_i32_text(value);
  if (!n.ok()) return make_error(n.error());
  out = n.value();
  set_flag = true;
  return {};
}

// The options other than --session (whose value is optional) and -h/--help.
constexpr OptionSpec kOptions[] = {
    {"-m", "--model", true,
     [](Config& c, const std::string& v) -> Result<void> {
       // The tier is parsed only to reject unknown names; the parsed tier itself is discarded.
       auto tier = parse_model_tier(v);
       if (!tier.ok()) return make_error(tier.error());
       c.model = v;  // stored as written; the tier is derived again where needed
       c.model_set = true;
       return {};
     }},
    {"", "--max-tokens", true,
     [](Config& c, const std::string& v) -> Result<void> {
       auto count = parse_count(v);
       if (!count.ok()) return make_error(count.error());
       // Never wrapped into the 32-bit setting: a count above its range is refused.
       if (count.value() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
         // For example 3000000000 is above 2147483647 and is refused. Returning the shared
         // too-large text lets parse_command_line report it as "invalid value for --max-tokens:
         // 3000000000" followed by that text.
         return make_error(std::string(kIntTooLargeError));
       }
       c.max_tokens = static_cast<std::int32_t>(count.value());
       c.max_tokens_set = true;
       return {};
     }},
    {"", "--max-context", true,
     [](Config& c, const std::string& v) -> Result<void> {
       auto count = parse_count(v);
       // The parser's own error is replaced by a message that quotes the value as given. Unlike
       // --max-tokens, there is no 32-bit limit here; the count is stored as parsed.
       if (!count.ok()) return make_error(fmt::format(fmt::runtime(kInvalidMaxContextError), v));
       c.max_context = count.value();
       c.max_context_set = true;
       return {};
     }},
    {"", "--tool-timeout", true,
     [](Config& c, const std::string& v) { return read_i32(v, c.tool_timeout, c.tool_timeout_set); }},
    {"", "--sub-agent-timeout", true,
     [](Config& c, const std::string& v) {
       return read_i32(v, c.sub_agent_timeout, c.sub_agent_timeout_set);
     }},
    {"", "--max-turns", true,
     [](Config& c, const std::string& v) { return read_i32(v, c.max_turns, c.max_turns_set); }},
    {"", "--skill", true,
     [](Config& c, const std::string& v) -> Result<void> {
       // Repeatable: each --skill adds one name, in command-line order, with duplicates kept.
       c.skills.push_back(v);
       return {};
     }},
    {"", "--mission", true,
     [](Config& c, const std::string& v) -> Result<void> {
       // Only the path is stored; the file is not read or checked here.
       c.mission = std::filesystem::path(v);
       return {};
     }},
    {"", "--api-key", true,
     [](Config& c, const std::string& v) -> Result<void> {
       c.api_key = v;
       c.api_key_set = true;
       return {};
     }},
    {"", "--base-url", true,
     [](Config& c, const std::string& v) -> Result<void> {
       c.base_url = v;
       c.base_url_set = true;
       return {};
     }},
    {"", "--output-format", true,
     [](Config& c, const std::string& v) -> Result<void> {
       // Exact, case-sensitive match, so "JSON" or "Human" is refused with the unknown-format
       // error.
       if (v == "stream-json") {
         c.stream_json = true;
       } else if (v == "human") {
         c.stream_json = false;
       } else {
         return make_error(fmt::format(fmt::runtime(kUnknownOutputFormatError), v));
       }
       return {};
     }},
    {"", "--print", false,
     [](Config& c, const std::string&) -> Result<void> {
       // Same effect as --output-format stream-json. Whichever of --print and --output-format
       // comes later decides stream_json.
       c.stream_json = true;
       return {};
     }},
    {"", "--continue", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.continue_session = true;
       return {};
     }},
    {"", "--list-sessions", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.list_sessions = true;
       return {};
     }},
    {"", "--list-skills", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.list_skills = true;
       return {};
     }},
    {"-v", "--verbose", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.verbose = true;
       return {};
     }},
    {"-i", "--interactive", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.interactive = true;
       return {};
     }},
    {"", "--tui", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.tui = true;
       return {};
     }},
    {"", "--json-rpc", false,
     [](Config& c, const std::string&) -> Result<void> {
       // JSON-RPC mode also forces stream-json output, but a later --output-format human turns
       // stream_json back off.
       c.json_rpc = true;
       c.stream_json = true;
       return {};
     }},
    {"", "--disable-bash", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.disable_bash = true;
       return {};
     }},
    {"", "--disable-python", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.disable_python = true;
       return {};
     }},
    {"", "--disable-sub-agent", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.disable_sub_agent = true;
       return {};
     }},
    {"", "--disable-web", false,
     [](Config& c, const std::string&) -> Result<void> {
       c.disable_web = true;
       return {};
     }},
};

// Linear search over the table by exact spelling. The empty-short-name check keeps an empty
// argument from matching the first option that has no short spelling (--max-tokens).
const OptionSpec* find_option(std::string_view argument) {
  for (const auto& spec : kOptions) {
    if (argument == spec.long_name || (!spec.short_name.empty() && argument == spec.short_name)) {
      return &spec;
    }
  }
  return nullptr;
}

// "https://api.example.com:443/v1" -> "api.example.com".
std::string_view host_of(std::string_view url) {
  // Without "://" the text is taken from its start, so "localhost:8080/x" gives "localhost". With
  // no ':' or '/' after the host, the rest is returned whole.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of(":/"));
}

}  // namespace

Result<Config> parse_command_line(const std::vector<std::string>& arguments) {
  Config config = default_config();
  std::size_t i = 0;
  bool any_positional = false;
  while (i < arguments.size()) {
    const std::string& argument = arguments[i];
    // Help wins only if it is reached: "--bogus -h" fails with the unknown-option error instead.
    if (argument == "-h" || argument == "--help") return make_error(std::string(kHelpRequested));

    if (argument == kSessionOption) {
      // The name is optional: a following argument that starts with '-' is the next option.
      if (i + 1 < arguments.size() && !arguments[i + 1].starts_with('-')) {
        // Any following argument not starting with '-' is taken as the name. So "--session work
        // fix it" selects session "work" and leaves the prompt "fix it". The name is validated
        // before it is stored.
        const std::string& name = arguments[i + 1];
        if (auto checked = check_session_name(name); !checked.ok()) {
          return make_error(checked.error());
        }
        config.session = name;
        i += 2;
      } else {
        // A bare --session leaves config.session as default_config() set it.
        i += 1;
      }
      continue;
    }

    if (const OptionSpec* spec = find_option(argument)) {
      std::string value;
      if (spec->takes_value) {
        // The value comes from option_value, and its error, if any, is returned as is.
        auto next = option_value(arguments, i);
        if (!next.ok()) return make_error(next.error());
        value = std::move(next.value());
      }
      if (auto applied = spec->apply(config, value); !applied.ok()) {
        // A number that does not fit its setting: say which option and value.
        if (applied.error() == kIntTooLargeError || applied.error() == kIntTooSmallError) {
          return make_error(fmt::format(fmt::runtime(kValueDoesNotFitError), argument, value, applied.error()));
        }
        return make_error(applied.error());
      }
      // Step over the option, plus the one argument taken as its value when takes_value is set.
      i += spec->takes_value ? 2 : 1;
      continue;
    }

    // Reached only when the table has no match, so any unlisted "-x" or "--x" is an error rather
    // than prompt text; a lone "-" is refused the same way.
    if (argument.starts_with('-')) {
      return make_error(fmt::format(fmt::runtime(kUnknownOptionError), argument));
    }
    // The prompt is every positional argument, in order, joined by single spaces.
    if (any_positional) config.prompt += ' ';
    // Options and prompt words may be mixed: "fix -v the bug" sets verbose and gives the prompt
    // "fix the bug".
    config.prompt += argument;
    any_positional = true;
    i += 1;
  }
  return config;
}

// The defaults shown are written into the strings, not read from default_config(). The base URL
// line shows just the host of kDefaultBaseUrl, while the environment section shows the whole URL.
std::string usage_text() {
  std::string text;
  text += "Usage: tavo [options] [prompt]\n";
  text += "\n";
  text += "Options:\n";
  text += "  -m, --model MODEL       Model tier: flash | pro (default: flash)\n";
  text += "  --max-tokens N          Max output tokens (default: 81920)\n";
  text += "  --tool-timeout N        Tool execution timeout in seconds (default: 600)\n";
  text += "  --sub-agent-timeout N   Sub-agent execution timeout in seconds (default: 300)\n";
  text += "  --skill NAME            Load skill from .claude/skills/NAME/SKILL.md\n";
  text += "  --mission PATH          Load custom system prompt from MISSION.md file\n";
  text += "  --max-turns N           Max agent turns (default: 40)\n";
  text += "  --max-context N         Max stored context tokens (default: 1M)\n";
  text += "  --api-key KEY           API key (default from env)\n";
  text += fmt::format("  --base-url URL          Override API base URL (default: {})\n",
                      host_of(kDefaultBaseUrl));
  text += "  --output-format FMT     Output format: human | stream-json\n";
  text += "  --print                 Alias for --output-format stream-json\n";
  text += "  --session [NAME]        Use named session\n";
  text += "  --continue              Continue most recent session\n";
  text += "  --list-sessions         List saved sessions\n";
  text += "  --list-skills           List built-in skills\n";
  text += "  -v, --verbose           Verbose mode\n";
  text += "  -i, --interactive       Interactive mode (REPL)\n";
  text += "  --tui                   TUI mode (alternate screen with status bar)\n";
  text += "  --json-rpc              JSON-RPC mode (read request from stdin, emit events to stdout)\n";
  text += "  --disable-bash          Disable Bash tool\n";
  text += "  --disable-python        Disable Python tool\n";
  text += "  --disable-sub-agent     Disable SubAgent tool\n";
  text += "  --disable-web           Disable WebSearch/WebFetch tools\n";
  text += "  -h, --help              Show this help\n";
  text += "\n";
  text += "Environment:\n";
  text += "  DEEPSEEK_API_KEY        DeepSeek API key\n";
  text += fmt::format("  DEEPSEEK_BASE_URL       DeepSeek base URL (default: {})\n", kDefaultBaseUrl);
  text += "  LOG_EVENTS              Enable event logging (default: true, 0/false/no disables)\n";
  text += "  TAVO_SIGNAL_MODE      Signal system mode: off | full (default: full)\n";
  return text;
}

}  // namespace tavo
