#pragma once
// The threads of the sub-agents that one agent state launched. They are joined before
// their owner goes, so no sub-agent runs on past the prompt that started it, nor past
// the end of the program: a batch that stops waiting for its sub-agents raises their
// interrupt flag, and the join waits only for them to wind down.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tavo {

class SubAgentThreads {
 public:
  SubAgentThreads() = default;
  SubAgentThreads(SubAgentThreads&&) noexcept = default;
  SubAgentThreads& operator=(SubAgentThreads&& other) noexcept;
  SubAgentThreads(const SubAgentThreads&) = delete;
  SubAgentThreads& operator=(const SubAgentThreads&) = delete;
  ~SubAgentThreads();

  // Runs `body` on a thread of its own; throws std::system_error when no thread can be
  // made. Threads that have ended are joined first, so they do not pile up.
  void start(std::function<void()> body);

  // Blocks until every thread started here has ended.
  void join_all() noexcept;

  // The threads started here and not yet joined.
  std::size_t size() const { return threads_.size(); }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void join_ended() noexcept;

  std::vector<Running> threads_;
};

}  // namespace tavo
