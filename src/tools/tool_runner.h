#pragma once
// Runs one tool call by name and turns every outcome into a capped ToolRunResult.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace tavo {

struct ToolUse;

// What the runner hands back for one call.
struct ToolRunResult {
  std::string id;       // call id of the ToolUse
  std::string name;     // tool name as the model wrote it
  std::string content;  // capped (and, when asked, cleaned) output; file summary first for Read/Write
  std::string display;  // the tool's display text (for Edit at least the first line of content)
  std::optional<std::int32_t> exit_code;
  bool failed = false;  // the tool (or its lookup) failed; content carries the error
  bool interrupted = false;  // the user stopped the call; not a failure of the tool
  std::map<std::string, std::string> string_args;  // copy of the call's string arguments
  bool is_sub_agent = false;
  std::optional<std::string> prompt;       // SubAgent only
  std::optional<std::string> description;  // SubAgent only
  bool fork = false;                       // SubAgent only: "fork" is "1" or "true"
};

// The tail of a cut output begins after the fifth line feed counted from the end.
inline constexpr std::size_t TRUNCATION_TAIL_BREAKS = 5;
inline constexpr std::size_t TRUNCATION_SLACK = 20;
// Files up to this size are read for the Read/Write summary line.
inline constexpr std::uint64_t SUMMARY_READ_LIMIT = 1048576;

inline constexpr std::string_view kToolExecutionFailed = "Error: tool execution failed: {}";
inline constexpr std::string_view kUnknownTool = "unknown tool: {}";
inline constexpr std::string_view kTruncationMarker =
    "\n\n[... truncated: showing first/last portions of {} bytes ...]\n\n";
inline constexpr std::string_view kRepeatedLineNote = "  [previous line repeated {} times]";

// Runs one call; never fails. Blocks the calling thread for the whole call.
ToolRunResult run_tool(const ToolUse& call, const ToolContext& context);

// Caps `text` to `cap` bytes: head, truncation marker, tail. The result never
// exceeds cap + the marker's length; cuts fall on character boundaries. The marker
// names `full_length` when given (the output's length before anything was dropped
// on capture), else the text's own length.
std::string truncate_tool_output(std::string_view text, std::uint64_t cap,
                                 std::optional<std::uint64_t> full_length = std::nullopt);
// The same for a text of which only the two ends are held: `omitted_bytes` bytes stood
// at `omitted_at`. Each end must hold at least `cap` bytes. `full_length`, when given,
// is named by the marker in place of the held length plus the omitted bytes.
std::string truncate_tool_output(std::string_view text, std::uint64_t cap, std::size_t omitted_at,
                                 std::uint64_t omitted_bytes,
                                 std::optional<std::uint64_t> full_length = std::nullopt);

// Strips terminal colour sequences and folds runs of identical non-blank lines.
std::string clean_tool_output(std::string_view text);

}  // namespace tavo
