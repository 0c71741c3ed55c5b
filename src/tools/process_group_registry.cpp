#include "tools/process_group_registry.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <atomic>

namespace tavo {

namespace {

// 0 marks a free slot, kClaimed one being filled. Read by signal handlers, so no lock
// and nothing that allocates.
std::array<std::atomic<pid_t>, kMaxTrackedProcessGroups> g_groups{};
// The owner of each slot's group; written before the group is.
std::array<std::atomic<ProcessGroupOwner>, kMaxTrackedProcessGroups> g_owners{};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<ProcessGroupOwner>::is_always_lock_free);

std::atomic<ProcessGroupOwner> g_next_owner{kMainRunGroups + 1};

constexpr pid_t kClaimed = -1;
constexpr long kGracePollNanos = 10'000'000;  // 10 ms

// Whether any process of the group is left; a zombie leader still counts until it
// is reaped, so the wait may take the whole grace for such a group.
bool group_alive(pid_t group) noexcept { return ::kill(-group, 0) == 0 || errno == EPERM; }

// TERM to the groups of the slots `chosen` picks, up to `grace` for them to go, then
// KILL to what is left; the slots are freed. A slot whose group was forgotten in the
// meantime is left alone, so a reused id is never hit.
template <typename Chosen>
void end_groups(Chosen chosen, std::chrono::milliseconds grace) noexcept {
  const int saved_errno = errno;
  bool any = false;
  for (std::size_t i = 0; i < kMaxTrackedProcessGroups; ++i) {
    const pid_t group = g_groups[i].load();
    if (group > 0 && chosen(i) && ::kill(-group, SIGTERM) == 0) any = true;
  }
  if (any) {
    const long polls = static_cast<long>(grace.count()) * 1'000'000 / kGracePollNanos;
    for (long poll = 0; poll < polls; ++poll) {
      bool left = false;
      for (std::size_t i = 0; i < kMaxTrackedProcessGroups && !left; ++i) {
        const pid_t group = g_groups[i].load();
        left = group > 0 && chosen(i) && group_alive(group);
      }
      if (!left) break;
      const timespec pause{0, kGracePollNanos};
      ::nanosleep(&pause, nullptr);
    }
  }
  for (std::size_t i = 0; i < kMaxTrackedProcessGroups; ++i) {
    pid_t group = g_groups[i].load();
    if (group <= 0 || !chosen(i)) continue;
    if (g_groups[i].compare_exchange_strong(group, 0)) ::kill(-group, SIGKILL);
  }
  errno = saved_errno;
}

}  // namespace

ProcessGroupOwner new_process_group_owner() { return g_next_owner.fetch_add(1); }

bool track_process_group(pid_t group, ProcessGroupOwner owner) {
  if (group <= 0) return false;
  for (std::size_t i = 0; i < kMaxTrackedProcessGroups; ++i) {
    pid_t expected = 0;
    if (!g_groups[i].compare_exchange_strong(expected, kClaimed)) continue;
    g_owners[i].store(owner);
    g_groups[i].store(group);
    return true;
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
  end_groups([](std::size_t) { return true; }, grace);
}

void end_process_groups_of(ProcessGroupOwner owner, std::chrono::milliseconds grace) noexcept {
  end_groups([owner](std::size_t slot) { return g_owners[slot].load() == owner; }, grace);
}

}  // namespace tavo
