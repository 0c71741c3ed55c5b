#include "tools/process_group_registry.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <atomic>

namespace tavo {

namespace {

// 0 marks a free slot. Read by signal handlers, so no lock and nothing that allocates.
std::array<std::atomic<pid_t>, kMaxTrackedProcessGroups> g_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr long kGracePollNanos = 10'000'000;  // 10 ms

// Whether any process of the group is left; a zombie leader still counts until it
// is reaped, so the wait may take the whole grace for such a group.
bool group_alive(pid_t group) noexcept { return ::kill(-group, 0) == 0 || errno == EPERM; }

}  // namespace

bool track_process_group(pid_t group) {
  if (group <= 0) return false;
  for (auto& slot : g_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, group)) return true;
  }
  return false;
}

void untrack_process_group(pid_t group) {
  if (group <= 0) return;
  for (auto& slot : g_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void untrack_process_group_if_empty(pid_t group) {
  if (!group_alive(group)) untrack_process_group(group);
}

void end_tracked_process_groups(std::chrono::milliseconds grace) noexcept {
  const int saved_errno = errno;
  bool any = false;
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    if (group > 0 && ::kill(-group, SIGTERM) == 0) any = true;
  }
  if (any) {
    const long polls = static_cast<long>(grace.count()) * 1'000'000 / kGracePollNanos;
    for (long i = 0; i < polls; ++i) {
      bool left = false;
      for (auto& slot : g_groups) {
        const pid_t group = slot.load();
        if (group > 0 && group_alive(group)) left = true;
      }
      if (!left) break;
      const timespec pause{0, kGracePollNanos};
      ::nanosleep(&pause, nullptr);
    }
  }
  for (auto& slot : g_groups) {
    const pid_t group = slot.exchange(0);
    if (group > 0) ::kill(-group, SIGKILL);
  }
  errno = saved_errno;
}

}  // namespace tavo
