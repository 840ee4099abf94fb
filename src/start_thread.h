// SPDX-License-Identifier: MIT
// Starting a thread as a value: std::thread reports a refused thread (the
// system is out of tasks or address space) by throwing std::system_error,
// and an exception that escapes ends the daemon by abort, without a line in
// the log. StartThread turns the refusal into an Error, so that start-up can
// end with a "[FATAL]" line and a request can end with an error status.
//
// Every thread of the daemon is started through StartThread.
//
// Thread safety: StartThread may be called from any thread. A
// ScopedThreadRefusal acts on the thread that made it alone.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "error.h"

namespace vellaro {

namespace internal {
// Non-zero while a ScopedThreadRefusal of the calling thread lives: the errno
// value that StartThread reports instead of starting a thread.
int RefusedThreadError();
// "thread: <the system's text for err>".
Error ThreadError(int err);
}  // namespace internal

// Starts a thread that runs fn(args...). Fails with "thread: <reason>" (for
// example "thread: resource temporarily unavailable") when the system
// refuses it; nothing runs then, and `fn` and `args` are dropped.
template <class F, class... Args>
Result<std::thread> StartThread(F&& fn, Args&&... args) {
  if (const int err = internal::RefusedThreadError(); err != 0) return internal::ThreadError(err);
  try {
    return std::thread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return internal::ThreadError(e.code().value());
  } catch (const std::bad_alloc&) {
    return internal::ThreadError(ENOMEM);
  }
}

// A seam for tests: while it lives, every StartThread on the thread that made
// it fails as if the system had refused the thread with `err` (EAGAIN, as
// pthread_create reports a lack of tasks or memory). Other threads start
// theirs as usual, so a test can refuse the threads of one request only.
class ScopedThreadRefusal {
 public:
  explicit ScopedThreadRefusal(int err = EAGAIN);
  ~ScopedThreadRefusal();
  ScopedThreadRefusal(const ScopedThreadRefusal&) = delete;
  ScopedThreadRefusal& operator=(const ScopedThreadRefusal&) = delete;

 private:
  int saved_;
};

}  // namespace vellaro
