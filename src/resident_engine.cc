#include "resident_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "commands.h"
#include "text.h"

namespace vellaro {
namespace {

// No path line is this long; a longer one means the engine prints garbage.
constexpr size_t kMaxLine = 64 * 1024;
// Room for two outstanding lines of the longest request text, so that Send
// never waits on an engine that is busy synthesising.
constexpr int kInputPipeSize = 1 << 20;

Error engineError(const std::string& detail) {
  return Error{"resident engine: " + detail};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Removes every entry of the directory open at `dirFd` that is not itself a
// directory; the descriptor stays open.
void emptyDir(int dirFd) {
  const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Opens `dir` as a directory of this user, never through a link.
Result<int> openOwnDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return engineError("open " + dir + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return engineError(dir + ": not a directory of this user");
  }
  return fd;
}

// Whether the process behind `pidfd` has ended, without waiting.
bool hasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

EngineKey KeyFor(const std::string& voicePath, const Request& req) {
  return EngineKey{voicePath, scaleArguments(req)};
}

std::string OutputDir(const std::string& tmpWav) {
  return tmpWav + ".d";
}

Result<std::unique_ptr<ResidentEngine>> ResidentEngine::Prepare(const Config& cfg, EngineKey key) {
  const std::string dir = OutputDir(cfg.TmpWAV);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return engineError("mkdir " + dir + ": " + ErrnoText(errno));
  }
  Result<int> dirFd = openOwnDir(dir);
  if (!dirFd.ok()) return Error{dirFd.text()};
  // mkdir's mode passed through the umask; an old directory may have any.
  const bool modeSet = ::fchmod(dirFd.value(), 0700) == 0;
  const int modeErr = errno;
  emptyDir(dirFd.value());
  ::close(dirFd.value());
  if (!modeSet) return engineError("chmod " + dir + ": " + ErrnoText(modeErr));

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return engineError("inotify: " + ErrnoText(errno));
  if (::inotify_add_watch(watch, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    const int err = errno;
    ::close(watch);
    return engineError("watch " + dir + ": " + ErrnoText(err));
  }
  return std::unique_ptr<ResidentEngine>(new ResidentEngine(cfg, std::move(key), watch));
}

ResidentEngine::ResidentEngine(const Config& cfg, EngineKey key, int inotifyFd)
    : cfg_(cfg), dir_(OutputDir(cfg.TmpWAV)), key_(std::move(key)), inotifyFd_(inotifyFd) {}

ResidentEngine::~ResidentEngine() {
  Close(std::chrono::milliseconds(0));
}

Result<ChildSpec> ResidentEngine::Command() const {
  return EngineCommand(cfg_, key_.voicePath, key_.scaleArgs, EngineOutput::Directory(dir_));
}

Status ResidentEngine::Adopt(Child child) {
  stdinFd_ = child.TakeStdin();
  stdoutFd_ = child.TakeStdout();
  const int errFd = child.TakeStderr();
  child_.emplace(std::move(child));
  state_ = State::Running;
  ::fcntl(stdinFd_, F_SETPIPE_SZ, kInputPipeSize);  // best effort; see kInputPipeSize
  Result<std::unique_ptr<PipeDrain>> drain = PipeDrain::Start(errFd);
  if (!drain.ok()) {
    Close(std::chrono::milliseconds(0));
    return engineError(drain.text());
  }
  stderr_ = std::move(drain.value());
  return Status::Ok();
}

void ResidentEngine::finishEnd() {
  if (state_ != State::Running) return;
  // Waits without reaping, so that the pidfd (maybe in a kill slot) stays
  // valid until Close; a kill through it then does nothing.
  const Result<ChildOutcome> outcome = child_->AwaitEnd();
  // Everything it wrote is in the pipe now.
  if (stderr_) stderr_->Finish();
  endText_ = FailureText(outcome.ok() ? outcome.value().Text() : outcome.text(),
                         stderr_ ? stderr_->Text() : std::string());
  state_ = State::Ended;
  closeFd(stdinFd_);
}

Status ResidentEngine::Send(std::string_view line) {
  if (state_ != State::Running) {
    return endText_.empty() ? Status(engineError("not running")) : Status(Error{endText_});
  }
  if (line.find('\n') != std::string_view::npos) return engineError("line break in a line");
  std::string data(line);
  data.push_back('\n');
  Result<Flow> sent = WriteWatching(stdinFd_, data, child_->pidfd(), -1);
  if (!sent.ok()) return engineError(sent.text());
  if (sent.value() == Flow::Ended) {
    // An engine that closed its input while running cannot serve any more.
    killChild(child_->pidfd());
    finishEnd();
    return Error{endText_};
  }
  ++outstanding_;
  return Status::Ok();
}

void ResidentEngine::readEvents() {
  alignas(inotify_event) char buf[4096];
  while (true) {
    const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) eventsLost_ = true;
      if (ev->len > 0) closedNames_.insert(std::string(ev->name));
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

bool ResidentEngine::readOutput() {
  char buf[4096];
  while (stdoutFd_ >= 0) {
    const ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n > 0) {
      outBuf_.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else {
      closeFd(stdoutFd_);
    }
  }
  return false;
}

Result<std::string> ResidentEngine::checkPath(const std::string& line) const {
  const std::string prefix = dir_ + "/";
  const std::string_view name = std::string_view(line).substr(std::min(line.size(), prefix.size()));
  if (!line.starts_with(prefix) || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Error{"engine printed a path outside its directory: " + Quote(line)};
  }
  struct stat st {};
  if (::lstat(line.c_str(), &st) != 0) {
    return Error{"engine output " + Quote(line) + ": " + ErrnoText(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Error{"engine output " + Quote(line) + ": not a regular file"};
  return line;
}

Result<ResidentEngine::Piece> ResidentEngine::NextPath(int wakeFd) {
  if (state_ != State::Running && state_ != State::Ended) return engineError("not running");
  while (true) {
    if (!pending_) {
      const size_t nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        if (outstanding_ > 0) --outstanding_;
        Result<std::string> path = checkPath(line);
        if (!path.ok()) return Error{path.text()};
        pending_ = std::move(path.value());
      } else if (outBuf_.size() > kMaxLine) {
        outBuf_.clear();
        return engineError("an output line of over 64 KiB");
      }
    }
    if (pending_) {
      // A process that has ended has closed every file it wrote.
      if (closedNames_.erase(BaseName(*pending_)) > 0 || eventsLost_ || state_ == State::Ended) {
        Piece piece{false, std::move(*pending_)};
        pending_.reset();
        return piece;
      }
    } else if (state_ == State::Ended) {
      return Error{endText_};
    }

    pollfd fds[4] = {{wakeFd, POLLIN, 0},
                     {child_->pidfd(), POLLIN, 0},
                     {inotifyFd_, POLLIN, 0},
                     {stdoutFd_, POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return engineError("poll: " + ErrnoText(errno));
    }
    if (fds[0].revents != 0) return Piece{true, {}};
    if (fds[2].revents != 0) readEvents();
    if (fds[3].revents != 0) readOutput();
    if (fds[1].revents != 0) {
      // Whatever it printed is in the pipe by now.
      readOutput();
      finishEnd();
    }
  }
}

Result<bool> ResidentEngine::DiscardOutstanding(int wakeFd) {
  while (Outstanding() > 0) {
    Result<Piece> piece = NextPath(wakeFd);
    if (!piece.ok()) return Error{piece.text()};
    if (piece.value().woken) return false;
    ::unlink(piece.value().path.c_str());
  }
  return true;
}

bool ResidentEngine::ExitedWhileIdle() {
  if (state_ == State::Running && hasEnded(child_->pidfd())) finishEnd();
  return state_ == State::Ended;
}

void ResidentEngine::Close(std::chrono::milliseconds grace) {
  if (state_ == State::Closed) return;
  if (state_ == State::Running) {
    closeFd(stdinFd_);  // piper's signal to finish and exit
    pollfd p{child_->pidfd(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(grace.count(), INT_MAX)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) killChild(child_->pidfd());
    finishEnd();
  }
  if (child_) {
    Result<ChildOutcome> reaped = child_->Reap();
    (void)reaped;  // the end was taken by finishEnd already
    child_.reset();
  }
  stderr_.reset();
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(inotifyFd_);
  Result<int> dirFd = openOwnDir(dir_);
  if (dirFd.ok()) {
    emptyDir(dirFd.value());
    ::close(dirFd.value());
  }
  state_ = State::Closed;
}

}  // namespace vellaro
