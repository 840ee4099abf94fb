// SPDX-License-Identifier: MIT
#include "pipe_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

#include "start_thread.h"
#include "text.h"

namespace vellaro {

// The signal is blocked before the pending set is read, so a SIGPIPE noted here came before the
// guard and not from a write made under it.
SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipeSet_);
  sigaddset(&pipeSet_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &saved_);
  sigset_t pending;
  wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  sigset_t pending;
  // A standard signal does not queue: one pending from before and one raised by our own write are
  // a single entry. Taking it would swallow the earlier one, so it is left. This must run before
  // the mask is restored, which would deliver the signal.
  if (!wasPending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{};
    while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

Result<Flow> WriteWatching(int fd, std::string_view data, int endFd, int wakeFd,
                           std::optional<std::chrono::steady_clock::time_point> until,
                           size_t* written) {
  SigpipeGuard guard;
  size_t done = 0;
  size_t ignored = 0;
  size_t& out = written != nullptr ? *written : ignored;
  out = 0;
  while (done < data.size()) {
    int wait = -1;
    if (until) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 and reporting Due
      // early. A deadline already past gives 0: one poll without waiting, which still writes if
      // the pipe has room.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    // poll skips a negative descriptor and leaves its revents 0, which is how -1 means none.
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {endFd, POLLIN, 0}, {fd, POLLOUT, 0}};
    const int r = ::poll(fds, 3, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error{"write: " + ErrnoText(errno)};
    }
    // A timeout after a positive wait is not yet Due; it falls through to the `continue` below,
    // and the next round measures the time left again.
    if (r == 0 && wait == 0) return Flow::Due;
    if (fds[0].revents != 0) return Flow::Woken;
    if (fds[1].revents != 0) return Flow::Ended;
    // An error on the pipe also counts here: the write then fails with EPIPE and gives Ended.
    if (fds[2].revents == 0) continue;
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      out = done;
    } else if (w < 0 && errno == EPIPE) {
      return Flow::Ended;
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return Error{"write: " + ErrnoText(errno)};
    }
  }
  return Flow::Done;
}

Result<std::unique_ptr<PipeDrain>> PipeDrain::Start(int fd, size_t limit, std::string marker) {
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int markFd = marker.empty() ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0 || (!marker.empty() && markFd < 0)) {
    // Saved first, since the closes below may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (stopFd >= 0) ::close(stopFd);
    return Error{"drain: eventfd: " + ErrnoText(err)};
  }
  std::unique_ptr<PipeDrain> drain(new PipeDrain(fd, stopFd, markFd, limit, std::move(marker)));
  Result<std::thread> thread = StartThread(&PipeDrain::run, drain.get());
  if (!thread.ok()) {
    drain->finished_ = true;  // no thread to stop; the destructor closes the rest
    ::close(fd);
    ::close(stopFd);
    return Error{"drain: " + thread.text()};
  }
  drain->thread_ = std::move(thread.value());
  return drain;
}

PipeDrain::PipeDrain(int fd, int stopFd, int markFd, size_t limit, std::string marker)
    : fd_(fd), stopFd_(stopFd), markFd_(markFd), marker_(std::move(marker)), kept_(limit) {}

// Finish joins the thread first, so watch can no longer write to markFd_ when it is closed.
PipeDrain::~PipeDrain() {
  Finish();
  if (markFd_ >= 0) ::close(markFd_);
}

void PipeDrain::watch(std::string_view bytes) {
  if (marker_.empty() || markedAt_) return;
  for (size_t nl; !bytes.empty(); bytes.remove_prefix(nl + 1)) {
    nl = bytes.find('\n');
    line_.append(bytes.substr(0, nl));
    // With 500 bytes held and 100 added, 600 exceeds 512, so the first 344 go and 256 stay.
    // Trimming only past twice the window spares a move on each small read.
    if (line_.size() > 2 * kMarkWindow) line_.erase(0, line_.size() - kMarkWindow);
    if (nl == std::string_view::npos) return;
    if (line_.find(marker_) != std::string::npos) {
      markedAt_ = std::chrono::steady_clock::now();
      line_.clear();
      const uint64_t one = 1;
      ssize_t ignored = ::write(markFd_, &one, sizeof one);  // cannot fail on a fresh eventfd
      (void)ignored;
      return;
    }
    line_.clear();
  }
}

std::optional<std::chrono::steady_clock::time_point> PipeDrain::MarkedAt() const {
  MutexLock lock(mu_);
  return markedAt_;
}

void PipeDrain::Finish() {
  if (finished_) return;
  finished_ = true;
  const uint64_t one = 1;
  ssize_t ignored = ::write(stopFd_, &one, sizeof one);  // cannot fail on a fresh eventfd
  (void)ignored;
  // Joined before the closes, because the thread still polls and reads both descriptors until it
  // ends.
  thread_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void PipeDrain::run() {
  char buf[16 * 1024];
  bool stopping = false;
  while (true) {
    if (!stopping) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // stopFd_ is never read, so it stays readable. Once stopping, the loop skips poll and reads
      // until the pipe is empty, which the non-blocking read reports as EAGAIN.
      stopping = fds[1].revents != 0;
      if (fds[0].revents == 0 && !stopping) continue;
    }
    const ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r > 0) {
      MutexLock lock(mu_);
      kept_.Append(std::string_view(buf, static_cast<size_t>(r)));
      watch(std::string_view(buf, static_cast<size_t>(r)));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // End of file, an error, or (when stopping) nothing more right now.
    if (r == 0 || errno != EAGAIN || stopping) break;
  }
  // The thread ends only when Finish asks, so that it is always joined: a
  // process that exits without tearing down (the daemon on a signal) leaves
  // no finished thread behind that nobody joined.
  while (!stopping) {
    pollfd stop{stopFd_, POLLIN, 0};
    stopping = ::poll(&stop, 1, -1) > 0 || (errno != EINTR);
  }
}

std::string PipeDrain::Text() const {
  MutexLock lock(mu_);
  return kept_.Text();
}

void OutputTail::Append(std::string_view bytes) {
  buf_.append(bytes);
  // Trimmed only once twice the limit has built up, so that each byte is
  // moved at most once or twice however small the pieces are.
  if (buf_.size() > 2 * limit_) {
    const size_t extra = buf_.size() - limit_;
    buf_.erase(0, extra);
    dropped_ += extra;
  }
}

std::string OutputTail::Text() const {
  if (dropped_ == 0 && buf_.size() <= limit_) return buf_;
  // buf_ may hold up to twice the limit between trims. With limit 100, 101 bytes dropped and 130
  // held, start is 30: the mark says 131 bytes cut and 100 follow.
  size_t start = buf_.size() - std::min(buf_.size(), limit_);
  // A UTF-8 character is at most 4 bytes: skip at most 3 continuation bytes.
  for (int i = 0;
       i < 3 && start < buf_.size() && (static_cast<unsigned char>(buf_[start]) & 0xC0) == 0x80;
       ++i) {
    ++start;
  }
  return "[... " + std::to_string(dropped_ + start) + " bytes cut] " + buf_.substr(start);
}

}  // namespace vellaro
