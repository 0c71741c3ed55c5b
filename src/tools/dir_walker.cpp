/*
 * Walks a directory tree depth first, using an explicit stack of Frames and filtering each entry
 * through a parallel stack of Levels that hold the parsed ignore files of each directory.
 * Walker::run stats and visits the root first. It then loads a Level for every ancestor of the
 * root's real path, the global git ignore file and the root's own Level, and only then starts
 * walk. Each descent pushes a Level and a Frame, and each exhausted Frame pops both, so the Levels
 * beyond the parents always match the current directory chain. git_levels_ and rule_levels_ count
 * the Levels that have a repository or rules, which lets match return early. The git configuration
 * reader at the end finds the user's global ignore file.
 */
#include "tools/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/file_io.h"
#include "tools/glob_pattern.h"

namespace tavo {

namespace {

constexpr std::string_view kGitIgnoreName = ".gitignore";
constexpr std::string_view kIgnoreName = ".ignore";
constexpr std::string_view kGitDirName = ".git";
constexpr std::string_view kGitDirFilePrefix = "gitdir:";

// Whitelist comes from a matching negated line and re-includes an entry that would otherwise be
// skipped.
enum class IgnoreMatch { None, Ignore, Whitelist };

// One line of an ignore file.
struct IgnorePattern {
  // Exact and Suffix avoid compiling a glob for plain names and for unanchored "*.ext" lines.
  enum class Form { Exact, Suffix, Glob };
  Form form = Form::Exact;
  std::string literal;              // Exact: the whole subject; Suffix: its end
  std::optional<GlobPattern> glob;  // Glob
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the path below the file's directory, else the name

  // For the Glob form, glob is always set, because parse_ignore_line picks that form only after a
  // successful compile.
  bool matches(std::string_view subject) const {
    switch (form) {
      case Form::Exact: return subject == literal;
      case Form::Suffix: return subject.ends_with(literal);
      case Form::Glob: return glob->matches(subject);
    }
    return false;
  }
};

// A backslash counts as glob syntax, so lines with escapes go to the glob compiler.
bool has_glob_syntax(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

// Trailing blanks are dropped unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::optional<std::size_t> first_trailing_space;
  // Each escaped character or other non-space resets the trailing run. For "foo\" followed by two
  // spaces, the escaped space is kept and only the last space is dropped.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!first_trailing_space) first_trailing_space = i;
    } else if (line[i] == '\\') {
      ++i;
      // A lone backslash at the end returns the whole line untrimmed.
      if (i >= line.size()) return line;
      first_trailing_space.reset();
    } else {
      first_trailing_space.reset();
    }
  }
  if (first_trailing_space) keep = *first_trailing_space;
  return line.substr(0, keep);
}

