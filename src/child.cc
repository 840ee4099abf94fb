#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc's header lacks the C++ linkage guard.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "text.h"

extern char** environ;

namespace vellaro {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes the descriptor it holds unless released; for the error paths of Start.
class FdGuard {
 public:
  FdGuard() = default;
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { closeFd(fd); }
  int release() { return std::exchange(fd, -1); }
  int fd = -1;
};

// Moves `fd` to a number above 2 (close-on-exec kept), so that the child's
// dup2 onto 0, 1 and 2 can never overwrite a descriptor it still has to dup.
// Only a daemon started with some of 0, 1, 2 closed gets such low numbers.
bool raiseAboveStdio(int& fd) {
  if (fd > 2) return true;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (high < 0) return false;
  ::close(fd);
  fd = high;
  return true;
}

// Opens a pipe whose two ends are close-on-exec and above 2.
bool openPipe(FdGuard& readEnd, FdGuard& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return raiseAboveStdio(readEnd.fd) && raiseAboveStdio(writeEnd.fd);
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Error startError(const std::string& path, int err) {
  return Error{"fork/exec " + path + ": " + ErrnoText(err)};
}

// The descriptors the child puts on 0, 1 and 2, and the pipe that carries an
// exec failure back to the parent.
struct ChildFds {
  int in;
  int out;
  int err;
  int report;
};

[[noreturn]] void reportAndExit(int reportFd, int err) {
  // A short write cannot happen for 4 bytes on an empty pipe; nothing else
  // could be done about it here anyway.
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child of a possibly multi-threaded process: only
// async-signal-safe calls from here to execve.
[[noreturn]] void execChild(const ChildFds& fds, const char* path, char* const argv[],
                            char* const envp[]) {
  // Handlers would be reset by execve anyway; ignored signals and the mask
  // would not. The parent blocked everything around fork, so no handler of
  // the daemon runs in here before this point.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(fds.in, 0) < 0 || ::dup2(fds.out, 1) < 0 || ::dup2(fds.err, 2) < 0) {
    reportAndExit(fds.report, errno);
  }
  // Every descriptor of ours is close-on-exec already; this catches any that a
  // library opened without it. Old kernels lack the call, which is fine.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  reportAndExit(fds.report, errno);
}

// Blocks SIGPIPE in the calling thread while it lives, and on the way out
// discards a SIGPIPE that its own writes raised. A write to a pipe raises
// SIGPIPE in the writing thread only, so this keeps the daemon alive whatever
// the process-wide disposition is.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &saved_);
    wasPending_ = pending();
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!wasPending_ && pending()) {
      const timespec zero{};
      while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  static bool pending() {
    sigset_t set;
    return ::sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
  }

  sigset_t pipeSet_;
  sigset_t saved_;
  bool wasPending_ = false;
};

Result<ChildOutcome> outcomeOf(const siginfo_t& info) {
  ChildOutcome o;
  switch (info.si_code) {
    case CLD_EXITED:
      o.kind = ChildOutcome::Kind::Exited;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      o.kind = ChildOutcome::Kind::Signaled;
      o.coreDumped = info.si_code == CLD_DUMPED;
      break;
    default:
      return Error{"wait: unexpected child state " + std::to_string(info.si_code)};
  }
  o.code = info.si_status;
  return o;
}

// Reaps the child behind `pidfd`, waiting for its end.
int waitPidfd(int pidfd, siginfo_t& info) {
  int r;
  do {
    info = siginfo_t{};
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const Error notFound{"exec: " + Quote(name) + ": executable file not found in $PATH"};
  const char* pathVar = std::getenv("PATH");
  if (name.empty() || hasNul(name) || pathVar == nullptr) return notFound;
  const std::string_view dirs = pathVar;
  size_t start = 0;
  while (start <= dirs.size() && !dirs.empty()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    start = end + 1;
  }
  return notFound;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string ChildOutcome::Text() const {
  if (kind == Kind::Exited) return "exit status " + std::to_string(code);
  // sigdescr_np, unlike strsignal, is thread-safe.
  const char* d = ::sigdescr_np(code);
  std::string text = d != nullptr ? d : "signal " + std::to_string(code);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "signal: " + text + (coreDumped ? " (core dumped)" : "");
}

void killChild(int pidfd) {
  // Failure means the child is gone already, which is what was wanted.
  ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
}

Result<Child> Child::Start(const ChildSpec& launch) {
  bool nul = hasNul(launch.path);
  for (const auto& s : launch.argv) nul = nul || hasNul(s);
  for (const auto& s : launch.env) nul = nul || hasNul(s);
  if (nul || launch.argv.empty()) return startError(launch.path, EINVAL);

  std::vector<char*> argv = pointers(launch.argv);
  std::vector<char*> envp = pointers(launch.env);

  FdGuard devNull, inRead, inWrite, errRead, errWrite, reportRead, reportWrite;
  FdGuard outRead, outWrite;
  devNull.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull.fd < 0 || !raiseAboveStdio(devNull.fd)) {
    return Error{"open /dev/null: " + ErrnoText(errno)};
  }
  if ((launch.pipeStdin && (!openPipe(inRead, inWrite) || !setNonBlocking(inWrite.fd))) ||
      (launch.pipeStderr && (!openPipe(errRead, errWrite) || !setNonBlocking(errRead.fd))) ||
      (launch.pipeStdout && (!openPipe(outRead, outWrite) || !setNonBlocking(outRead.fd))) ||
      !openPipe(reportRead, reportWrite)) {
    return startError(launch.path, errno);
  }
  const ChildFds fds{launch.pipeStdin ? inRead.fd : devNull.fd,
                     launch.pipeStdout ? outWrite.fd : devNull.fd,
                     launch.pipeStderr ? errWrite.fd : devNull.fd, reportWrite.fd};

  // With every signal blocked across fork, no handler of the daemon can run in
  // the child before execChild has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t forked = ::fork();
  if (forked == 0) execChild(fds, launch.path.c_str(), argv.data(), envp.data());
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (forked < 0) return startError(launch.path, forkErr);

  // The child's ends must close here, or end of file would never come.
  closeFd(inRead.fd);
  closeFd(errWrite.fd);
  closeFd(outWrite.fd);
  closeFd(reportWrite.fd);

  Child child;
  child.pid_ = forked;
  // Not reaped yet, so its pid cannot have been reused.
  child.pidfd_ = ::pidfd_open(forked, 0);
  if (child.pidfd_ < 0) {
    const int err = errno;
    ::kill(forked, SIGKILL);
    while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
    }
    return startError(launch.path, err);
  }

  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.fd, &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    siginfo_t info;
    waitPidfd(child.pidfd_, info);
    closeFd(child.pidfd_);
    return startError(launch.path, execErr);
  }
  // End of file: the report pipe closed on a successful exec.
  child.stdinFd_ = inWrite.release();
  child.stderrFd_ = errRead.release();
  child.stdoutFd_ = outRead.release();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdinFd_(std::exchange(other.stdinFd_, -1)),
      stderrFd_(std::exchange(other.stderrFd_, -1)),
      stdoutFd_(std::exchange(other.stdoutFd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdinFd_ = std::exchange(other.stdinFd_, -1);
    stderrFd_ = std::exchange(other.stderrFd_, -1);
    stdoutFd_ = std::exchange(other.stdoutFd_, -1);
  }
  return *this;
}

Child::~Child() {
  CloseAll();
  if (pidfd_ >= 0) {
    killChild(pidfd_);
    siginfo_t info;
    waitPidfd(pidfd_, info);
    closeFd(pidfd_);
  }
}

void Child::CloseAll() {
  closeFd(stdinFd_);
  closeFd(stderrFd_);
  closeFd(stdoutFd_);
}

namespace {

// One read of up to 64 KiB from `fd`, appended to `out`; read's result.
ssize_t readAppend(int fd, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  const size_t had = out.size();
  out.resize(had + kChunk);
  const ssize_t r = ::read(fd, out.data() + had, kChunk);
  out.resize(had + (r > 0 ? static_cast<size_t>(r) : 0));
  return r;
}

}  // namespace

std::string Child::Communicate(std::string_view input) {
  SigpipeGuard guard;
  std::string errOut;
  size_t fed = 0;
  if (input.empty()) closeFd(stdinFd_);
  bool ended = pidfd_ < 0;

  while (!ended) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, errIdx = -1, endIdx = -1;
    if (stdinFd_ >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {stdinFd_, POLLOUT, 0};
    }
    if (stderrFd_ >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {stderrFd_, POLLIN, 0};
    }
    endIdx = static_cast<int>(n);
    fds[n++] = {pidfd_, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to do with the pipes; Reap still waits.
      break;
    }

    // One write and one read per round, so that neither side starves the other.
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      const ssize_t w = ::write(stdinFd_, input.data() + fed, input.size() - fed);
      if (w > 0) fed += static_cast<size_t>(w);
      // EPIPE means the child has closed its end: the rest is dropped.
      const bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
      if (failed || fed == input.size()) closeFd(stdinFd_);
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) {
      const ssize_t r = readAppend(stderrFd_, errOut);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) closeFd(stderrFd_);
    }
    if (endIdx >= 0 && fds[endIdx].revents != 0) {
      ended = true;
      // Whatever still holds the read end (a grandchild) is not ours to feed.
      closeFd(stdinFd_);
    }
  }
  // Everything the child wrote is in the pipe by now. A process it left
  // behind may hold the write end open for as long as it likes; waiting for
  // that end of file would hold the job, and every job after it, hostage.
  while (stderrFd_ >= 0) {
    const ssize_t r = readAppend(stderrFd_, errOut);
    if (r <= 0 && !(r < 0 && errno == EINTR)) closeFd(stderrFd_);
  }
  CloseAll();
  return errOut;
}

Result<ChildOutcome> Child::Reap() {
  CloseAll();
  if (pidfd_ < 0) return Error{"wait: child already reaped"};
  siginfo_t info;
  const int err = waitPidfd(pidfd_, info);
  closeFd(pidfd_);
  if (err != 0) return Error{"wait: " + ErrnoText(err)};
  return outcomeOf(info);
}

}  // namespace vellaro
