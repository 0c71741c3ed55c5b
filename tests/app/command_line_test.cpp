/*
 * Tests for parse_command_line and usage_text. Table-driven cases feed argument vectors to the
 * parser, then either check fields of the resulting Config or compare the exact error string it
 * returns. Accepted cases pin option effects and defaults, and show which options keep the last
 * value given and which collect every repeat. Rejected cases pin the wording of each error,
 * including which error wins when several arguments are bad or when help is requested. The usage
 * tests pin the help text byte for byte and check that each value option it lists is accepted by
 * the parser.
 */
#include "app/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tavo {
namespace {

using Args = std::vector<std::string>;

// One accepted argument vector and a callback that asserts on the parsed Config; each callback
// checks only the fields its case is about.
struct AcceptCase {
  Args args;
  std::function<void(const Config&)> check;
};

TEST(ParseCommandLine, OptionEffects) {
  // Positional words are joined with single spaces into the prompt, keeping spaces inside a word
  // ("the  bug") and skipping options and their values wherever they sit, so "fix -v the  bug
  // --model pro now" gives "fix the  bug now".
  const AcceptCase cases[] = {
      {{}, [](const Config& c) {
         // With no arguments every *_set flag stays false, which is how a caller can tell an
         // explicit value from a default such as max_tokens 81920.
         EXPECT_EQ(c.prompt, "");
         EXPECT_EQ(c.model, "");
         EXPECT_FALSE(c.model_set || c.max_tokens_set || c.tool_timeout_set ||
                      c.sub_agent_timeout_set || c.api_key_set || c.base_url_set ||
                      c.max_turns_set || c.max_context_set);
         EXPECT_EQ(c.max_tokens, 81920);
       }},
      {{"fix", "the", "login", "bug"}, [](const Config& c) { EXPECT_EQ(c.prompt, "fix the login bug"); }},
      {{"fix", "-v", "the  bug", "--model", "pro", "now"},
       [](const Config& c) { EXPECT_EQ(c.prompt, "fix the  bug now"); }},
      {{"-m", "PRO"}, [](const Config& c) {
         // The tier is stored exactly as typed, here in upper case, while the error cases show
         // that "gpt" and " pro" with a leading space are refused.
         EXPECT_EQ(c.model, "PRO");
         EXPECT_TRUE(c.model_set);
       }},
      {{"--model", "deepseek-v4-flash"},
       [](const Config& c) { EXPECT_EQ(c.model, "deepseek-v4-flash"); }},
      {{"--max-tokens", "2147483647"}, [](const Config& c) {
         // 2147483647 is the largest 32-bit signed value and is accepted, while 2147483648 is
         // refused in the error cases.
         EXPECT_EQ(c.max_tokens, 2147483647);
         // The flag is set even when the value equals the default, as the following 81920 case
         // shows.
         EXPECT_TRUE(c.max_tokens_set);
       }},
      {{"--max-tokens", "81920"}, [](const Config& c) { EXPECT_TRUE(c.max_tokens_set); }},
      {{"--max-tokens", "2g"}, [](const Config& c) { EXPECT_EQ(c.max_tokens, 2000000000); }},
      {{"--max-context", "128k"}, [](const Config& c) {
         // Size suffixes are decimal: 128k gives 128 × 1000 = 128000, and 2g for --max-tokens
         // gives 2000000000, which still fits where 3g would not; --max-context holds 10g, so it
         // is wider than max_tokens.
         EXPECT_EQ(c.max_context, 128000u);
         EXPECT_TRUE(c.max_context_set);
       }},
      {{"--max-context", "10g"},
       [](const Config& c) { EXPECT_EQ(c.max_context, 10000000000ull); }},
      {{"--max-turns", "-3"}, [](const Config& c) {
         // A negative turn count parses as is and marks the setting as given.
         EXPECT_EQ(c.max_turns, -3);
         EXPECT_TRUE(c.max_turns_set);
       }},
      {{"--tool-timeout", "0", "--sub-agent-timeout", "+12"}, [](const Config& c) {
         // Zero and a leading plus sign are accepted, so "+12" yields 12.
         EXPECT_EQ(c.tool_timeout, 0);
         EXPECT_EQ(c.sub_agent_timeout, 12);
         EXPECT_TRUE(c.tool_timeout_set && c.sub_agent_timeout_set);
       }},
      {{"--skill", "b", "--skill", "a", "--skill", "b"},
       [](const Config& c) { EXPECT_EQ(c.skills, (std::vector<std::string>{"b", "a", "b"})); }},
      {{"--mission", "one.md", "--mission", "two.md"},
       [](const Config& c) { EXPECT_EQ(c.mission, std::filesystem::path("two.md")); }},
      {{"--api-key", "-k", "--base-url", "http://h"}, [](const Config& c) {
         // A value option takes the next argument even when it starts with a dash, so "-k" becomes
         // the key rather than an unknown option.
         EXPECT_EQ(c.api_key, "-k");
         EXPECT_EQ(c.base_url, "http://h");
         EXPECT_TRUE(c.api_key_set && c.base_url_set);
       }},
      {{"--print"}, [](const Config& c) { EXPECT_TRUE(c.stream_json); }},
      {{"--output-format", "stream-json"}, [](const Config& c) { EXPECT_TRUE(c.stream_json); }},
      {{"--print", "--output-format", "human"},
       [](const Config& c) { EXPECT_FALSE(c.stream_json); }},
      {{"--json-rpc", "--output-format", "human"}, [](const Config& c) {
         // --json-rpc alone turns on stream_json, but a later --output-format human turns it off
         // while json_rpc stays set; likewise --print followed by human ends with stream_json
         // false, so the last format setting wins.
         EXPECT_TRUE(c.json_rpc);
         EXPECT_FALSE(c.stream_json);
       }},
      {{"--json-rpc"}, [](const Config& c) { EXPECT_TRUE(c.json_rpc && c.stream_json); }},
      {{"--session", "abc"}, [](const Config& c) { EXPECT_EQ(c.session, "abc"); }},
      {{"--session", "--continue"}, [](const Config& c) {
         // The session name is optional: a following argument that starts with a dash is parsed as
         // its own option, leaving the name empty.
         EXPECT_EQ(c.session, "");
         EXPECT_TRUE(c.continue_session);
       }},
      {{"--session"}, [](const Config& c) { EXPECT_EQ(c.session, ""); }},
      {{"--session", "", "hello"}, [](const Config& c) {
         // The empty argument is consumed as the session name rather than joining the prompt,
         // which is why the prompt is "hello" and not " hello".
         EXPECT_EQ(c.session, "");
         EXPECT_EQ(c.prompt, "hello");
       }},
      {{"--session", "a", "--session", "b"}, [](const Config& c) { EXPECT_EQ(c.session, "b"); }},
      {{"-v", "-i", "--tui", "--continue", "--list-sessions", "--list-skills"},
       [](const Config& c) {
         // The short flags -v and -i work alone; the combined "-vi" is refused in the error cases.
         EXPECT_TRUE(c.verbose && c.interactive && c.tui && c.continue_session &&
                     c.list_sessions && c.list_skills);
       }},
      {{"--verbose", "--interactive"},
       [](const Config& c) { EXPECT_TRUE(c.verbose && c.interactive); }},
      {{"--disable-bash", "--disable-python", "--disable-sub-agent", "--disable-web"},
       [](const Config& c) {
         EXPECT_TRUE(c.disable_bash && c.disable_python && c.disable_sub_agent && c.disable_web);
       }},
  };
  // Each case's args are printed as a trace so a failing check names its argument vector;
  // ASSERT_TRUE ends the whole test at the first refused vector and prints the parser's error.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse_command_line(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    c.check(parsed.value());
  }
}

