#pragma once
// The command line: the option table, the usage text, and reading the arguments
// into a Config.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tavo {

// The error text with which parse_command_line reports -h/--help.
inline constexpr std::string_view kHelpRequested = "__HELP__";

// Reads the arguments (program name already dropped) into a Config that starts from
// default_config(). The first failure ends the reading; -h/--help ends it with the
// error kHelpRequested.
Result<Config> parse_command_line(const std::vector<std::string>& arguments);

// The usage text printed for -h/--help, every line ending in a line feed.
std::string usage_text();

}  // namespace tavo
