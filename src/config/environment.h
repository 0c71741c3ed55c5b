#pragma once
// Reading the process environment the way the whole program does: a variable whose
// value is not valid UTF-8 counts as unset.
#include <filesystem>
#include <optional>
#include <string>

namespace tavo {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The home base: TAVO_HOME when set (even when empty), else HOME, else ".".
std::string home_base();

// The process's working directory, or an empty path when it cannot be read.
std::filesystem::path working_dir_or_empty();

}  // namespace tavo