std::optional<IgnorePattern> parse_ignore_line(std::string_view line) {
  // Lines ending in CRLF are treated like LF lines.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The comment test runs before trimming. A line of only spaces trims to empty and is rejected
  // further down.
  if (line.empty() || line.front() == '#') return std::nullopt;
  line = trim_trailing_spaces(line);
  IgnorePattern pattern;
  if (!line.empty() && line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pattern.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  // Any remaining slash anchors the line: "/build" and "src/gen" are anchored, while "build/"
  // (already stripped to "build") matches by name.
  pattern.anchored = line.find('/') != std::string_view::npos;
  // The leading slash is removed only after it has marked the line as anchored.
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  if (!has_glob_syntax(line)) {
    pattern.form = IgnorePattern::Form::Exact;
    pattern.literal = std::string(line);
  } else if (!pattern.anchored && line.front() == '*' && line.size() > 1 && !has_glob_syntax(line.substr(1))) {
    pattern.form = IgnorePattern::Form::Suffix;
    pattern.literal = std::string(line.substr(1));
  } else {
    auto glob = GlobPattern::compile(line, GlobOptions{.literal_separator = true, .alternatives = false,
                                                       .byte_mode = true});
    // A line that fails to compile is dropped, as if it were not in the file.
    if (!glob.ok()) return std::nullopt;  // a line git could never match
    pattern.form = IgnorePattern::Form::Glob;
    pattern.glob = std::move(glob.value());
  }
  return pattern;
}

// The rules of one ignore file; the last matching line decides.
class IgnoreFile {
 public:
  static std::unique_ptr<IgnoreFile> load(const std::string& path) {
    auto text = read_file(path);
    // An unreadable file yields no rules rather than an error.
    if (!text.ok()) return nullptr;
    return from_text(text.value());
  }

  static std::unique_ptr<IgnoreFile> from_text(std::string_view text) {
    auto file = std::make_unique<IgnoreFile>();
    std::string_view rest = text;
    // A three-byte prefix is skipped before the text is split into lines.
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (auto pattern = parse_ignore_line(rest.substr(0, end))) file->patterns_.push_back(std::move(*pattern));
      // A last line without a newline is still parsed, because substr with npos takes the rest.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // A file with no usable lines becomes nullptr, so has_rules treats it as absent.
    if (file->patterns_.empty()) return nullptr;
    return file;
  }

  IgnoreMatch match(std::string_view relative, std::string_view name, bool is_dir) const {
    // The reverse scan makes the last matching line win: after "*.log" and "!keep.log", keep.log
    // is whitelisted.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
      if (it->dir_only && !is_dir) continue;
      if (it->matches(it->anchored ? relative : name)) {
        return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
      }
    }
    return IgnoreMatch::None;
  }

 private:
  std::vector<IgnorePattern> patterns_;
};

// The ignore files of one directory.
struct Level {
  std::unique_ptr<IgnoreFile> ignore;
  std::unique_ptr<IgnoreFile> gitignore;
  std::unique_ptr<IgnoreFile> exclude;  // the repository's info/exclude (has_git only)
  bool has_git = false;
  // Directories at or below the root: where the path below this directory begins in a
  // root-relative path. Parent directories of the root: the root's path below this
  // directory, with a trailing '/', to put in front of a root-relative path.
  std::size_t offset = 0;
  std::string parent_prefix;
  bool is_parent = false;

  // Levels without rules still occupy their slot, so the stack stays in step with the Frames.
  bool has_rules() const { return ignore || gitignore || exclude; }
};

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  // No second slash is added after a dir ending in '/', and an empty dir yields just the name.
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// The git directory of a repository whose work tree has `dot_git` (a directory, or a
// file "gitdir: <path>" for worktrees and submodules).
std::optional<std::string> git_directory(const std::string& dir, const std::string& dot_git) {
  struct stat st {};
  // stat follows symbolic links, so a linked .git directory still counts as a directory.
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  auto text = read_file(dot_git);
  if (!text.ok() || !text.value().starts_with(kGitDirFilePrefix)) return std::nullopt;
  std::string target = text.value().substr(kGitDirFilePrefix.size());
  while (!target.empty() && std::isspace(static_cast<unsigned char>(target.back()))) target.pop_back();
  std::size_t start = 0;
  while (start < target.size() && std::isspace(static_cast<unsigned char>(target[start]))) ++start;
  target.erase(0, start);
  if (target.empty()) return std::nullopt;
  // A relative gitdir target is resolved against the work-tree directory.
  std::string git_dir = target.front() == '/' ? target : join_path(dir, target);
  // A linked worktree keeps its exclude file in the common directory.
  auto common = read_file(join_path(git_dir, "commondir"));
  if (common.ok()) {
    std::string c = common.value();
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
    // A relative commondir is resolved against the git directory it was read from.
    if (!c.empty()) git_dir = c.front() == '/' ? c : join_path(git_dir, c);
  }
  return git_dir;
}

