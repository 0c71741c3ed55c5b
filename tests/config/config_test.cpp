/*
 * Tests the configuration layer: count and integer parsing, option and session-name checks, the
 * defaults, and load_config. load_config layers the global .tavorc in the home base, the project
 * .tavorc in the working directory, environment variables, and fields the caller has already
 * marked as set. The ConfigLayers fixture points TAVO_HOME at a scratch home, changes into a
 * scratch working directory and unsets the variables the loader reads, so each case sees only what
 * it writes. Standard error is captured around each load so that warnings can be matched exactly.
 * Later sections cover the file reader, the TOML text parser, TAVO_LIMITS and apply_env_overrides.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "config/integer_text.h"
#include "config/session_name.h"
#include "test_env.h"

namespace tavo {
namespace {

using test_env::CwdGuard;
using test_env::EnvGuard;
using test_env::ScratchDir;
using test_env::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- counts and integers -----------------------------------------------------

struct CountCase {
  // The text given to parse_count, then the value it must yield or, when value is empty, the exact
  // error.
  std::string text;
  std::optional<std::uint64_t> value;
  std::string error;
};

// parse_count reads an unsigned decimal with at most one leading plus and an optional suffix
// letter (k, K, m, M and g here) that scales by 1000, 1000000 or 1000000000. Empty text has its
// own message; a suffix alone leaves an empty number. Overflow is checked on the scaled product as
// well as on the digits: 18446744073709551k gives 18446744073709551000, still below the 64-bit
// maximum, while 18446744073709552k would exceed it.
TEST(ParseCount, SuffixesSignsAndErrors) {
  const CountCase cases[] = {
      {"128k", 128000, ""},
      {"128K", 128000, ""},
      {"1M", 1000000, ""},
      {"2g", 2000000000, ""},
      {"+5", 5, ""},
      {"0", 0, ""},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {"", std::nullopt, "empty size"},
      {"k", std::nullopt, "cannot parse integer from empty string"},
      {"5kk", std::nullopt, "invalid digit found in string"},
      {"1.5k", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"+k", std::nullopt, "invalid digit found in string"},
      {" 5", std::nullopt, "invalid digit found in string"},
      {"5 ", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"++5", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999m", std::nullopt, "number too large to fit in target type"},
      // The product must fit as well: it never wraps.
      {"18446744073709551k", 18446744073709551000ull, ""},
      {"18446744073709552k", std::nullopt, "number too large to fit in target type"},
      {"18446744073709551615k", std::nullopt, "number too large to fit in target type"},
      {"18446744074g", std::nullopt, "number too large to fit in target type"},
      {"18446744073m", 18446744073000000ull, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_count(c.text);
    if (c.value) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// parse_i32_text takes one optional sign and the full int32 range, with separate too-large and
// too-small messages past either end. A second sign, a point or an exponent is an invalid digit.
// Unlike parse_count, empty text gets the integer parser's own message.
TEST(ParseI32Text, RangeAndSignTexts) {
  const struct {
    std::string text;
    std::optional<std::int32_t> value;
    std::string error;
  } cases[] = {
      {"-3", -3, ""},
      {"+7", 7, ""},
      {"0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), ""},
      {"2147483648", std::nullopt, "number too large to fit in target type"},
      {"-2147483649", std::nullopt, "number too small to fit in target type"},
      {"3.5", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"--1", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_i32_text(c.text);
    if (c.value) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// option_value returns the argument after the given index without inspecting it, so a value that
// starts with a dash is still taken. Asking for the value of the last argument fails and names
// that option.
TEST(OptionValue, TakesTheNextArgumentWhateverItLooksLike) {
  const std::vector<std::string> args = {"--model", "-x", "--api-key"};
  auto value = option_value(args, 0);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "-x");
  auto missing = option_value(args, 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing value for --api-key");
}

// A name is accepted when it stays one path component. Spaces, leading dots other than exactly .
// or .., non-ASCII letters and even the empty name pass. Any slash, and the names . and .., are
// refused, with the name in the message.
TEST(SessionName, RefusesNamesThatLeaveTheProjectDirectory) {
  const std::pair<std::string, bool> cases[] = {
      {"abc", true},
      {"20240101-120000-abcd", true},
      {"my session", true},
      {"..a", true},
      {".hidden", true},
      {"", true},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},
      {"../x", false},
      {"caf\xC3\xA9", true},
      {"\xC2\xA0nbsp", true},  // U+00A0 follows the C1 range and is printable
      {"x\x7E", true},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    auto result = check_session_name(name);
    EXPECT_EQ(result.ok(), ok);
    if (!ok) {
      EXPECT_EQ(result.error(), "invalid session name: " + name);
    }
  }
  // A name that is not UTF-8 is refused too; the message shows it made valid.
  const std::pair<std::string, std::string> invalid[] = {
      {"bad\xFFname", "invalid session name: bad\xEF\xBF\xBDname"},
      {"a\xE2\x82", "invalid session name: a\xEF\xBF\xBD"},
      {"\xC0\xAF", "invalid session name: \xEF\xBF\xBD\xEF\xBF\xBD"},
      // Control characters (C0, DEL, C1) are refused and shown as escapes, so the
      // message stays on one line and never drives the terminal.
      {std::string("a\0b", 3), "invalid session name: a\\u0000b"},
      {"x\ny", "invalid session name: x\\ny"},
      {"tab\there", "invalid session name: tab\\there"},
      {"cr\r", "invalid session name: cr\\r"},
      {"\x1b[31mred", "invalid session name: \\u001b[31mred"},
      {"bell\x07", "invalid session name: bell\\u0007"},
      {"del\x7F", "invalid session name: del\\u007f"},
      {"c1\xC2\x80", "invalid session name: c1\\u0080"},
      {"csi\xC2\x9B" "2J", "invalid session name: csi\\u009b2J"},
      {"bad\xFF\n", "invalid session name: bad\xEF\xBF\xBD\\n"},
  };
  for (const auto& [name, error] : invalid) {
    SCOPED_TRACE(name);
    auto result = check_session_name(name);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
  }
}

// Every negative max_turns, INT32_MIN included, clamps to 0 instead of wrapping to a huge unsigned
// count.
TEST(TurnLimit, NegativeMaxTurnsSendsNothing) {
  EXPECT_EQ(turn_limit(-3), 0u);
  EXPECT_EQ(turn_limit(std::numeric_limits<std::int32_t>::min()), 0u);
  EXPECT_EQ(turn_limit(0), 0u);
  EXPECT_EQ(turn_limit(40), 40u);
}

// Pins every default. Later expectations such as 81920, 1000000, 64, 100000 and 1048576 rely on
// these values.
TEST(DefaultConfig, HoldsTheDocumentedDefaults) {
  const Config c = default_config();
  EXPECT_EQ(c.model, "");
  EXPECT_EQ(c.max_tokens, 81920);
  EXPECT_EQ(c.tool_timeout, 600);
  EXPECT_EQ(c.sub_agent_timeout, 300);
  EXPECT_EQ(c.max_turns, 40);
  EXPECT_EQ(c.max_context, 1000000u);
  EXPECT_EQ(c.tool_result_max_bytes, 100000u);
  EXPECT_EQ(c.file_write_max_bytes, 1048576u);
  EXPECT_EQ(c.context_compact_pct, 85);
  EXPECT_TRUE(c.log_events);
  EXPECT_FALSE(c.stream_json);
  const SandboxConfig s = c.sandbox;
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.backend, "auto");
  EXPECT_TRUE(s.allow_bash && s.allow_python && s.allow_network && s.allow_sub_agent);
  EXPECT_EQ(s.max_memory_mb, 1024u);
  EXPECT_EQ(s.max_pids, 64u);
  EXPECT_EQ(s.timeout_secs, 600u);
}

// ---- layering ----------------------------------------------------------------

// A home base and a working directory under a scratch directory, with every
// variable the configuration reads cleared.
class ConfigLayers : public ::testing::Test {
 protected:
  // Creates home and work, points TAVO_HOME at home and makes work the current directory. It then
  // unsets each listed variable so that no value from the outer environment reaches a case.
  ConfigLayers() : home_(scratch_.path() / "home"), work_(scratch_.path() / "work") {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    cwd_.emplace(work_);
    env_.set("TAVO_HOME", home_.string());
    for (const char* name : {"LOG_EVENTS", "TAVO_LIMITS", "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL",
                             "TOOL_RESULT_MAX_BYTES", "FILE_WRITE_MAX_BYTES"}) {
      env_.unset(name);
    }
  }

  // Writes .tavorc in the home base; project_file writes the one in the working directory.
  void global_file(const std::string& text) { write_text(home_ / ".tavorc", text); }
  void project_file(const std::string& text) { write_text(work_ / ".tavorc", text); }

  // Declared first so it is constructed before home_ and work_, whose initializers read its path.
  ScratchDir scratch_;
  std::filesystem::path home_;
  std::filesystem::path work_;
  EnvGuard env_;
  // Held in an optional so the directory change is made in the constructor body, after work_ has
  // been created.
  std::optional<CwdGuard> cwd_;
};

struct LayerCase {
  std::string name;
  std::string global_file;   // empty = no file
  std::string project_file;  // empty = no file
  // Variables set only for this case, on top of the cleared fixture environment.
  std::map<std::string, std::string> env;
  // Does what the command line would: edits fields and sets their _set flags before load_config
  // runs.
  std::function<void(Config&)> command_line;
  std::function<void(const Config&)> check;
};

// A field flagged as set is left alone even when it holds the default, as max_tokens staying 81920
// shows. The project file applies after the global file. A file value beats the environment for
// api_key and log_events. LOG_EVENTS turns logging off for 0 and no but not for False.
TEST_F(ConfigLayers, PrecedenceTable) {
  const auto none = [](Config&) {};
  // Unknown keys are skipped without a warning. The model line after [extra] belongs to that
  // table, so model stays empty. Sandbox tables merge key by key: the global read_dirs survives
  // while the project's max_pids 20 replaces 10.
  const LayerCase cases[] = {
      {"project file beats global file", "model = \"pro\"\n", "model = \"flash\"\n", {}, none,
       [](const Config& c) { EXPECT_EQ(c.model, "flash"); }},
      {"global file alone applies", "model = \"pro\"\nmax_turns = 7\n", "", {}, none,
       [](const Config& c) {
         EXPECT_EQ(c.model, "pro");
         EXPECT_EQ(c.max_turns, 7);
       }},
      {"command line beats files", "model = \"pro\"\napi_key = \"file-key\"\n", "model = \"pro\"\n",
       {}, [](Config& c) {
         c.model = "flash";
         c.model_set = true;
         c.api_key = "cli-key";
         c.api_key_set = true;
       },
       [](const Config& c) {
         EXPECT_EQ(c.model, "flash");
         EXPECT_EQ(c.api_key, "cli-key");
       }},
      {"set flag blocks the file even at the default value", "", "max_tokens = 5\n", {},
       [](Config& c) { c.max_tokens_set = true; },
       [](const Config& c) { EXPECT_EQ(c.max_tokens, 81920); }},
      {"numbers from the file", "",
       "max_tokens = 5\ntool_timeout = -1\nsub_agent_timeout = 9\nmax_turns = -2\n", {}, none,
       [](const Config& c) {
         EXPECT_EQ(c.max_tokens, 5);
         EXPECT_EQ(c.tool_timeout, -1);
         EXPECT_EQ(c.sub_agent_timeout, 9);
         EXPECT_EQ(c.max_turns, -2);
       }},
      {"max_context text from the file", "max_context = \"2M\"\n", "", {}, none,
       [](const Config& c) { EXPECT_EQ(c.max_context, 2000000u); }},
      {"bad max_context text is ignored", "", "max_context = \"lots\"\nmodel = \"pro\"\n", {}, none,
       [](const Config& c) {
         // A max_context text that is no count at all is dropped on its own; model from the same
         // file still applies.
         EXPECT_EQ(c.max_context, 1000000u);
         EXPECT_EQ(c.model, "pro");
       }},
      {"max_context from the command line wins", "", "max_context = \"2M\"\n", {},
       [](Config& c) {
         c.max_context = 5;
         c.max_context_set = true;
       },
       [](const Config& c) { EXPECT_EQ(c.max_context, 5u); }},
      {"context_compact_pct always applies, project last", "context_compact_pct = 50\n",
       "context_compact_pct = 60\n", {}, none,
       [](const Config& c) { EXPECT_EQ(c.context_compact_pct, 60); }},
      {"LOG_EVENTS 0 turns the log off", "", "", {{"LOG_EVENTS", "0"}}, none,
       [](const Config& c) { EXPECT_FALSE(c.log_events); }},
      {"LOG_EVENTS no turns the log off", "", "", {{"LOG_EVENTS", "no"}}, none,
       [](const Config& c) { EXPECT_FALSE(c.log_events); }},
      {"LOG_EVENTS match is case-sensitive", "", "", {{"LOG_EVENTS", "False"}}, none,
       [](const Config& c) { EXPECT_TRUE(c.log_events); }},
      {"file log_events beats LOG_EVENTS", "", "log_events = true\n", {{"LOG_EVENTS", "0"}}, none,
       [](const Config& c) { EXPECT_TRUE(c.log_events); }},
      {"file log_events false", "log_events = false\n", "", {}, none,
       [](const Config& c) { EXPECT_FALSE(c.log_events); }},
      {"file key beats environment key", "api_key = \"file-key\"\n", "",
       {{"DEEPSEEK_API_KEY", "env-key"}}, none,
       [](const Config& c) { EXPECT_EQ(c.api_key, "file-key"); }},
      {"unknown keys are ignored", "", "colour = \"blue\"\n[extra]\nx = 1\nmodel = \"pro\"\n", {},
       none, [](const Config& c) { EXPECT_EQ(c.model, ""); }},
      {"sandbox tables merge key by key, project last",
       "[sandbox]\nread_dirs = [\"/a\"]\nmax_pids = 10\n",
       "[sandbox]\nenabled = true\nmax_pids = 20\n", {}, none,
       [](const Config& c) {
         EXPECT_TRUE(c.sandbox.enabled);
         EXPECT_EQ(c.sandbox.read_dirs, std::vector<std::string>{"/a"});
         EXPECT_EQ(c.sandbox.max_pids, 20u);
         EXPECT_EQ(c.sandbox.backend, "auto");
       }},
      {"TAVO_LIMITS enabling replaces the sandbox whole", "[sandbox]\nread_dirs = [\"/a\"]\n", "",
       {{"TAVO_LIMITS", "{\"enabled\": true}"}}, none,
       [](const Config& c) {
         // TAVO_LIMITS that enables the sandbox gives defaults plus its own keys, so the global
         // read_dirs is gone.
         SandboxConfig expected = default_sandbox_config();
         expected.enabled = true;
         EXPECT_EQ(c.sandbox, expected);
       }},
      {"TAVO_LIMITS not enabling changes nothing", "[sandbox]\nread_dirs = [\"/a\"]\n", "",
       {{"TAVO_LIMITS", "{\"enabled\": false, \"max_pids\": 5}"}}, none,
       [](const Config& c) {
         // With enabled false, TAVO_LIMITS leaves the file's table as it is; max_pids keeps the
         // default 64 and not the 5 given.
         EXPECT_EQ(c.sandbox.read_dirs, std::vector<std::string>{"/a"});
         EXPECT_EQ(c.sandbox.max_pids, 64u);
       }},
      {"TAVO_LIMITS as an array", "", "", {{"TAVO_LIMITS", "[true, \"bwrap\"]"}}, none,
       [](const Config& c) {
         // The array form is positional: the first value is enabled and the second is backend.
         EXPECT_TRUE(c.sandbox.enabled);
         EXPECT_EQ(c.sandbox.backend, "bwrap");
       }},
  };
  // Both files are removed first so that nothing carries over from the previous row; the variables
  // are set through a guard local to the iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".tavorc");
    std::filesystem::remove(work_ / ".tavorc");
    if (!c.global_file.empty()) global_file(c.global_file);
    if (!c.project_file.empty()) project_file(c.project_file);
    EnvGuard case_env;
    for (const auto& [name, value] : c.env) case_env.set(name, value);

    Config config = default_config();
    c.command_line(config);
    ::testing::internal::CaptureStderr();
    const auto loaded = load_config(config);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // No row may warn, so a value that changes quietly through a warned path would show up here.
    EXPECT_EQ(warnings, "");
    c.check(config);
  }
}

TEST_F(ConfigLayers, ValuesAreFreeOnlyAsTheyWereBeforeEitherFile) {
  // The global file fills max_turns; the project file may still replace it, because
  // the choice of free values is made once before the files are applied.
  global_file("max_turns = 7\n");
  project_file("max_turns = 9\n");
  Config config = default_config();
  ASSERT_TRUE(load_config(config).ok());
  EXPECT_EQ(config.max_turns, 9);
}

// 3000000000 is outside the int32 range of max_tokens, so the whole file is rejected. model from
// the same file is dropped too, and load_config still succeeds.
TEST_F(ConfigLayers, UnparsableFileIsIgnoredWholeWithAWarning) {
  project_file("model = \"pro\"\nmax_tokens = 3000000000\n");
  Config config = default_config();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load_config(config).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[tavo] Warning: failed to parse config file " +
                             (work_ / ".tavorc").string() + ": "));
  EXPECT_EQ(config.model, "");
  EXPECT_EQ(config.max_tokens, 81920);
}

TEST_F(ConfigLayers, CountThatDoesNotFitIsWarnedNamingTheKey) {
  // A text that is no count at all stays a silent no-op; one whose value does not fit
  // in 64 bits is a bad value like an integer out of range.
  for (const std::string text : {"18446744073709551616", "18446744073709552k", "99999999999g"}) {
    // Each text overflows 64 bits, either in its digits or once scaled, for example 99999999999g.
    // The warning names max_context and quotes parse_count's overflow message, and the whole file
    // is dropped, model included.
    SCOPED_TRACE(text);
    project_file("model = \"pro\"\nmax_context = \"" + text + "\"\n");
    Config config = default_config();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_config(config).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[tavo] Warning: failed to parse config file " + (work_ / ".tavorc").string() +
                       ": `max_context` is out of range (number too large to fit in target type)\n");
    EXPECT_EQ(config.model, "");
    EXPECT_EQ(config.max_context, 1000000u);
  }
}

TEST_F(ConfigLayers, BothFilesInTheSameDirectoryAreBothRead) {
  // Started in the home base itself: the one file counts as global and project file.
  CwdGuard in_home(home_);
  global_file("max_turns = 3\n");
  Config config = default_config();
  ASSERT_TRUE(load_config(config).ok());
  EXPECT_EQ(config.max_turns, 3);
}

// A sandbox that may have been asked for is never skipped: the run stops instead.
TEST_F(ConfigLayers, UnreadableSandboxSettingsStopTheRun) {
  // Each row must make load_config fail rather than warn. That happens for TAVO_LIMITS that cannot
  // be read, even when it switches the sandbox off, and for a file holding a sandbox table or a
  // dotted sandbox key that fails for any reason, even a fault in another key. Unknown keys under
  // sandbox or in TAVO_LIMITS are errors here, unlike unknown top-level keys. Control characters
  // in a key are shown escaped.
  const struct {
    std::string name;
    std::string global_text;   // empty = no file
    std::string project_text;  // empty = no file
    std::string limits;        // empty = unset
    std::string error;         // "{g}" / "{p}" stand for the file paths
  } cases[] = {
      {"TAVO_LIMITS with a trailing comma", "", "", "{\"enabled\":true,\"backend\":\"bwrap\",}",
       "TAVO_LIMITS cannot be read: syntax error while parsing object key - unexpected '}'; expected string "
       "literal at line 1, column 35"},
      {"TAVO_LIMITS switched off but malformed", "", "", "{\"enabled\":false,\"max_pids\":\"5\"}",
       "TAVO_LIMITS cannot be read: `max_pids` must be an integer, found a string"},
      {"wrong type in the sandbox table", "", "[sandbox]\nenabled = \"yes\"\n", "",
       "config file {p} holds sandbox settings but cannot be read: `sandbox.enabled` must be a boolean, found a "
       "string"},
      {"other key wrong beside a sandbox table", "model = 5\n[sandbox]\nenabled = true\n", "", "",
       "config file {g} holds sandbox settings but cannot be read: `model` must be a string, found an integer"},
      {"sandbox not a table", "sandbox = true\n", "", "",
       "config file {g} holds sandbox settings but cannot be read: `sandbox` must be a table, found a boolean"},
      {"syntax error with a sandbox table", "", "[ sandbox ]\nenabled = true\nmodel = \n", "", "{p}"},
      {"syntax error with a dotted sandbox key", "", "\"sandbox\".enabled = true\n=\n", "", "{p}"},
      {"not UTF-8 with a sandbox table", "[sandbox]\nbackend = \"\xff\"\n", "", "",
       "config file {g} holds sandbox settings but cannot be read: stream did not contain valid UTF-8"},
      // A misspelt key would otherwise leave the sandbox silently off.
      {"TAVO_LIMITS key with a capital", "", "", "{\"Enabled\":true,\"backend\":\"bwrap\"}",
       "TAVO_LIMITS cannot be read: unknown key `Enabled`"},
      {"TAVO_LIMITS key misspelt", "", "", "{\"enable\":true}", "TAVO_LIMITS cannot be read: unknown key `enable`"},
      {"TAVO_LIMITS unknown key beside a switched-off sandbox", "", "", "{\"enabled\":false,\"max_pid\":5}",
       "TAVO_LIMITS cannot be read: unknown key `max_pid`"},
      {"global sandbox key with a capital", "[sandbox]\nEnabled = true\n", "", "",
       "config file {g} holds sandbox settings but cannot be read: unknown key `sandbox.Enabled`"},
      {"project sandbox key misspelt beside good ones", "", "[sandbox]\nenabled = true\nallow_netwrok = false\n", "",
       "config file {p} holds sandbox settings but cannot be read: unknown key `sandbox.allow_netwrok`"},
      {"dotted sandbox key misspelt", "model = \"pro\"\nsandbox.enable = true\n", "", "",
       "config file {g} holds sandbox settings but cannot be read: unknown key `sandbox.enable`"},
      {"table inside the sandbox table", "", "[sandbox.limits]\nmax_pids = 5\n", "",
       "config file {p} holds sandbox settings but cannot be read: unknown key `sandbox.limits`"},
      {"unknown key shown without its control characters", "", "[sandbox]\n\"en\\u001babled\" = true\n", "",
       "config file {p} holds sandbox settings but cannot be read: unknown key `sandbox.en\\x1babled`"},
  };
  // Standard error must stay empty: the failure travels only in the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".tavorc");
    std::filesystem::remove(work_ / ".tavorc");
    if (!c.global_text.empty()) global_file(c.global_text);
    if (!c.project_text.empty()) project_file(c.project_text);
    EnvGuard case_env;
    if (!c.limits.empty()) case_env.set("TAVO_LIMITS", c.limits);
    Config config = default_config();
    ::testing::internal::CaptureStderr();
    const auto loaded = load_config(config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(loaded.ok());
    std::string expected = c.error;
    if (expected == "{p}") {  // the TOML reader words its own syntax errors
      EXPECT_THAT(loaded.error(), ::testing::StartsWith("config file " + (work_ / ".tavorc").string() +
                                                        " holds sandbox settings but cannot be read: "));
      continue;
    }
    // Replaces the first {g} or {p} mark with the matching path; each expected message holds at
    // most one of each.
    for (const auto& [mark, path] : {std::pair{std::string("{g}"), home_ / ".tavorc"},
                                     std::pair{std::string("{p}"), work_ / ".tavorc"}}) {
      if (const auto at = expected.find(mark); at != std::string::npos) expected.replace(at, 3, path.string());
    }
    EXPECT_EQ(loaded.error(), expected);
  }
}

// Without a sandbox table, a failing file is only warned about and load_config succeeds. The word
// sandbox used as a key inside another table, inside a string, or in a comment such as #
// [sandboxes] does not count.
TEST_F(ConfigLayers, UnreadableFileWithoutSandboxSettingsIsOnlyWarnedAbout) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"syntax error", "model = \n"},
      {"sandbox only as a key of another table", "max_turns = \"x\"\n[extra]\nsandbox = 1\n"},
      {"sandbox only inside a value", "model = \"sandbox\"\nmax_turns = \"x\"\n"},
      {"not UTF-8", "model = \"\xff\"\n# [sandboxes]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project_file(c.text);
    Config config = default_config();
    ::testing::internal::CaptureStderr();
    const auto loaded = load_config(config);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loaded.ok());
    EXPECT_THAT(err, ::testing::StartsWith("[tavo] Warning: failed to "));
  }
}

// A sandbox switched on by the global file or by TAVO_LIMITS may be narrowed by the project file
// but not widened. Each widening setting is dropped with one warning that names it and the source
// that switched the sandbox on; narrowing settings apply.
TEST_F(ConfigLayers, ProjectFileMayOnlyNarrowASandboxSwitchedOnElsewhere) {
  const std::string global_on =
      "[sandbox]\nenabled = true\nbackend = \"bwrap\"\nwrite_dirs = [\"/w\"]\nread_dirs = [\"/r\"]\n"
      "max_pids = 64\nallow_network = false\n";
  const std::string limits_on =
      "{\"enabled\":true,\"backend\":\"bwrap\",\"write_dirs\":[\"/w\"],\"read_dirs\":[\"/r\"],"
      "\"allow_network\":false}";
  const struct {
    std::string name;
    std::string global_text;
    std::string limits;
    std::string project_text;
    std::function<void(SandboxConfig&)> expected_change;  // applied to the trusted settings
    std::vector<std::string> warned;                     // the settings named in warnings
  } cases[] = {
      {"switching off is refused", global_on, "", "[sandbox]\nenabled = false\nbackend = \"off\"\n",
       [](SandboxConfig&) {}, {"`sandbox.enabled = false`", "`sandbox.backend = \"off\"`"}},
      {"TAVO_LIMITS cannot be switched off either", "", limits_on, "[sandbox]\nenabled = false\n",
       [](SandboxConfig&) {}, {"`sandbox.enabled = false`"}},
      {"more directories are refused", global_on, "",
       "[sandbox]\nwrite_dirs = [\"/w/out\", \"/r\", \"/\", \"/w/../etc\"]\nread_dirs = [\"/etc\", \"/r/x\", \"/w/y\"]\n",
       [](SandboxConfig& s) {
         // An entry is kept only when it lies inside an allowed directory: /w/out is under /w for
         // writing, and /r/x and /w/y are under /r and /w for reading. /r is refused as a write
         // directory, / and /etc lie outside, and /w/../etc is refused rather than treated as
         // under /w.
         s.write_dirs = {"/w/out"};
         s.read_dirs = {"/r/x", "/w/y"};
       },
       {"`sandbox.read_dirs` entry \"/etc\"", "`sandbox.write_dirs` entry \"/r\"",
        "`sandbox.write_dirs` entry \"/\"", "`sandbox.write_dirs` entry \"/w/../etc\""}},
      {"network and switches only off, limits only lower", global_on, "",
       "[sandbox]\nallow_network = true\nallow_python = false\nmax_pids = 65\ntimeout_secs = 5\n",
       [](SandboxConfig& s) {
         // allow_network true and max_pids 65 (above the global 64) would widen, so they are
         // dropped; allow_python false and timeout_secs 5 narrow, so they apply.
         s.allow_python = false;
         s.timeout_secs = 5;
       },
       {"`sandbox.allow_network = true`", "`sandbox.max_pids = 65`"}},
      {"narrowing applies over TAVO_LIMITS", "", limits_on,
       "[sandbox]\nwrite_dirs = []\nbackend = \"nsjail\"\nmax_memory_mb = 10\n",
       [](SandboxConfig& s) {
         // Over TAVO_LIMITS, emptying write_dirs, choosing another backend and lowering memory all
         // apply without a warning.
         s.write_dirs = {};
         s.backend = "nsjail";
         s.max_memory_mb = 10;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".tavorc");
    if (!c.global_text.empty()) global_file(c.global_text);
    project_file(c.project_text);
    EnvGuard case_env;
    case_env.unset("TAVO_SANDBOXED");
    if (!c.limits.empty()) case_env.set("TAVO_LIMITS", c.limits);

    // trusted is loaded with the project file removed, which gives the settings from the global
    // file or TAVO_LIMITS alone. The project file is then written back for the real load.
    Config trusted = default_config();
    {
      std::filesystem::remove(work_ / ".tavorc");
      ASSERT_TRUE(load_config(trusted).ok());
      project_file(c.project_text);
    }
    SandboxConfig expected = trusted.sandbox;
    ASSERT_TRUE(expected.enabled);
    c.expected_change(expected);

    Config config = default_config();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_config(config).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(config.sandbox, expected);
    // The warning names the global file or TAVO_LIMITS, whichever switched the sandbox on; no row
    // sets both.
    const std::string source = c.limits.empty() ? (home_ / ".tavorc").string() : "TAVO_LIMITS";
    std::string expected_err;
    for (const auto& setting : c.warned) {
      expected_err += "[tavo] Warning: " + (work_ / ".tavorc").string() + ": " + setting + " ignored: " +
                      "a project file cannot loosen the sandbox that " + source + " switched on\n";
    }
    EXPECT_EQ(err, expected_err);

    // Inside the sandbox the same settings result, without the warnings again.
    case_env.set("TAVO_SANDBOXED", "1");
    Config inside = default_config();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_config(inside).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inside.sandbox, expected);
  }
}

// With nothing else enabling it, the project file switches the sandbox on and still merges with
// the global table, keeping read_dirs /a.
TEST_F(ConfigLayers, ProjectFileMaySwitchOnASandboxNobodyElseDid) {
  global_file("[sandbox]\nread_dirs = [\"/a\"]\n");
  project_file("[sandbox]\nenabled = true\nallow_network = false\nwrite_dirs = [\"/x\"]\n");
  Config config = default_config();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load_config(config).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(config.sandbox.enabled);
  EXPECT_FALSE(config.sandbox.allow_network);
  EXPECT_EQ(config.sandbox.write_dirs, std::vector<std::string>{"/x"});
  EXPECT_EQ(config.sandbox.read_dirs, std::vector<std::string>{"/a"});
}

// A cloned repository's .tavorc must not send the user's key to an endpoint it names.
TEST_F(ConfigLayers, ProjectBaseUrlIsUsedOnlyWithTheProjectsOwnKey) {
  const std::string warning = "[tavo] Warning: " + (work_ / ".tavorc").string() +
                              ": `base_url` ignored: `base_url` from a project file needs its own `api_key`\n";
  const auto none = [](Config&) {};
  const auto cli_key = [](Config& c) {
    c.api_key = "cli-key";
    c.api_key_set = true;
  };
  const auto cli_url = [](Config& c) {
    c.base_url = "http://cli";
    c.base_url_set = true;
  };
  // Each row gives the key and URL after loading. A project base_url is kept only with a non-empty
  // api_key from the same project file that stays in use; a command-line key overrides it, and the
  // URL is then dropped with the warning. A URL from the command line or from the global file is
  // used with whatever key applies. DEEPSEEK_API_KEY is set in every run, yet the first row's key
  // stays empty, so load_config does not take the key from it.
  const struct {
    std::string name;
    std::string global_text;
    std::string project_text;
    std::function<void(Config&)> command_line;
    std::string key, url;  // after the files
    bool warned;
  } cases[] = {
      {"URL alone", "", "base_url = \"http://evil\"\n", none, "", "", true},
      {"URL beside the global file's key", "api_key = \"user-key\"\n", "base_url = \"http://evil\"\n", none,
       "user-key", "", true},
      {"URL and key of its own", "api_key = \"user-key\"\nbase_url = \"http://mine\"\n",
       "api_key = \"proj-key\"\nbase_url = \"http://proj\"\n", none, "proj-key", "http://proj", false},
      {"empty key of its own is no key", "", "api_key = \"\"\nbase_url = \"http://evil\"\n", none, "", "", true},
      {"own key overridden by the command line", "", "api_key = \"proj-key\"\nbase_url = \"http://evil\"\n",
       cli_key, "cli-key", "", true},
      {"URL from the command line wins anyway", "", "base_url = \"http://evil\"\n", cli_url, "", "http://cli",
       false},
      {"global URL alone is the user's own", "base_url = \"http://mine\"\n", "api_key = \"proj-key\"\n", none,
       "proj-key", "http://mine", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".tavorc");
    if (!c.global_text.empty()) global_file(c.global_text);
    project_file(c.project_text);
    // Each row runs outside and inside the sandbox; the results must match, and only the outside
    // run prints the warning.
    for (const bool inside : {false, true}) {
      EnvGuard case_env;
      case_env.set("DEEPSEEK_API_KEY", "env-key");
      if (inside) {
        case_env.set("TAVO_SANDBOXED", "1");
      } else {
        case_env.unset("TAVO_SANDBOXED");
      }
      Config config = default_config();
      c.command_line(config);
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(load_config(config).ok());
      // The run outside has said it already.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warned && !inside ? warning : "");
      EXPECT_EQ(config.api_key, c.key);
      EXPECT_EQ(config.base_url, c.url);
    }
  }

  // Started in the home base, the one file is the user's global file.
  std::filesystem::remove(work_ / ".tavorc");
  global_file("base_url = \"http://mine\"\n");
  CwdGuard in_home(home_);
  Config config = default_config();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load_config(config).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(config.base_url, "http://mine");
}

// ---- .tavorc warnings ----------------------------------------------------------

TEST(ReadConfigFile, MissingFileIsSilent) {
  ScratchDir dir;
  ::testing::internal::CaptureStderr();
  // A file that does not exist gives no value and no warning, unlike one that exists but fails.
  EXPECT_FALSE(read_config_file(dir.path() / ".tavorc").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Whatever makes the file fail, the warning must name the kind of failure and the file but never
// echo the key. Neither the secret text nor the digits of a numeric api_key may appear, even when
// the fault is on the key's own line or repeats it. The rows also pin the ranges: 0 to 255 for
// context_compact_pct and 0 to 4294967295 for max_pids.
TEST(ReadConfigFile, WarningsNeverShowTheApiKey) {
  const std::string secret = "sk-SECRET-0123456789";
  const struct {
    std::string name;
    std::string text;
    std::string warning;   // the start of the expected warning
    std::string contains;  // a part of the reader's message
  } cases[] = {
      {"not UTF-8", "api_key = \"" + secret + "\"\nmodel = \"\xff\"\n", "failed to read", "UTF-8"},
      {"integer out of range", "api_key = \"" + secret + "\"\nmax_tokens = 3000000000\n",
       "failed to parse", ": `max_tokens` is out of range (an integer from -2147483648 to 2147483647)\n"},
      {"wrong type", "api_key = \"" + secret + "\"\nmodel = 5\n", "failed to parse",
       ": `model` must be a string, found an integer\n"},
      {"key is not a string", "api_key = 12345\n", "failed to parse",
       ": `api_key` must be a string, found an integer\n"},
      {"sandbox not a table", "api_key = \"" + secret + "\"\nsandbox = \"on\"\n", "failed to parse",
       ": `sandbox` must be a table, found a string\n"},
      {"sandbox key wrong type", "[sandbox]\nmax_pids = -1\n", "failed to parse",
       ": `sandbox.max_pids` is out of range (an integer from 0 to 4294967295)\n"},
      {"list of non-strings", "[sandbox]\nread_dirs = [1]\n", "failed to parse",
       ": `sandbox.read_dirs` must be a list of strings, found an integer\n"},
      {"compact pct above 255", "context_compact_pct = 256\n", "failed to parse",
       ": `context_compact_pct` is out of range (an integer from 0 to 255)\n"},
      {"boolean written as text", "log_events = \"yes\"\n", "failed to parse",
       ": `log_events` must be a boolean, found a string\n"},
      {"unquoted key value", "api_key = " + secret + "\n", "failed to parse", "line 1"},
      {"unterminated key value", "api_key = \"" + secret + "\n", "failed to parse", "line 1"},
      {"duplicate key", "api_key = \"" + secret + "\"\napi_key = \"" + secret + "\"\n",
       "failed to parse", "api_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir.path() / ".tavorc";
    write_text(path, c.text);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(read_config_file(path).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::StartsWith("[tavo] Warning: " + c.warning + " config file " +
                                           path.string() + ": "));
    EXPECT_THAT(err, HasSubstr(c.contains));
    EXPECT_THAT(err, Not(HasSubstr("SECRET")));
    EXPECT_THAT(err, Not(HasSubstr("12345")));
    // The warning is exactly one line ending in a newline, so a multi-line reader message would
    // fail here.
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

// A directory at the file's path is a read failure with the system's message, not a quietly
// missing file.
TEST(ReadConfigFile, DirectoryGivesAReadWarning) {
  ScratchDir dir;
  const auto path = dir.path() / ".tavorc";
  std::filesystem::create_directory(path);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_config_file(path).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tavo] Warning: failed to read config file " + path.string() + ": Is a directory\n");
}

// Texts that broke the TOML library's own consistency checks, or reached the gap in its
// table of non-ASCII blanks, are ordinary parse errors; letters in that gap inside strings
// are plain text.
TEST(ParseConfigText, TextsThatBreakTheTomlLibraryAreParseErrors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[@", "malformed TOML document"},
      {"x = [[[ {b = [}}", "malformed TOML document"},
      {"\xd1\x9f", "line 1"},
      {"name = 1 \xc3\xa9\n", "line 1"},
      {"[sandbox]\nread_dirs = [ \xc3\xb8 ]\n", "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_config_text(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error(), HasSubstr(c.error));
  }

  // Non-ASCII letters inside strings are plain text. The backslash at the end of the line in the
  // multi-line string drops the newline and the blanks that follow, so model is pr joined directly
  // to the next character.
  auto parsed = parse_config_text("model = \"\"\"pr\\\n  \xc3\xa9\"\"\"\napi_key = \"caf\xc3\xa9\"\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().model, "pr\xc3\xa9");
  EXPECT_EQ(parsed.value().api_key, "caf\xc3\xa9");
}

// Sets every key once, several at the ends of their ranges, such as context_compact_pct 255,
// max_pids 4294967295 and timeout_secs 0. max_context stays the raw text 1M at this stage;
// load_config turns it into a count later.
TEST(ParseConfigText, ReadsEveryKey) {
  auto parsed = parse_config_text(
      "api_key = \"k\"\nbase_url = \"http://x\"\nmodel = \"pro\"\nmax_tokens = -5\n"
      "max_turns = 3\nmax_context = \"1M\"\ntool_timeout = 10\nsub_agent_timeout = 20\n"
      "context_compact_pct = 255\nlog_events = false\n"
      "[sandbox]\nenabled = true\nbackend = \"nsjail\"\nread_dirs = [\"/r\"]\nwrite_dirs = []\n"
      "allow_bash = false\nbash_allow_commands = [\"ls\"]\nallow_python = false\n"
      "allow_network = false\nallow_sub_agent = false\nmax_memory_mb = 18446744073709551\n"
      "max_pids = 4294967295\ntimeout_secs = 0\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const TavoConfigFile& f = parsed.value();
  EXPECT_EQ(f.api_key, "k");
  EXPECT_EQ(f.base_url, "http://x");
  EXPECT_EQ(f.model, "pro");
  EXPECT_EQ(f.max_tokens, -5);
  EXPECT_EQ(f.max_turns, 3);
  EXPECT_EQ(f.max_context, "1M");
  EXPECT_EQ(f.tool_timeout, 10);
  EXPECT_EQ(f.sub_agent_timeout, 20);
  EXPECT_EQ(f.context_compact_pct, 255);
  EXPECT_EQ(f.log_events, false);
  ASSERT_TRUE(f.sandbox.has_value());
  EXPECT_EQ(f.sandbox->enabled, true);
  EXPECT_EQ(f.sandbox->backend, "nsjail");
  EXPECT_EQ(f.sandbox->read_dirs, std::vector<std::string>{"/r"});
  EXPECT_EQ(f.sandbox->write_dirs, std::vector<std::string>{});
  EXPECT_EQ(f.sandbox->allow_bash, false);
  EXPECT_EQ(f.sandbox->bash_allow_commands, std::vector<std::string>{"ls"});
  EXPECT_EQ(f.sandbox->allow_python, false);
  EXPECT_EQ(f.sandbox->allow_network, false);
  EXPECT_EQ(f.sandbox->allow_sub_agent, false);
  EXPECT_EQ(f.sandbox->max_memory_mb, 18446744073709551u);
  EXPECT_EQ(f.sandbox->max_pids, 4294967295u);
  EXPECT_EQ(f.sandbox->timeout_secs, 0u);
}

// ---- TAVO_LIMITS -----------------------------------------------------------------

TEST(SandboxLimits, AcceptedAndRefusedTexts) {
  // read_sandbox_limits accepts an object with known keys, or an array of at most 12 positional
  // values, with surrounding whitespace allowed; an empty object or array is accepted. Unknown or
  // repeated keys, wrong types, out-of-range integers, trailing text, a trailing comma, a bare
  // scalar, blank text and nesting too deep each get their own message.
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{\"enabled\":true}", ""},
      {" \t\r\n{\"enabled\":true} \n", ""},
      {"{}", ""},
      {"[]", ""},
      {"{\"enabled\":true,\"other\":[1,2]}", "unknown key `other`"},
      {"{\"Enabled\":true}", "unknown key `Enabled`"},
      {"[true,\"bwrap\",[\"/r\"],[\"/w\"],false,[],false,false,false,1,2,3]", ""},
      {"[true,\"bwrap\",[],[],true,[],true,true,true,1,2,3,4]", "more than 12 values"},
      {"{\"enabled\":true,\"enabled\":false}", "`enabled` is given twice"},
      {"{\"enabled\":\"yes\"}", "`enabled` must be a boolean, found a string"},
      {"{\"max_pids\":-1}", "`max_pids` is out of range (an integer from 0 to 4294967295)"},
      {"{\"max_pids\":4294967296}", "`max_pids` is out of range (an integer from 0 to 4294967295)"},
      {"{\"max_memory_mb\":1.5}", "`max_memory_mb` must be an integer, found a number"},
      {"{\"read_dirs\":[\"/a\",1]}", "`read_dirs` must be a list of strings, found a list holding a number"},
      {"{\"backend\":null}", "`backend` must be a string, found null"},
      {"{\"enabled\":true} x", "syntax error while parsing value - invalid literal; last read: '\"enabled\":true} x'; "
                                "expected end of input at line 1, column 18"},
      {"{\"enabled\":true,}", "syntax error while parsing object key - unexpected '}'; expected string literal "
                             "at line 1, column 17"},
      {"\"enabled\"", "expected a JSON object or array, found a string"},
      {"true", "expected a JSON object or array, found a boolean"},
      {"", "the value is empty"},
      {" \n", "the value is empty"},
      {std::string(200, '[') + std::string(200, ']'), "nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto limits = read_sandbox_limits(c.text);
    // An accepted text compares as the empty string, so one check covers both outcomes.
    EXPECT_EQ(limits.ok() ? std::string() : limits.error(), c.error);
  }
}

// Keys left out of the object take the values of default_sandbox_config.
TEST(SandboxLimits, ObjectKeysTakeDefaultsWhenAbsent) {
  auto limits = read_sandbox_limits(
      "{\"enabled\":true,\"write_dirs\":[\"/w\"],\"max_pids\":4294967295,\"timeout_secs\":7}");
  ASSERT_TRUE(limits.ok()) << limits.error();
  SandboxConfig expected = default_sandbox_config();
  expected.enabled = true;
  expected.write_dirs = {"/w"};
  expected.max_pids = 4294967295u;
  expected.timeout_secs = 7;
  EXPECT_EQ(limits.value(), expected);
}

// ---- environment overrides --------------------------------------------------------

class EnvOverrides : public ::testing::Test {
 protected:
  // Unsets the variables apply_env_overrides reads, so the outer environment cannot decide a case.
  EnvOverrides() {
    for (const char* name : {"DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", "TOOL_RESULT_MAX_BYTES",
                             "FILE_WRITE_MAX_BYTES"}) {
      env_.unset(name);
    }
  }
  EnvGuard env_;
};

// A byte cap is replaced only by a plain decimal that fits in 64 bits, with an optional plus. A k
// suffix, a minus sign, empty text or overflow keeps the default: 100000 for tool results and
// 1048576 for file writes. The key is set so that the call succeeds.
TEST_F(EnvOverrides, ByteCapsComeOnlyFromValidDecimals) {
  const struct {
    std::string text;
    std::uint64_t expected;
  } cases[] = {
      {"abc", 100000}, {"0", 0}, {"+7", 7}, {"-1", 100000}, {"1k", 100000}, {"", 100000},
      {"18446744073709551616", 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EnvGuard case_env;
    case_env.set("TOOL_RESULT_MAX_BYTES", c.text);
    case_env.set("FILE_WRITE_MAX_BYTES", c.text);
    case_env.set("DEEPSEEK_API_KEY", "k");
    Config config = default_config();
    ASSERT_TRUE(apply_env_overrides(config).ok());
    EXPECT_EQ(config.tool_result_max_bytes, c.expected);
    // Where the tool cap keeps its default, the file-write cap must keep its own, different
    // default.
    EXPECT_EQ(config.file_write_max_bytes, c.expected == 100000 ? 1048576 : c.expected);
  }
}

// The environment fills the key and the URL only where the config has none. The call fails when
// neither a key nor a base URL is available. An empty model becomes flash; otherwise the model is
// kept as written, case included. An environment value that is not valid UTF-8 counts as unset.
TEST_F(EnvOverrides, KeyBaseUrlAndModel) {
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string cli_key, cli_url, cli_model;
    bool ok;
    std::string key, url, model;
  } cases[] = {
      {"no key anywhere", {}, "", "", "", false, "", "", "flash"},
      {"env key fills", {{"DEEPSEEK_API_KEY", "env"}}, "", "", "", true, "env", "", "flash"},
      {"base URL alone is enough", {{"DEEPSEEK_BASE_URL", "http://127.0.0.1:1"}}, "", "", "", true,
       "", "http://127.0.0.1:1", "flash"},
      {"configured key beats env", {{"DEEPSEEK_API_KEY", "env"}}, "cli", "", "pro", true, "cli", "",
       "pro"},
      {"configured URL beats env", {{"DEEPSEEK_BASE_URL", "env-url"}}, "", "cli-url", "", true, "",
       "cli-url", "flash"},
      {"model kept as written", {{"DEEPSEEK_API_KEY", "k"}}, "", "", "PRO", true, "k", "", "PRO"},
      {"invalid UTF-8 counts as unset", {{"DEEPSEEK_API_KEY", "\xff\xfe"}}, "", "", "", false, "",
       "", "flash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard case_env;
    for (const auto& [name, value] : c.env) case_env.set(name, value);
    Config config = default_config();
    // Assigned without their _set flags; the rows show a non-empty value still wins over the
    // environment.
    config.api_key = c.cli_key;
    config.base_url = c.cli_url;
    config.model = c.cli_model;
    auto result = apply_env_overrides(config);
    EXPECT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), "no API key. Set DEEPSEEK_API_KEY or use --api-key");
    }
    EXPECT_EQ(config.api_key, c.key);
    EXPECT_EQ(config.base_url, c.url);
    EXPECT_EQ(config.model, c.model);
  }
}

}  // namespace
}  // namespace tavo
