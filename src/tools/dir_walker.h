#pragma once
// Depth-first directory walk that honours ignore files the way git users expect:
// hidden entries (names beginning with '.') are skipped, except the root and entries an
// ignore rule explicitly re-includes; `.gitignore` files (inside a git repository),
// `.ignore` files, the repository's `.git/info/exclude` and the user's global git ignore
// file apply, including those of the root's parent directories; symbolic links are not
// followed; entries come in the order the file system lists them (no sorting).
// Unreadable entries are skipped silently.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

enum class EntryKind { File, Directory, Symlink, Other };

struct WalkEntry {
  // The root as given followed by the components below it ("./src/a.c" for the root ".").
  std::string_view path;
  std::size_t depth = 0;  // 0 for the root itself
  EntryKind kind = EntryKind::Other;
};

// Called for every entry in walk order, the root first; returning false ends the walk.
using WalkVisitor = std::function<bool(const WalkEntry&)>;

void walk_directory(std::string_view root, const WalkVisitor& visit);

// The walked paths of the regular files below `root`, in walk order.
std::vector<std::string> walk_files(std::string_view root);

// How the lines of one ignore file's text judge an entry: true when they ignore it, false
// when they re-include it, nothing when no line matches. `relative` is the entry's path
// below the file's directory, `name` its last component.
std::optional<bool> ignore_rules_verdict(std::string_view text, std::string_view relative,
                                         std::string_view name, bool is_dir);

// The user's global git ignore file: core.excludesFile of $XDG_CONFIG_HOME/git/config
// (or ~/.config/git/config) and ~/.gitconfig, the latter winning; otherwise
// $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore). Nothing when no home is known.
std::optional<std::string> global_gitignore_path();

}  // namespace tavo
