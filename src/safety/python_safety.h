#pragma once
// The fixed list of substrings that refuse a Python script before it is started:
// ways to reach the shell, the network, foreign code or dynamic evaluation.
#include <array>
#include <optional>
#include <string_view>

namespace tavo {

struct PythonUnsafePattern {
  std::string_view substring;
  std::string_view reason;
};

// Checked in this order; plain case-sensitive substring search.
inline constexpr std::array<PythonUnsafePattern, 12> PYTHON_UNSAFE_PATTERNS = {{
    {"subprocess", "subprocess module is disabled for security"},
    {"os.system", "os.system() is disabled for security"},
    {"os.popen", "os.popen() is disabled for security"},
    {"shutil", "shutil module is disabled for security"},
    {"ctypes", "ctypes module is disabled for security"},
    {"socket", "socket module is disabled for security"},
    {"pty", "pty module is disabled for security"},
    {"__import__", "__import__() is disabled for security"},
    {"compile(", "compile() is disabled for security"},
    {"exec(", "exec() is disabled for security"},
    {"eval(", "eval() is disabled for security"},
    {"open(__", "opening /dev/fd or similar is disabled"},
}};

// The reason of the first row whose substring occurs anywhere in the script
// (comments and string literals included), or nothing.
std::optional<std::string_view> check_python_safety(std::string_view script);

}  // namespace tavo
