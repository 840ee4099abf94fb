// SPDX-License-Identifier: MIT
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"
#include "thread_annotations.h"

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

// The most of a child's standard error that Communicate keeps. An engine that
// floods its error output must cost the daemon neither memory nor a log line
// of that size; its last words, where the reason for a failure stands, are
// what is kept.
inline constexpr size_t kMaxErrorOutput = 64 * 1024;

// Keeps the last `limit` bytes of everything appended, and counts the rest.
// Memory stays within about three times the limit, whatever is appended.
class OutputTail {
 public:
  explicit OutputTail(size_t limit = kMaxErrorOutput) : limit_(limit) {}

  void Append(std::string_view bytes);

  // Everything appended when it fits the limit. Otherwise its last `limit`
  // bytes or fewer, starting at a UTF-8 character rather than inside one,
  // after the mark "[... N bytes cut] " that says how many bytes were left out.
  std::string Text() const;

 private:
  size_t limit_;
  std::string buf_;       // the end of the stream; at most 2 * limit_ + what one Append adds
  uint64_t dropped_ = 0;  // bytes of the stream's beginning no longer in buf_
};

// How a watched wait ended.
enum class Flow {
  Done,   // the work is complete
  Woken,  // the wake descriptor became readable first
  Ended,  // the other side has ended (its process, or its end of the pipe)
  Due,    // the deadline came first
};

// Writes all of `data` to the non-blocking pipe `fd`, polling while it is
// full. Returns Woken as soon as `wakeFd` is readable and Ended once `endFd`
// (a pidfd) is readable or the reader has closed its end, and Due once
// `until` has passed with the pipe still full; part of `data` may have been
// written then. Either descriptor may be -1 for none, and `until` empty for
// no deadline. SIGPIPE never reaches the process. Other failures read
// "write: " and the reason. `written`, when given, receives how many bytes
// of `data` went into the pipe, whatever the outcome.
Result<Flow> WriteWatching(int fd, std::string_view data, int endFd, int wakeFd,
                           std::optional<std::chrono::steady_clock::time_point> until = {},
                           size_t* written = nullptr);

// A thread that reads a pipe until its end of file or until Finish, keeping
// its end as an OutputTail does, so that a child that runs for long tells its
// failure the same way as one that runs once. The writer never blocks on a
// full pipe.
//
// It can also watch for one line that holds a given text (a child saying it
// is ready), and tell when it first came. The watch keeps at most the last
// kMarkWindow bytes of the line being read, so a child that writes endless
// lines costs nothing more; a marker beyond that window of its line is not
// seen.
class PipeDrain {
 public:
  static constexpr size_t kMarkWindow = 256;

  // Takes ownership of `fd` (a non-blocking read end) whatever the result.
  // Fails only when the system refuses a thread or an eventfd ("drain: ...").
  // With a non-empty `marker`, MarkFd becomes readable once a complete line
  // holding it has been read.
  static Result<std::unique_ptr<PipeDrain>> Start(int fd, size_t limit = kMaxErrorOutput,
                                                  std::string marker = {});

  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;
  ~PipeDrain();  // Finish

  // Reads what the pipe holds right now, stops the thread and closes the
  // pipe. Call it once the writer has ended: everything it wrote is then
  // taken, without waiting for an end of file that a process it left behind
  // could hold off for ever. Later calls do nothing.
  void Finish();

  // What is kept so far, as OutputTail::Text gives it.
  std::string Text() const EXCLUDES(mu_);

  // Readable (and left so) once the marker's line has been read; -1 without
  // a marker. Owned by this object; valid until it is destroyed.
  int MarkFd() const { return markFd_; }
  // When the marker's line was read; empty before, or without a marker.
  std::optional<std::chrono::steady_clock::time_point> MarkedAt() const EXCLUDES(mu_);

 private:
  PipeDrain(int fd, int stopFd, int markFd, size_t limit, std::string marker);
  void run() EXCLUDES(mu_);
  // Follows the lines of `bytes` for the marker; the drain thread only.
  void watch(std::string_view bytes) REQUIRES(mu_);

  // Constant after construction.
  const int fd_;      // owned; read by the thread alone, closed by Finish
  const int stopFd_;  // owned eventfd; written by Finish
  const int markFd_;  // owned eventfd, or -1; written once by the thread
  const std::string marker_;

  mutable Mutex mu_;
  OutputTail kept_ GUARDED_BY(mu_);
  std::string line_ GUARDED_BY(mu_);  // the end of the line being read, for the marker
  std::optional<std::chrono::steady_clock::time_point> markedAt_ GUARDED_BY(mu_);

  std::thread thread_;     // joined by Finish
  bool finished_ = false;  // owner's thread only
};

}  // namespace vellaro