Level load_level(const std::string& dir, bool has_ignore, bool has_gitignore, bool has_git) {
  Level level;
  if (has_ignore) level.ignore = IgnoreFile::load(join_path(dir, kIgnoreName));
  if (has_gitignore) level.gitignore = IgnoreFile::load(join_path(dir, kGitIgnoreName));
  if (has_git) {
    const std::string dot_git = join_path(dir, kGitDirName);
    if (auto git_dir = git_directory(dir, dot_git)) {
      // has_git is set only when the git directory resolves; a missing exclude file just leaves
      // exclude null.
      level.has_git = true;
      level.exclude = IgnoreFile::load(join_path(*git_dir, "info/exclude"));
    }
  }
  return level;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

struct DirItem {
  std::string name;
  EntryKind kind;
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// The entries of a directory in listing order; false when it cannot be opened.
bool read_listing(const std::string& path, std::vector<DirItem>& items) {
  items.clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  // The closer releases the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::Other;
    switch (entry->d_type) {
      case DT_REG: kind = EntryKind::File; break;
      case DT_DIR: kind = EntryKind::Directory; break;
      case DT_LNK: kind = EntryKind::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        // When the listing gives no type, the kind comes from lstat-like fstatat; entries that
        // fail it are skipped.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default: kind = EntryKind::Other; break;
    }
    items.push_back(DirItem{std::string(name), kind});
  }
  return true;
}

bool listing_has(const std::vector<DirItem>& items, std::string_view name) {
  return std::any_of(items.begin(), items.end(), [&](const DirItem& item) { return item.name == name; });
}

class Walker {
 public:
  Walker(std::string_view root, const WalkVisitor& visit) : root_(root), visit_(visit) {}

  void run() {
    struct stat st {};
    const std::string root(root_);
    // stat follows links, so a root given as a symbolic link to a directory is still walked.
    if (::stat(root.c_str(), &st) != 0) return;
    const EntryKind root_kind = kind_of_mode(st.st_mode);
    // The root is visited at depth 0 even when its name starts with '.'.
    if (!visit_(WalkEntry{root, 0, root_kind})) return;
    if (root_kind != EntryKind::Directory) return;

    std::vector<DirItem> items;
    // An unreadable root directory is visited but not entered.
    if (!read_listing(root, items)) return;
    // Parent Levels are pushed first, so in levels_ they sit below the root and are reached last
    // by match's reverse scan.
    load_parents(root);
    // The global file is loaded in every case, but match uses it only inside a repository.
    if (auto path = global_gitignore_path()) global_ = IgnoreFile::load(*path);
    push_level(root, /*rel=*/"", items);
    frames_.push_back(Frame{root, std::string(), std::move(items), 0});
    walk();
  }

 private:
  struct Frame {
    std::string path;  // walked path of the directory
    std::string rel;   // its path below the root ("" for the root)
    std::vector<DirItem> items;
    // Index of the next item of this directory still to be examined.
    std::size_t next = 0;
  };

  void load_parents(const std::string& root) {
    char resolved[PATH_MAX];
    // If the real path cannot be resolved, no parent rules apply.
    if (::realpath(root.c_str(), resolved) == nullptr) return;
    const std::string absolute(resolved);
    if (absolute == "/") return;
    // Every ancestor from "/" down to the root's parent.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < absolute.size(); ++i) {
      if (absolute[i] == '/') cuts.push_back(i);
    }
    // For "/home/u/proj" the cuts 0, 5 and 7 give "/", "/home" and "/home/u", with prefixes
    // "home/u/proj/", "u/proj/" and "proj/".
    for (std::size_t cut : cuts) {
      const std::string dir = cut == 0 ? "/" : absolute.substr(0, cut);
      // Parent directories have no listing, so their ignore files and .git are found with lstat.
      Level level = load_level(dir, path_exists(join_path(dir, kIgnoreName)),
                               path_exists(join_path(dir, kGitIgnoreName)), path_exists(join_path(dir, kGitDirName)));
      level.is_parent = true;
      level.parent_prefix = absolute.substr(cut + 1) + "/";
      add_level(std::move(level));
    }
  }

  void push_level(const std::string& dir, std::string_view rel, const std::vector<DirItem>& items) {
    Level level = load_level(dir, listing_has(items, kIgnoreName), listing_has(items, kGitIgnoreName),
                             listing_has(items, kGitDirName));
    // For rel "src/a" the offset is 6, so "src/a/x.c" becomes "x.c" below that directory.
    level.offset = rel.empty() ? 0 : rel.size() + 1;
    add_level(std::move(level));
  }

  void add_level(Level level) {
    if (level.has_git) ++git_levels_;
    if (level.has_rules()) ++rule_levels_;
    levels_.push_back(std::move(level));
  }

  void pop_level() {
    if (levels_.back().has_git) --git_levels_;
    if (levels_.back().has_rules()) --rule_levels_;
    levels_.pop_back();
  }

  // `rel` is the entry's path below the root.
  IgnoreMatch match(std::string_view rel, std::string_view name, bool is_dir) {
    const bool any_git = git_levels_ > 0;
    // Without any rules, and without a repository plus global file, nothing can match.
    if (rule_levels_ == 0 && !(any_git && global_)) return IgnoreMatch::None;
    IgnoreMatch from_ignore = IgnoreMatch::None;
    IgnoreMatch from_gitignore = IgnoreMatch::None;
    IgnoreMatch from_exclude = IgnoreMatch::None;
    bool saw_git = false;
    const Level* repository = nullptr;
    // Levels are scanned from the innermost directory outwards.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const Level& level = *it;
      if (level.has_rules()) {
        std::string joined;
        std::string_view below = rel;
        if (level.is_parent) {
          joined = level.parent_prefix;
          joined.append(rel);
          below = joined;
        } else {
          below = rel.substr(level.offset);
        }
        // Any .ignore match, at any depth, outranks every git rule, because the scan stops here.
        if (from_ignore == IgnoreMatch::None && level.ignore) {
          from_ignore = level.ignore->match(below, name, is_dir);
          // A .ignore rule outranks every git rule: nothing further can change the answer.
          if (from_ignore != IgnoreMatch::None) return from_ignore;
        }
        // Git files are consulted only up to and including the nearest repository's own Level, so
        // .gitignore files above that repository are ignored.
        if (any_git && !saw_git) {
          if (from_gitignore == IgnoreMatch::None && level.gitignore) {
            from_gitignore = level.gitignore->match(below, name, is_dir);
          }
          if (from_exclude == IgnoreMatch::None && level.exclude) {
            from_exclude = level.exclude->match(below, name, is_dir);
          }
        }
      }
      if (level.has_git && !saw_git) {
        saw_git = true;
        repository = &level;
      }
    }
    // The nearest matching .gitignore beats the repository's exclude file, which in turn beats the
    // global file.
    if (from_gitignore != IgnoreMatch::None) return from_gitignore;
    if (from_exclude != IgnoreMatch::None) return from_exclude;
    // The global rules see the entry's path relative to the nearest repository's directory.
    if (any_git && global_ && repository != nullptr) {
      std::string joined;
      std::string_view below = rel;
      if (repository->is_parent) {
        joined = repository->parent_prefix;
        joined.append(rel);
        below = joined;
      } else {
        below = rel.substr(repository->offset);
      }
      return global_->match(below, name, is_dir);
    }
    return IgnoreMatch::None;
  }

  void walk() {
    std::vector<DirItem> child_items;
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      // An exhausted Frame pops its Level too, keeping the two stacks in step.
      if (frame.next >= frame.items.size()) {
        frames_.pop_back();
        pop_level();
        continue;
      }
      const DirItem& item = frame.items[frame.next++];
      const bool is_dir = item.kind == EntryKind::Directory;
      std::string rel = frame.rel.empty() ? item.name : frame.rel + "/" + item.name;
      const IgnoreMatch decision = match(rel, item.name, is_dir);
      // An ignored directory is neither visited nor descended into.
      if (decision == IgnoreMatch::Ignore) continue;
      // Hidden entries survive only through an explicit whitelist, so .git itself is skipped.
      if (decision == IgnoreMatch::None && item.name.front() == '.') continue;
      std::string path = join_path(frame.path, item.name);
      // The root's children have depth 1, because only the root Frame is on the stack then.
      const std::size_t depth = frames_.size();
      // A false answer from the visitor ends the whole walk, not just this directory.
      if (!visit_(WalkEntry{path, depth, item.kind})) return;
      // Symbolic links have kind Symlink, so they are never entered.
      if (!is_dir) continue;
      // Unreadable directories are still visited but are not entered.
      if (!read_listing(path, child_items)) continue;
      push_level(path, rel, child_items);
      // `frame` may dangle after this push.
      frames_.push_back(Frame{std::move(path), std::move(rel), std::move(child_items), 0});
      // Resets the moved-from vector to a known empty state before the next listing.
      child_items = {};
    }
  }

  std::string_view root_;
  // A reference, like root_ is a view: the Walker must not outlive the visitor or the root text.
  const WalkVisitor& visit_;
  std::vector<Level> levels_;
  std::vector<Frame> frames_;
  std::unique_ptr<IgnoreFile> global_;
  std::size_t git_levels_ = 0;
  std::size_t rule_levels_ = 0;
};

