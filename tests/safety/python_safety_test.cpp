#include "safety/python_safety.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

struct ScanCase {
  std::string script;
  std::string_view reason;  // empty: the script passes
};

class PythonScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(PythonScan, GivesTheFirstMatchingRowOrNothing) {
  const auto reason = check_python_safety(GetParam().script);
  if (GetParam().reason.empty()) {
    EXPECT_FALSE(reason.has_value()) << GetParam().script << " refused as " << *reason;
  } else {
    ASSERT_TRUE(reason.has_value()) << GetParam().script;
    EXPECT_EQ(*reason, GetParam().reason) << GetParam().script;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PythonScan,
    ::testing::Values(
        ScanCase{"print(1)\n# import subprocess\n", "subprocess module is disabled for security"},
        ScanCase{"import os\nos.system('ls')", "os.system() is disabled for security"},
        ScanCase{"os.popen('ls')", "os.popen() is disabled for security"},
        ScanCase{"import shutil, socket", "shutil module is disabled for security"},
        ScanCase{"import ctypes", "ctypes module is disabled for security"},
        ScanCase{"s = 'socket'", "socket module is disabled for security"},
        ScanCase{"x = empty", "pty module is disabled for security"},
        ScanCase{"m = __import__('os')", "__import__() is disabled for security"},
        ScanCase{"re.compile(p)", "compile() is disabled for security"},
        ScanCase{"exec(code)", "exec() is disabled for security"},
        ScanCase{"model.eval()", "eval() is disabled for security"},
        ScanCase{"myeval(1)", "eval() is disabled for security"},
        ScanCase{"open(__file__)", "opening /dev/fd or similar is disabled"},
        ScanCase{"Subprocess = 1", ""},
        ScanCase{"eval (x)", ""},
        ScanCase{"os.listdir('.')", ""},
        ScanCase{"open('data.txt').read()", ""},
        ScanCase{"", ""}));

TEST(PythonScan, TableOrderDecidesBetweenSeveralHits) {
  // The last row's text appears first in the script; the earlier row still wins.
  EXPECT_EQ(check_python_safety("open(__x); eval(y)").value_or(""), "eval() is disabled for security");
}

}  // namespace
}  // namespace tavo
