#pragma once
// An unbounded multi-producer channel. The receiver learns when every sender is gone,
// so a dropped sending side wakes the waiter instead of leaving it blocked.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tavo {

template <typename T>
class Channel {
 public:
  enum class RecvStatus { Value, Timeout, Closed };

  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
  }

  // Blocks until a value arrives or the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // Waits at most `timeout`; `out` is set only when a value came.
  template <typename Rep, typename Period>
  RecvStatus recv_for(std::optional<T>& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    if (!queue_.empty()) {
      out = pop_locked();
      return RecvStatus::Value;
    }
    return closed_ ? RecvStatus::Closed : RecvStatus::Timeout;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Marks the sending side finished; values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// A sending handle that closes the channel when the last copy is dropped.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> channel)
      : guard_(std::make_shared<Guard>(std::move(channel))) {}

  void send(T value) const {
    if (guard_) guard_->channel->send(std::move(value));
  }
  explicit operator bool() const { return guard_ != nullptr; }

 private:
  struct Guard {
    explicit Guard(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<Channel<T>> channel;
    ~Guard() {
      if (channel) channel->close();
    }
  };
  std::shared_ptr<Guard> guard_;
};

}  // namespace tavo
