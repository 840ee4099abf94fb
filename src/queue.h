// SPDX-License-Identifier: MIT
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
#include <optional>
#include <utility>

#include "thread_annotations.h"

namespace vellaro {

// A wake-up counter. A consumer reads Epoch(), tries its queues, and if all
// were empty calls WaitPast(epoch): a put made after the Epoch() call ends the
// wait, so no wake-up is lost between the tries and the wait.
class Notifier {
 public:
  uint64_t Epoch() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return epoch_;
  }
  void Notify() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }
  void WaitPast(uint64_t epoch) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (epoch_ == epoch) lock.Wait(cv_);
  }
  // WaitPast that gives up at `deadline`: false when it passed first.
  bool WaitPastUntil(uint64_t epoch, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (epoch_ == epoch) {
      if (!lock.WaitUntil(cv_, deadline)) return epoch_ != epoch;
    }
    return true;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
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
  void Put(T value) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      while (items_.size() >= capacity_) lock.Wait(notFull_);
      items_.push_back(std::move(value));
    }
    Announce();
  }

  // Appends without waiting; false (and `value` dropped) when full.
  bool TryPut(T value) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    Announce();
    return true;
  }

  // Appends without waiting, even past the capacity: for the few values that
  // must never be dropped, whose number the caller keeps small. Values put so
  // count against the capacity that TryPut and Put see.
  void PutBeyondCapacity(T value) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(value));
    }
    Announce();
  }

  // Waits for a value and removes it.
  T Take() EXCLUDES(mu_) {
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      while (items_.empty()) lock.Wait(notEmpty_);
      value = popLocked();
    }
    notFull_.notify_one();
    return std::move(*value);
  }

  // Removes the oldest value, or returns nothing at once when empty.
  std::optional<T> TryTake() EXCLUDES(mu_) {
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      value = popLocked();
    }
    notFull_.notify_one();
    return value;
  }

  size_t Size() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  // REQUIRES: items_ is not empty.
  T popLocked() REQUIRES(mu_) {
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  void Announce() {
    notEmpty_.notify_one();
    if (notifier_ != nullptr) notifier_->Notify();
  }

  const size_t capacity_;
  Notifier* const notifier_;

  Mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace vellaro
