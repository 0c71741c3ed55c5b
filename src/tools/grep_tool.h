#pragma once
// The Grep tool: searches file contents line by line with an RE2 regular expression and
// reports each matching line as "path:line:text", optionally with context lines.
#include <cstddef>
#include <string_view>

#include "tools/glob_tool.h"
#include "tools/tool.h"

namespace tavo {

inline constexpr std::size_t GREP_MAX_RESULTS = 1000;

inline constexpr std::string_view kInvalidRegexPattern = "Error: invalid regex pattern '{}': {}";
inline constexpr std::string_view kInvalidGrepGlob = "Error: invalid glob '{}': {}";
inline constexpr std::string_view kGrepResultsTruncated = "... truncated at {} results";
inline constexpr std::string_view kGrepOutputTruncated = "... truncated: output > {} bytes";

class GrepTool : public Tool {
 public:
  std::string_view name() const override { return "Grep"; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