// The first problem in argument order decides the message: "-h --bogus" yields the __HELP__ text
// while "--bogus -h" yields the unknown option, and a bad model or session value placed before -h
// wins over help.
TEST(ParseCommandLine, ErrorTexts) {
  // Plain parse failures carry no option name ("empty size", "invalid digit found in string"),
  // while out-of-range values name the option and the value; --max-context uses its own "Invalid
  // --max-context:" wording for every bad value, including one that overflows even its wider
  // range.
  const std::pair<Args, std::string> cases[] = {
      {{"--model"}, "missing value for --model"},
      {{"-m"}, "missing value for -m"},
      {{"--skill"}, "missing value for --skill"},
      {{"--model", "gpt"}, "unknown model tier: gpt. Use 'flash' or 'pro'"},
      {{"--model", " pro"}, "unknown model tier:  pro. Use 'flash' or 'pro'"},
      {{"--max-tokens", ""}, "empty size"},
      {{"--max-tokens", "1.5k"}, "invalid digit found in string"},
      // A value that does not fit its setting never wraps: the error names the option.
      {{"--max-tokens", "99999999999999999999"},
       "invalid value for --max-tokens: 99999999999999999999 (number too large to fit in target type)"},
      {{"--max-tokens", "3g"}, "invalid value for --max-tokens: 3g (number too large to fit in target type)"},
      {{"--max-tokens", "5g"}, "invalid value for --max-tokens: 5g (number too large to fit in target type)"},
      {{"--max-tokens", "4294967296"},
       "invalid value for --max-tokens: 4294967296 (number too large to fit in target type)"},
      {{"--max-tokens", "2147483648"},
       "invalid value for --max-tokens: 2147483648 (number too large to fit in target type)"},
      {{"--max-tokens", "18446744073709551615k"},
       "invalid value for --max-tokens: 18446744073709551615k (number too large to fit in target type)"},
      {{"--max-context", "18446744073709551615k"}, "Invalid --max-context: 18446744073709551615k"},
      {{"--max-context", "1x"}, "Invalid --max-context: 1x"},
      {{"--max-context", ""}, "Invalid --max-context: "},
      {{"--max-turns", "3.5"}, "invalid digit found in string"},
      {{"--max-turns", ""}, "cannot parse integer from empty string"},
      {{"--tool-timeout", "2147483648"},
       "invalid value for --tool-timeout: 2147483648 (number too large to fit in target type)"},
      {{"--max-turns", "4294967296"},
       "invalid value for --max-turns: 4294967296 (number too large to fit in target type)"},
      {{"--sub-agent-timeout", "-2147483649"},
       "invalid value for --sub-agent-timeout: -2147483649 (number too small to fit in target type)"},
      {{"--output-format", "json"}, "unknown output format: json"},
      {{"--output-format", "HUMAN"}, "unknown output format: HUMAN"},
      {{"--bogus"}, "unknown option: --bogus"},
      {{"-"}, "unknown option: -"},
      {{"--model=pro"}, "unknown option: --model=pro"},
      {{"-vi"}, "unknown option: -vi"},
      {{"--HELP"}, "unknown option: --HELP"},
      {{"--bogus", "-h"}, "unknown option: --bogus"},
      {{"--model", "gpt", "--bogus"}, "unknown model tier: gpt. Use 'flash' or 'pro'"},
      {{"-h", "--bogus"}, "__HELP__"},
      {{"--help"}, "__HELP__"},
      {{"--session", "..", "-h"}, "invalid session name: .."},
      {{"--session", "."}, "invalid session name: ."},
      {{"--session", "a/b"}, "invalid session name: a/b"},
      {{"--session", "bad\xFFname"}, "invalid session name: bad\xEF\xBF\xBDname"},
      {{"--session", "-"}, "unknown option: -"},
      // A value option swallows what follows, even -h.
      {{"--api-key", "-h", "--bogus"}, "unknown option: --bogus"},
  };
  // Each refusal must match the full error text exactly, so any change to the parser's wording
  // needs this table updated.
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto parsed = parse_command_line(args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), error);
  }
}