std::string trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(start, end - start));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value text of a git configuration line: quotes removed, escapes resolved,
// a comment ('#' or ';' outside quotes) cut off.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      // Quotes toggle a mode and are never copied; inside them '#' and ';' are plain characters.
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      // Only n and t get special meaning; any other escaped character stands for itself, and a
      // final lone backslash is kept.
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else if ((c == '#' || c == ';') && !quoted) {
      break;
    } else {
      out += c;
    }
  }
  // The trim runs after unquoting, so edge spaces inside quotes are removed as well.
  return trim(out);
}

// core.excludesFile of one git configuration file, when it sets it.
std::optional<std::string> excludes_file_setting(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line = trim(rest.substr(0, end));
    // The remaining text is cut before the line is examined, so the loop ends after a last line
    // without a newline.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string section = trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // The section name is compared case-insensitively; a header with a subsection does not equal
      // "core".
      in_core = lower(section) == "core";
      // A header without ']' changes the section but carries no key.
      if (close == std::string::npos) continue;
      line = trim(line.substr(close + 1));  // "[core] key = value" on one line
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // A later assignment in the same file overrides an earlier one, and the key name is
    // case-insensitive.
    if (lower(trim(line.substr(0, equals))) == "excludesfile") found = config_value(line.substr(equals + 1));
  }
  return found;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both give "".
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::optional<bool> ignore_rules_verdict(std::string_view text, std::string_view relative,
                                         std::string_view name, bool is_dir) {
  const auto file = IgnoreFile::from_text(text);
  // Text without any usable line gives no verdict.
  if (!file) return std::nullopt;
  switch (file->match(relative, name, is_dir)) {
    case IgnoreMatch::None: return std::nullopt;
    case IgnoreMatch::Ignore: return true;
    case IgnoreMatch::Whitelist: return false;
  }
  return std::nullopt;
}

