/*
 * Lists the files below a search path whose paths match a glob pattern. execute checks the
 * arguments and compiles the pattern. It then narrows the walk to the pattern's literal leading
 * directory when that exists, so fewer entries are visited. Each walked file is made relative to
 * the search path, stripped of a leading "./" and matched against the whole pattern. Matches are
 * joined by line feeds until the byte cap, where a truncation note ends the walk.
 */
#include "tools/glob_tool.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <vector>

#include "base/utf8.h"
#include "tools/dir_walker.h"
#include "tools/glob_pattern.h"
#include "tools/message_excerpt.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {

constexpr std::string_view kDefaultPath = ".";
constexpr std::string_view kWildcards = "*?[{";
constexpr char kSeparator = '/';
constexpr char kEscape = '\\';

// The components of a path: "/" for a leading root, "." only for a leading current
// directory; empty and other "." components dropped.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t i = 0;
  bool first = true;
  // The bound is `<=` so that the text after the last '/' is still read, and an empty path still
  // runs once. For example, "./a//b/." gives [".", "a", "b"] and "/x" gives ["/", "x"].
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == "." && first && !path.starts_with('/')) {
      parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return parts;
}

// `walked` below `base`, compared component by component; all of `walked` when it does
// not begin with `base`.
std::string strip_path_prefix(std::string_view walked, std::string_view base) {
  const auto walked_parts = path_components(walked);
  const auto base_parts = path_components(base);
  // For example, walked "./src/a.c" with base "." gives "src/a.c". Walked "src/a.c" with base "."
  // keeps its first component "src" against ".", so it comes back whole.
  if (base_parts.size() > walked_parts.size()) return std::string(walked);
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (walked_parts[i] != base_parts[i]) return std::string(walked);
  }
  std::string out;
  for (std::size_t i = base_parts.size(); i < walked_parts.size(); ++i) {
    // The check skips the separator after a leading "/" component, so an empty base turns "/x"
    // back into "/x" and not "//x".
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(walked_parts[i]);
  }
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  // An absolute name replaces the directory entirely.
  if (name.starts_with('/')) return std::string(name);
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string glob_base_directory(std::string_view pattern) {
  // The literal text before the first wildcard, with escapes resolved: an escaped '*' is a
  // '*' in a name, and its backslash is part of the escape, not a separator.
  std::string prefix;
  bool wildcard = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == kEscape) {
      if (i + 1 == pattern.size()) break;  // a dangling escape never compiles
      prefix += pattern[++i];
      continue;
    }
    if (kWildcards.find(c) != std::string_view::npos) {
      wildcard = true;
      break;
    }
    prefix += c;
  }
  // A pattern with no wildcard is all literal, so it gives no narrower root and the walk starts at
  // the search path.
  if (!wildcard || prefix.empty()) return {};
  if (prefix.back() == kSeparator) {
    while (!prefix.empty() && prefix.back() == kSeparator) prefix.pop_back();
    return prefix;
  }
  const std::size_t last = prefix.rfind(kSeparator);
  // No '/' (as in "a*.c") or only a leading one (as in "/x*") leaves no directory to start from.
  if (last == std::string::npos || last == 0) return {};
  prefix.resize(last);
  return prefix;
}

Result<ToolOutput> GlobTool::execute(const Json& arguments, const ToolContext&) const {
  auto pattern = required_string(arguments, "pattern");
  if (!pattern.ok()) return make_error(pattern.error());
  auto path_arg = optional_path(arguments, "path");
  if (!path_arg.ok()) return make_error(path_arg.error());
  const std::string path = path_arg.value().value_or(std::string(kDefaultPath));
  if (pattern.value().empty()) return make_error(std::string(kNoPatternProvided));

  auto glob = GlobPattern::compile(pattern.value());
  if (!glob.ok()) {
    return make_error(fmt::format(fmt::runtime(kInvalidGlobPattern), message_excerpt(pattern.value(), PATTERN_ECHO_BYTES),
                                  message_excerpt(glob.error(), ENGINE_ERROR_BYTES)));
  }

  std::string walk_root = path;
  if (const std::string base = glob_base_directory(pattern.value()); !base.empty()) {
    std::string candidate = join_path(path, base);
    // If the candidate is not a directory, the whole search path is walked. Matching still works
    // because relative paths are computed against `path`.
    if (is_directory(candidate)) walk_root = std::move(candidate);
  }

  std::string output;
  std::size_t size = 0;
  std::size_t shown = 0;
  walk_directory(walk_root, [&](const WalkEntry& entry) {
    if (entry.kind != EntryKind::File) return true;
    std::string relative = strip_path_prefix(entry.path, path);
    if (!is_valid_utf8(relative)) relative = sanitize_utf8(relative);
    std::string_view text = relative;
    if (text.starts_with("./")) text.remove_prefix(2);
    if (!glob.value().matches(text)) return true;
    // The count includes the line feed that joins this entry to the previous one. That separator
    // is appended before the cap check, so the truncation note stands on its own line.
    size += text.size() + 1;
    if (!output.empty()) output += '\n';
    if (size > SEARCH_MAX_OUTPUT_BYTES) {
      output += fmt::format(fmt::runtime(kGlobTruncated), shown, SEARCH_MAX_OUTPUT_BYTES);
      // Returning false stops the walk. `shown` counts only the paths appended before the cap.
      return false;
    }
    output.append(text);
    ++shown;
    return true;
  });

  ToolOutput result;
  result.output = std::move(output);
  return result;
}

}  // namespace tavo