// Compares the whole help text, so adding, renaming or realigning any option or environment line
// changes this expected string.
TEST(UsageText, ExactLines) {
  const std::string expected =
      "Usage: tavo [options] [prompt]\n"
      "\n"
      "Options:\n"
      "  -m, --model MODEL       Model tier: flash | pro (default: flash)\n"
      "  --max-tokens N          Max output tokens (default: 81920)\n"
      "  --tool-timeout N        Tool execution timeout in seconds (default: 600)\n"
      "  --sub-agent-timeout N   Sub-agent execution timeout in seconds (default: 300)\n"
      "  --skill NAME            Load skill from .claude/skills/NAME/SKILL.md\n"
      "  --mission PATH          Load custom system prompt from MISSION.md file\n"
      "  --max-turns N           Max agent turns (default: 40)\n"
      "  --max-context N         Max stored context tokens (default: 1M)\n"
      "  --api-key KEY           API key (default from env)\n"
      "  --base-url URL          Override API base URL (default: api.deepseek.com)\n"
      "  --output-format FMT     Output format: human | stream-json\n"
      "  --print                 Alias for --output-format stream-json\n"
      "  --session [NAME]        Use named session\n"
      "  --continue              Continue most recent session\n"
      "  --list-sessions         List saved sessions\n"
      "  --list-skills           List built-in skills\n"
      "  -v, --verbose           Verbose mode\n"
      "  -i, --interactive       Interactive mode (REPL)\n"
      "  --tui                   TUI mode (alternate screen with status bar)\n"
      "  --json-rpc              JSON-RPC mode (read request from stdin, emit events to stdout)\n"
      "  --disable-bash          Disable Bash tool\n"
      "  --disable-python        Disable Python tool\n"
      "  --disable-sub-agent     Disable SubAgent tool\n"
      "  --disable-web           Disable WebSearch/WebFetch tools\n"
      "  -h, --help              Show this help\n"
      "\n"
      "Environment:\n"
      "  DEEPSEEK_API_KEY        DeepSeek API key\n"
      "  DEEPSEEK_BASE_URL       DeepSeek base URL (default: https://api.deepseek.com)\n"
      "  LOG_EVENTS              Enable event logging (default: true, 0/false/no disables)\n"
      "  TAVO_SIGNAL_MODE      Signal system mode: off | full (default: full)\n";
  EXPECT_EQ(usage_text(), expected);
}

// Only options that take a value are listed, each paired with a value the parser accepts; flag
// options are not checked by this loop.
TEST(UsageText, EveryListedOptionParses) {
  // Each option named in the usage text is one the reader accepts.
  const Args with_value[] = {{"-m", "pro"},         {"--model", "flash"},
                             {"--max-tokens", "1"}, {"--tool-timeout", "1"},
                             {"--sub-agent-timeout", "1"}, {"--skill", "x"},
                             {"--mission", "m"},    {"--max-turns", "1"},
                             {"--max-context", "1"}, {"--api-key", "k"},
                             {"--base-url", "u"},   {"--output-format", "human"}};
  for (const auto& args : with_value) {
    SCOPED_TRACE(args[0]);
    // HasSubstr only shows that the name appears somewhere in the text, not that it has its own
    // usage line.
    EXPECT_THAT(usage_text(), ::testing::HasSubstr(args[0]));
    EXPECT_TRUE(parse_command_line(args).ok());
  }
}

}  // namespace
}  // namespace tavo
