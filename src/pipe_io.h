// The pipes of children that live longer than one call: a write that waits
// on a full pipe while watching for a wake-up and for the reader's end, a
// guard that keeps SIGPIPE away from the writing thread, and a thread that
// drains a read end for as long as the child writes, keeping a bounded part
// of what it read.
//
// Thread safety: WriteWatching and SigpipeGuard act on the calling thread
// only. A PipeDrain runs one thread of its own; Text may be called from any
// thread, Finish from the owner's.
#pragma once

#include <signal.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"

namespace vellaro {

// Blocks SIGPIPE in the calling thread while it lives, and on the way out
// discards a SIGPIPE that the thread's own writes raised meanwhile. A write
// to a broken pipe raises SIGPIPE in the writing thread alone, so this keeps
// the daemon alive whatever the process-wide disposition is.
class SigpipeGuard {
 public:
  SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard();

 private:
  sigset_t pipeSet_;
  sigset_t saved_;
  bool wasPending_ = false;
};

// How a watched wait ended.
enum class Flow {
  Done,   // the work is complete
  Woken,  // the wake descriptor became readable first
  Ended,  // the other side has ended (its process, or its end of the pipe)
};

// Writes all of `data` to the non-blocking pipe `fd`, polling while it is
// full. Returns Woken as soon as `wakeFd` is readable and Ended once `endFd`
// (a pidfd) is readable or the reader has closed its end; part of `data` may
// have been written then. Either descriptor may be -1 for none. SIGPIPE never
// reaches the process. Other failures read "write: " and the reason.
Result<Flow> WriteWatching(int fd, std::string_view data, int endFd, int wakeFd);

// A thread that reads a pipe until its end of file or until Finish, keeping
// at most `limit` bytes of it: the first ones (Keep::Head: a failing
// program's first lines say why), or the last ones (Keep::Tail: for a program
// that logs for as long as it runs). The writer never blocks on a full pipe.
class PipeDrain {
 public:
  enum class Keep { Head, Tail };

  // Takes ownership of `fd` (a non-blocking read end) whatever the result.
  // Fails only when the system refuses a thread or an eventfd ("drain: ...").
  static Result<std::unique_ptr<PipeDrain>> Start(int fd, size_t limit, Keep keep);

  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;
  ~PipeDrain();  // Finish

  // Reads what the pipe holds right now, stops the thread and closes the
  // pipe. Call it once the writer has ended: everything it wrote is then
  // taken, without waiting for an end of file that a process it left behind
  // could hold off for ever. Later calls do nothing.
  void Finish();

  // What is kept so far. A tail that had to drop bytes starts at the first
  // line that is kept whole (when it holds a line break), so it never opens
  // in the middle of a character of a line-oriented log.
  std::string Text() const;

 private:
  PipeDrain(int fd, int stopFd, size_t limit, Keep keep);
  void run();
  // REQUIRES: mu_ is held.
  void keepLocked(std::string_view bytes);

  // Constant after construction.
  const int fd_;      // owned; read by the thread alone, closed by Finish
  const int stopFd_;  // owned eventfd; written by Finish
  const size_t limit_;
  const Keep keep_;

  mutable std::mutex mu_;
  std::string kept_;      // guarded by mu_; a tail may run up to 2 * limit_
  bool dropped_ = false;  // guarded by mu_; bytes were left out

  std::thread thread_;     // joined by Finish
  bool finished_ = false;  // owner's thread only
};

}  // namespace vellaro
