#pragma once
// The process groups of the tools' children that may still be running. Each child
// leads a group of its own, so the terminal's Ctrl+C never reaches it; the program
// ends every group listed here on its way out, whichever way that is. Each group is
// listed with the run that started it, so that a sub-agent cut off by its deadline
// can end its own groups at once. The table is a fixed array of atomics so that a
// signal handler can read it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavo {

inline constexpr std::size_t kMaxTrackedProcessGroups = 512;
// How long the groups have after TERM before they are killed.
inline constexpr std::chrono::milliseconds kProcessGroupGrace{200};

// The run that started a group: the main run, or a sub-agent with a number of its own.
using ProcessGroupOwner = std::uint64_t;
inline constexpr ProcessGroupOwner kMainRunGroups = 0;

// A number no other run has had.
ProcessGroupOwner new_process_group_owner();

// Records a group (its leader's pid) started by `owner`. False when the table is full.
bool track_process_group(pid_t group, ProcessGroupOwner owner = kMainRunGroups);

// Forgets a group whose members are all gone.
void untrack_process_group(pid_t group);

// Forgets the group unless a process of it is still running (a background job the
// command left behind), which is then ended on the way out.
void untrack_process_group_if_empty(pid_t group);

// Sends TERM to every tracked group, waits up to `grace` for them to be gone, then
// sends KILL to whatever is left and forgets them all. Async-signal-safe.
void end_tracked_process_groups(std::chrono::milliseconds grace = kProcessGroupGrace) noexcept;

// The same for the groups `owner` started; the others stay.
void end_process_groups_of(ProcessGroupOwner owner, std::chrono::milliseconds grace = kProcessGroupGrace) noexcept;

// For a signal handler that is about to end the process: leaves the ending of every
// tracked group to a process of its own, which waits until this whole process is gone
// (so that nothing of it runs on once a tool is told to stop), then sends TERM, waits
// up to `grace` and sends KILL. Returns at once. Async-signal-safe.
void end_tracked_process_groups_after_exit(std::chrono::milliseconds grace = kProcessGroupGrace) noexcept;

}  // namespace tavo
