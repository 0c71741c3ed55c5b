/*
 * Owns the threads started for sub-agents. start wraps each body so that no exception leaves it,
 * and sets a shared ended flag as its last step. join_ended reaps the threads whose flag is set
 * before each launch, and join_all, run by the destructor and by move assignment, waits for the
 * rest.
 */
#include "agent/sub_agent_threads.h"

#include <algorithm>
#include <utility>

namespace tavo {

SubAgentThreads& SubAgentThreads::operator=(SubAgentThreads&& other) noexcept {
  if (this != &other) {
    // Joins this object's own threads first, since destroying a joinable std::thread would
    // terminate the program.
    join_all();
    threads_ = std::move(other.threads_);
  }
  return *this;
}

SubAgentThreads::~SubAgentThreads() { join_all(); }

void SubAgentThreads::start(std::function<void()> body) {
  join_ended();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.reserve(threads_.size() + 1);  // so that a failure below leaves nothing running unowned
  std::thread thread([body = std::move(body), ended]() noexcept {
    try {
      body();
    } catch (...) {
      // Nothing may leave the thread.
    }
    ended->store(true, std::memory_order_release);
  });
  threads_.push_back(Running{std::move(thread), std::move(ended)});
}

void SubAgentThreads::join_all() noexcept {
  for (Running& running : threads_) {
    if (running.thread.joinable()) running.thread.join();
  }
  threads_.clear();
}

void SubAgentThreads::join_ended() noexcept {
  auto still_running = std::partition(threads_.begin(), threads_.end(), [](const Running& running) {
    return running.ended->load(std::memory_order_acquire);
  });
  for (auto it = threads_.begin(); it != still_running; ++it) {
    if (it->thread.joinable()) it->thread.join();
  }
  threads_.erase(threads_.begin(), still_running);
}

}  // namespace tavo