void walk_directory(std::string_view root, const WalkVisitor& visit) { Walker(root, visit).run(); }

std::vector<std::string> walk_files(std::string_view root) {
  std::vector<std::string> files;
  walk_directory(root, [&](const WalkEntry& entry) {
    // Only regular files are kept; directories, symbolic links and other kinds are dropped.
    if (entry.kind == EntryKind::File) files.emplace_back(entry.path);
    return true;
  });
  return files;
}

std::optional<std::string> global_gitignore_path() {
  const std::string home = environment("HOME");
  std::string config_home = environment("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME falls back to ~/.config, and that needs HOME.
  if (config_home.empty()) {
    if (home.empty()) return std::nullopt;
    config_home = join_path(home, ".config");
  }
  std::optional<std::string> setting = excludes_file_setting(join_path(config_home, "git/config"));
  if (!home.empty()) {
    // A setting in ~/.gitconfig replaces the one from the XDG configuration.
    if (auto own = excludes_file_setting(join_path(home, ".gitconfig"))) setting = own;
  }
  // An empty setting falls through to the default ignore path.
  if (setting && !setting->empty()) {
    // "~/" is expanded only when HOME is known; otherwise the setting is returned unchanged.
    if (setting->starts_with("~/") && !home.empty()) return join_path(home, setting->substr(2));
    return *setting;
  }
  return join_path(config_home, "git/ignore");
}

}  // namespace tavo
