/*
 * Tests PythonTool::execute against a ToolContext rooted in a per-test temporary directory, with a
 * cancel flag. Refused input, unsafe code and unreadable script files come back as an error
 * Result. A script that runs comes back as a ToolOutput whose text joins stdout and stderr, plus
 * notes on a nonzero exit code, a timeout or an interrupt. python_time_limit_seconds is checked
 * for its clamping range.
 */
#include "tools/python_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace tavo {
namespace {

using namespace std::chrono_literals;

class PythonToolTest : public ::testing::Test {
 protected:
  // The pid and test name keep parallel runs apart; "t" holds script files given by relative path.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tavo_python_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "t");
    context_.root = root_.string();
    // The interrupt test stores into this flag from another thread while execute runs.
    context_.cancel = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // Each call uses a new PythonTool, so no state carries between cases.
  Result<ToolOutput> run(const Json& arguments) { return PythonTool().execute(arguments, context_); }

  std::filesystem::path root_;
  ToolContext context_;
};

TEST(PythonToolFlags, NameAndFlags) {
  PythonTool tool;
  EXPECT_EQ(tool.name(), "Python");
  EXPECT_FALSE(tool.is_mutating());
  EXPECT_TRUE(tool.skip_repeat_check());
  EXPECT_FALSE(tool.is_plan_action());
  EXPECT_FALSE(tool.is_sub_agent());
}

TEST_F(PythonToolTest, DisabledToolAnswersWithoutReadingArguments) {
  context_.disable_python = true;
  // The disabled check comes before parsing, so even a non-object argument gets an ok result
  // carrying the fixed message.
  auto result = run(Json("not an object"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->output, "Error: Python tool is disabled by configuration.");
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_FALSE(result->clean_output);
}

// Null fields count as absent. The unsafe scan also matches inside comments and reports the first
// module in an import list. Whitespace, including U+00A0, counts as an empty script. Relative
// script_file paths are resolved against the root, and errors show the full path. A FIFO is
// refused as not a regular file, and a NUL byte is refused at start.
TEST_F(PythonToolTest, RefusedCalls) {
  write("t/unsafe.py", "import socket\n");
  write("t/blank.py", " \n\t\n");
  write("t/bad.py", "print('\xff')\n");
  ASSERT_EQ(::mkfifo((root_ / "t/fifo.py").c_str(), 0600), 0);
  const std::string root = root_.string();
  struct Case {
    Json arguments;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "Error: provide either 'script' or 'script_file'"},
      {{{"script", nullptr}, {"script_file", nullptr}}, "Error: provide either 'script' or 'script_file'"},
      {{{"script", "print(1)"}, {"script_file", "x.py"}},
       "Error: provide either 'script' or 'script_file', not both"},
      {{{"script", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"script", "print(1)"}, {"timeout", -3}}, "invalid value: integer `-3`, expected u64"},
      {{{"script", ""}}, "Error: no Python script provided"},
      {{{"script", " \n\u00A0"}}, "Error: no Python script provided"},
      {{{"script", "print(1)\n# import subprocess\n"}},
       "Error: unsafe Python code detected (subprocess module is disabled for security)"},
      {{{"script", "import shutil, socket"}},
       "Error: unsafe Python code detected (shutil module is disabled for security)"},
      {{{"script", "print(open(__file__).read())"}},
       "Error: unsafe Python code detected (opening /dev/fd or similar is disabled)"},
      {{{"script_file", "t/unsafe.py"}},
       "Error: unsafe Python code detected (socket module is disabled for security)"},
      {{{"script_file", "t/blank.py"}}, "Error: no Python script provided"},
      {{{"script_file", "t/missing.py"}},
       "Failed to read script file " + root + "/t/missing.py: No such file or directory"},
      {{{"script_file", root + "/t"}}, "Failed to read script file " + root + "/t: Is a directory"},
      {{{"script_file", "t/fifo.py"}},
       "Failed to read script file " + root + "/t/fifo.py: not a regular file"},
      {{{"script_file", "t/bad.py"}},
       "Failed to read script file " + root + "/t/bad.py: stream did not contain valid UTF-8"},
      {{{"script", std::string("print(1)\0print(2)", 17)}},
       "Failed to start python3: nul byte found in provided data"},
  };
  for (const Case& c : cases) {
    auto result = run(c.arguments);
    ASSERT_FALSE(result.ok()) << c.arguments.dump();
    EXPECT_EQ(result.error(), c.error) << c.arguments.dump();
  }
}

TEST_F(PythonToolTest, AssemblesOutputAndExitCode) {
  write("t/x.py", "print('from file')\n");
  write("abs.py", "import sys\nsys.exit(4)\n");
  struct Case {
    Json arguments;
    std::string output;
    std::optional<int> exit_code;
  };
  // When both streams have text, stdout and stderr are joined by one newline. A nonzero exit
  // appends "\n\nPython script exited with code N." even to empty output. Bytes that are not valid
  // UTF-8 become U+FFFD, unknown keys are ignored, and absolute script_file paths are accepted.
  const Case cases[] = {
      {{{"script", "print('hi')"}}, "hi\n", 0},
      {{{"script", "import sys\nsys.exit(3)"}}, "\n\nPython script exited with code 3.", 3},
      {{{"script", "import sys\nprint('a')\nsys.stderr.write('b\\n')"}}, "a\n\nb\n", 0},
      {{{"script", "import sys\nsys.stderr.write('only err')"}}, "only err", 0},
      {{{"script", "import sys\nsys.stdout.buffer.write(b'a\\xffb')"}}, "a\uFFFDb", 0},
      {{{"script_file", "t/x.py"}, {"unused", 1}}, "from file\n", 0},
      {{{"script_file", (root_ / "abs.py").string()}}, "\n\nPython script exited with code 4.", 4},
      // Warnings are silenced by the command line.
      {{{"script", "import warnings\nwarnings.warn('w')\nprint('ok')"}}, "ok\n", 0},
  };
  for (const Case& c : cases) {
    auto result = run(c.arguments);
    ASSERT_TRUE(result.ok()) << c.arguments.dump() << ": " << result.error();
    EXPECT_EQ(result->output, c.output) << c.arguments.dump();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.arguments.dump();
    EXPECT_FALSE(result->clean_output);
    EXPECT_TRUE(result->display.empty());
  }
}

TEST_F(PythonToolTest, SyntaxErrorShowsTheInterpreterMessage) {
  auto result = run({{"script", "def broken(:\n"}});
  ASSERT_TRUE(result.ok());
  EXPECT_NE(result->output.find("SyntaxError"), std::string::npos) << result->output;
  EXPECT_TRUE(result->output.ends_with("\n\nPython script exited with code 1.")) << result->output;
  EXPECT_EQ(result->exit_code, 1);
}

TEST_F(PythonToolTest, OutputLargerThanAPipeArrivesWhole) {
  auto result = run({{"script", "import sys\nsys.stdout.write('x' * 5000000)\nsys.stderr.write('y' * 3000000)"}});
  ASSERT_TRUE(result.ok());
  // Five million and three million bytes exceed any pipe buffer, and both arrive whole with the
  // one newline between them.
  EXPECT_EQ(result->output, std::string(5000000, 'x') + "\n" + std::string(3000000, 'y'));
  EXPECT_EQ(result->exit_code, 0);
}

TEST_F(PythonToolTest, TimeLimitKeepsEarlierOutput) {
  // A timeout of 0 is raised to the 5 s floor.
  const auto start = std::chrono::steady_clock::now();
  auto result = run({{"script", "import time\nprint('a', flush=True)\ntime.sleep(60)"}, {"timeout", 0u}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(result.ok());
  // Text flushed before the kill is kept, then the timeout note follows; a killed script has no
  // exit code.
  EXPECT_EQ(result->output, "a\n\n[... truncated, Python script timed out after 5 seconds ...]");
  EXPECT_FALSE(result->exit_code.has_value());
}

TEST_F(PythonToolTest, InterruptStopsTheScript) {
  const auto ready = root_ / "ready";
  // Polls up to 3000 × 10 ms for the file the script creates after writing both streams. It then
  // sets the flag, so the interrupt only lands once the output exists.
  std::thread interrupter([flag = context_.cancel, ready] {
    for (int attempt = 0; attempt < 3000 && !std::filesystem::exists(ready); ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    flag->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = run({{"script", "import sys, time\nprint('x', flush=True)\nsys.stderr.write('e\\n')\n"
                                "sys.stderr.flush()\nopen('" + ready.string() + "', 'w').close()\n"
                                "time.sleep(60)"}});
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  ASSERT_TRUE(result.ok());
  // Stdout, then the interrupt note, then a newline and stderr, then the exit note for code 130,
  // which is also reported as the exit code.
  EXPECT_EQ(result->output,
            "x\n\n[... Python script interrupted ...]\ne\n\n\nPython script exited with code 130.");
  EXPECT_EQ(result->exit_code, 130);
}

TEST_F(PythonToolTest, ForkedLeftoverDoesNotOutliveTheLimit) {
  // The script ends at once; a forked copy keeps the output pipe open. The
  // script's result stands and the leftover is killed when the limit passes.
  const auto pid_file = root_ / "leftover.pid";
  const std::string script =
      "import os, time\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    time.sleep(60)\n"
      "    os._exit(0)\n"
      "open('" + pid_file.string() + "', 'w').write(str(pid))\n"
      "print('parent done')\n";
  // Well above the script's own run time even on a machine loaded by builds, where
  // starting python3 alone has taken seconds: the parent must end within the limit.
  auto result = run({{"script", script}, {"timeout", 15u}});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->output, "parent done\n");
  EXPECT_EQ(result->exit_code, 0);
  pid_t leftover = 0;
  std::ifstream(pid_file) >> leftover;
  ASSERT_GT(leftover, 0);
  bool gone = false;
  // Seconds, not a count of short sleeps: a loaded machine may take a while to reap it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!gone && std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(leftover) + "/stat");
    std::string line;
    // Treated as gone when the stat file is missing or unreadable, or the process is a zombie
    // awaiting a reaper.
    gone = !stat || !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(PythonTimeLimit, RaisedAndLowered) {
  // No value gives 30 s; anything else is clamped into 5 to 300, and UINT64_MAX also lands on 300.
  EXPECT_EQ(python_time_limit_seconds(std::nullopt), 30u);
  EXPECT_EQ(python_time_limit_seconds(0), 5u);
  EXPECT_EQ(python_time_limit_seconds(4), 5u);
  EXPECT_EQ(python_time_limit_seconds(5), 5u);
  EXPECT_EQ(python_time_limit_seconds(77), 77u);
  EXPECT_EQ(python_time_limit_seconds(300), 300u);
  EXPECT_EQ(python_time_limit_seconds(301), 300u);
  EXPECT_EQ(python_time_limit_seconds(UINT64_MAX), 300u);
}

}  // namespace
}  // namespace tavo
