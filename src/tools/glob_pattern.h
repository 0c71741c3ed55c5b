#pragma once
// Glob patterns: `*`, `?`, `**`, character classes "[...]", alternatives "{a,b}" and
// backslash escapes, matched against a whole path text. Case-sensitive.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace tavo {

struct GlobOptions {
  // When false (the default), `*`, `?` and classes also match '/'; when true they never
  // do (ignore-file patterns).
  bool literal_separator = false;
  // "{a,b}" alternatives; when false, braces and commas are ordinary characters.
  bool alternatives = true;
  // Match bytes instead of UTF-8 characters (ignore-file patterns, raw file names).
  bool byte_mode = false;
};

// Error texts of the matcher.
inline constexpr std::string_view kGlobUnclosedClass = "unclosed character class; missing ']'";
inline constexpr std::string_view kGlobInvalidRange = "invalid range; '{}' > '{}'";
inline constexpr std::string_view kGlobUnclosedAlternates = "unclosed alternate group; missing '}'";
inline constexpr std::string_view kGlobUnopenedAlternates = "unopened alternate group; missing '{'";
inline constexpr std::string_view kGlobDanglingEscape = "dangling '\\'";
inline constexpr std::string_view kGlobNestedTooDeep = "alternate groups nested deeper than {}";

// Deepest nesting of "{...}" groups a pattern may have; each level is translated by a
// nested call.
inline constexpr int GLOB_MAX_ALTERNATIVE_DEPTH = 64;

// `**` is recursive only as a whole path component: "**/x" matches x at any depth
// (also at the top), "x/**" everything below x, "a/**/b" zero or more directories
// between; elsewhere it acts like `*`.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern, GlobOptions options = {});

  // Whether the whole of `path` matches.
  bool matches(std::string_view path) const;

  const std::string& pattern() const { return pattern_; }
  // The regular expression the pattern was translated into.
  const std::string& regex_text() const { return regex_text_; }

 private:
  std::string pattern_;
  std::string regex_text_;
  std::shared_ptr<const re2::RE2> regex_;
};

}  // namespace tavo
