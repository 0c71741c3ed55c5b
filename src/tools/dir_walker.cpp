#include "tools/dir_walker.h"

namespace tavo {

void walk_directory(std::string_view, const WalkVisitor&) {}

std::vector<std::string> walk_files(std::string_view) { return {}; }

std::optional<std::string> global_gitignore_path() { return std::nullopt; }

}  // namespace tavo
