#include "tools/process_group_registry.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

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
// How often, and how long at most, the process that ends the groups after the program
// looks whether the program is gone yet.
constexpr long kExitPollNanos = 1'000'000;  // 1 ms
constexpr long kExitPolls = 2000;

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

bool any_tracked() noexcept {
  for (const auto& slot : g_groups) {
    if (slot.load() > 0) return true;
  }
  return false;
}

// In the process that outlives the program: away from the program's session and deaf
// to every signal that could end it early, with none of the program's files held open
// (a reader waiting for the end of the program's output must not wait for it).
void detach_from_program() noexcept {
  (void)::setsid();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) (void)::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::close_range(0, ~0U, 0);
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

void end_tracked_process_groups_after_exit(std::chrono::milliseconds grace) noexcept {
  if (!any_tracked()) return;
  const int saved_errno = errno;
  const pid_t program = ::getpid();
  const pid_t pid = ::_Fork();
  if (pid < 0) {
    // No process to leave it to: no grace then, the groups are killed at once.
    end_tracked_process_groups(std::chrono::milliseconds(0));
    errno = saved_errno;
    return;
  }
  if (pid > 0) {
    errno = saved_errno;
    return;
  }
  // The copy of the table this process got holds every group tracked at the signal.
  detach_from_program();
  // The program's children come to another parent only once all its threads are gone.
  for (long poll = 0; poll < kExitPolls && ::getppid() == program; ++poll) {
    const timespec pause{0, kExitPollNanos};
    ::nanosleep(&pause, nullptr);
  }
  end_tracked_process_groups(grace);
  ::_exit(0);
}

}  // namespace tavo
