#pragma once
// The transcript the terminal UI starts with: the end of the session's event log.
#include <filesystem>
#include <vector>

#include "tui/tui_app.h"

namespace tavo {

// Entries for the session's events from the tenth-last user input on; empty when
// there is nothing to replay.
std::vector<TranscriptEntry> replay_transcript(const std::filesystem::path& events_path);

}  // namespace tavo
