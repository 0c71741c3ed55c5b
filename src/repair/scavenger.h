#pragma once
// Recovers tool calls that the model wrote into its reasoning or answer text instead of
// sending them as structured calls.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "llm/tool_use.h"

namespace tavo {

struct RunContext;

// A text longer than this is not scanned.
inline constexpr std::size_t SCAVENGE_MAX_TEXT_BYTES = 102400;
// Calls accepted per answer.
inline constexpr std::size_t SCAVENGE_MAX_CALLS = 4;

struct ScavengeResult {
  std::vector<ToolUse> tool_uses;  // the answer's calls, the recovered ones at the end
  bool added = false;              // at least one call was recovered
};

// Receives each note to be logged as a "scavenge" event, in order.
using ScavengeNoteLogger = std::function<void(std::string_view note)>;

// Never fails. Calls equal to one already in `tool_uses` (same name and input) are not added.
ScavengeResult scavenge_tool_calls(const ScavengeNoteLogger& log, std::string_view reasoning,
                                   std::string_view content, std::vector<ToolUse> tool_uses);

// The same, logging the notes to the run's event log.
ScavengeResult scavenge_tool_calls(const RunContext& run, std::string_view reasoning,
                                   std::string_view content, std::vector<ToolUse> tool_uses);

}  // namespace tavo
