#pragma once
// The Glob tool: lists the files below a directory whose paths match a glob pattern.
#include <cstddef>
#include <string_view>

#include "tools/tool.h"

namespace tavo {

// Output cap of both search tools, applied before the runner's own cap.
inline constexpr std::size_t SEARCH_MAX_OUTPUT_BYTES = 100000;

inline constexpr std::string_view kNoPatternProvided = "Error: no pattern provided";
inline constexpr std::string_view kInvalidGlobPattern = "Error: invalid glob pattern '{}': {}";
inline constexpr std::string_view kGlobTruncated = "... truncated: {} files shown, output > {} bytes";

class GlobTool : public Tool {
 public:
  std::string_view name() const override { return "Glob"; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

// The directory the walk of `pattern` can start from, relative to the search path: the
// pattern's literal text before its first wildcard (escapes resolved, so an escaped
// wildcard is literal text), up to its last '/'; empty when there is none.
std::string glob_base_directory(std::string_view pattern);

}  // namespace tavo
