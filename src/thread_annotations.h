// SPDX-License-Identifier: MIT
// Lock contracts that the compiler checks. With clang and -Wthread-safety,
// a field marked GUARDED_BY(mu) may only be touched while `mu` is held, a
// method marked REQUIRES(mu) only be called with it held, and one marked
// EXCLUDES(mu) only without it; other compilers read the marks as comments.
//
// libstdc++'s std::mutex carries no such marks, so the guarded classes use
// Mutex and MutexLock below, which wrap it and add nothing at run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELLARO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELLARO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELLARO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELLARO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELLARO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELLARO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELLARO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELLARO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELLARO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELLARO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELLARO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELLARO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vellaro {

// A std::mutex that the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Wait and WaitUntil let a condition variable
// release and take it again; the lock is held whenever they return, and the
// caller tests its condition in a loop around them (a predicate in a lambda
// would be out of the analysis's sight).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // False once `deadline` has passed.
  bool WaitUntil(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vellaro
