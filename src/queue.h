// A bounded first-in first-out queue for handing values between threads, and
// a Notifier that lets one consumer wait on several queues at once.
//
// Thread safety: every method may be called from any thread. Any number of
// producers and consumers may share a queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vellaro {

// A wake-up counter. A consumer reads Epoch(), tries its queues, and if all
// were empty calls WaitPast(epoch): a put made after the Epoch() call ends the
// wait, so no wake-up is lost between the tries and the wait.
class Notifier {
 public:
  uint64_t Epoch() {
    std::lock_guard<std::mutex> lock(mu_);
    return epoch_;
  }
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }
  void WaitPast(uint64_t epoch) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return epoch_ != epoch; });
  }
  // WaitPast that gives up at `deadline`: false when it passed first.
  bool WaitPastUntil(uint64_t epoch, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return epoch_ != epoch; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ = 0;  // guarded by mu_
};

template <class T>
class BoundedQueue {
 public:
  // `notifier`, when given, is told of every value put; it must outlive the
  // queue.
  explicit BoundedQueue(size_t capacity, Notifier* notifier = nullptr)
      : capacity_(capacity), notifier_(notifier) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends.
  void Put(T value) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      notFull_.wait(lock, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(value));
    }
    Announce();
  }

  // Appends without waiting; false (and `value` dropped) when full.
  bool TryPut(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    Announce();
    return true;
  }

  // Appends without waiting, even past the capacity: for the few values that
  // must never be dropped, whose number the caller keeps small. Values put so
  // count against the capacity that TryPut and Put see.
  void PutBeyondCapacity(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(value));
    }
    Announce();
  }

  // Waits for a value and removes it.
  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return PopLocked(lock);
  }

  // Removes the oldest value, or returns nothing at once when empty.
  std::optional<T> TryTake() {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  // REQUIRES: mu_ is held through `lock` and items_ is not empty. Releases it.
  T PopLocked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return value;
  }

  void Announce() {
    notEmpty_.notify_one();
    if (notifier_ != nullptr) notifier_->Notify();
  }

  const size_t capacity_;
  Notifier* const notifier_;

  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;  // guarded by mu_
};

}  // namespace vellaro
