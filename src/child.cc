// SPDX-License-Identifier: MIT
#include "child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc's header lacks the C++ linkage guard.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "pipe_io.h"
#include "text.h"

extern char** environ;
// glibc's clone under its exported internal name (clone is a weak alias of it).
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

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
  std::transform(strings.begin(), strings.end(), std::back_inserter(out),
                 [](const std::string& s) { return const_cast<char*>(s.c_str()); });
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

// Everything the child needs, prepared by the parent; the child only reads it.
struct ChildLaunch {
  ChildFds fds;
  const char* path;
  char* const* argv;
  char* const* envp;
};

// The child shares the parent's memory until its exec (the clone is
// vfork-like). So its code must write nothing of the parent's: no errno, no
// sanitizer or coverage bookkeeping, no libc wrapper that an interceptor could
// reach. It calls the kernel directly and is built without instrumentation.
#if defined(__clang__)
#define VELLARO_CHILD_SIDE \
  __attribute__((no_sanitize("address", "thread", "undefined", "coverage")))
#else
#define VELLARO_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

// A system call without libc: the kernel's result, -errno on failure.
VELLARO_CHILD_SIDE inline __attribute__((always_inline)) long rawSyscall(long nr, long a = 0,
                                                                         long b = 0, long c = 0,
                                                                         long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "the child start calls the kernel directly; add this architecture's system call"
#endif
}

template <class T>
VELLARO_CHILD_SIDE inline __attribute__((always_inline)) long arg(T* p) {
  return reinterpret_cast<long>(p);
}

// The kernel's own struct sigaction, which x86-64 and AArch64 share: handler,
// flags, restorer and mask, one word each. All zero it means the default
// action, no flags, nothing blocked.
using KernelSigaction = unsigned long[4];
constexpr long kKernelSigsetSize = sizeof(uint64_t);
constexpr long kLastSignal = 64;

[[noreturn]] VELLARO_CHILD_SIDE inline __attribute__((always_inline)) void reportAndExit(
    int reportFd, long err) {
  // A short write cannot happen for 4 bytes on an empty pipe; nothing else
  // could be done about it here anyway.
  const int code = static_cast<int>(err);
  rawSyscall(SYS_write, reportFd, arg(&code), sizeof code);
  for (;;) rawSyscall(SYS_exit_group, 127);
}

// Runs in the cloned child until its exec.
VELLARO_CHILD_SIDE int execChild(void* launchPtr) {
  const ChildLaunch& l = *static_cast<const ChildLaunch*>(launchPtr);
  // Handlers would be reset by execve anyway, but one running in here would
  // run on the parent's memory; ignored signals and the mask would survive
  // the exec. The parent blocked everything around the clone, so no handler
  // runs before the dispositions are back to default.
  const KernelSigaction dfl = {};
  for (long sig = 1; sig <= kLastSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      rawSyscall(SYS_rt_sigaction, sig, arg(dfl), 0, kKernelSigsetSize);
    }
  }
  const uint64_t none = 0;
  rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, kKernelSigsetSize);

  // The sources are above 2 (raiseAboveStdio), so dup3 never sees equal numbers.
  const int sources[3] = {l.fds.in, l.fds.out, l.fds.err};
  for (int target = 0; target < 3; ++target) {
    const long r = rawSyscall(SYS_dup3, sources[target], target, 0);
    if (r < 0) reportAndExit(l.fds.report, -r);
  }
  // Every descriptor of ours is close-on-exec already; this catches any that a
  // library opened without it. Old kernels lack the call, which is fine.
  rawSyscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  const long r = rawSyscall(SYS_execve, arg(l.path), arg(l.argv), arg(l.envp));
  reportAndExit(l.fds.report, -r);
}

// Room for the child's few frames until its exec. The parent thread is
// suspended meanwhile, so the child can borrow it from the parent's stack.
constexpr size_t kChildStackSize = 16 * 1024;

// Clones a child that runs execChild(launch) on the stack below `stackTop`,
// and returns once it has exec'd or exited: the parent waits for no more than
// that, and no page of the parent is copied. A user-mode emulator may turn
// this into a fork that returns at once; the report pipe still tells the
// outcome then. The child's pid, or -1 with errno set.
pid_t cloneChild(ChildLaunch& launch, unsigned char* stackTop) {
  // glibc's own entry rather than clone: ThreadSanitizer intercepts clone and
  // treats it as a fork, redoing its bookkeeping in the child, which here
  // would be the parent's bookkeeping.
  return __clone(execChild, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
}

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
  return "signal: " + SignalDescription(code) + (coreDumped ? " (core dumped)" : "");
}

std::string OutcomeText(const Result<ChildOutcome>& outcome) {
  return outcome.ok() ? outcome.value().Text() : outcome.text();
}

std::string FailureText(std::string failure, std::string_view errorOutput) {
  const std::string_view trimmed = TrimSpace(errorOutput);
  if (!trimmed.empty()) failure.append(" \u2014 stderr: ").append(trimmed);
  return failure;
}

std::string SignalDescription(int sig) {
  // sigdescr_np, unlike strsignal, is thread-safe.
  const char* d = ::sigdescr_np(sig);
  std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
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
  ChildLaunch child{
      {launch.pipeStdin ? inRead.fd : devNull.fd, launch.pipeStdout ? outWrite.fd : devNull.fd,
       launch.pipeStderr ? errWrite.fd : devNull.fd, reportWrite.fd},
      launch.path.c_str(),
      argv.data(),
      envp.data()};

  // With every signal blocked across the clone, no handler of the daemon can
  // run in the child before execChild has reset them.
  alignas(64) unsigned char stack[kChildStackSize];
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t started = cloneChild(child, stack + sizeof stack);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (started < 0) return startError(launch.path, cloneErr);

  // The child's ends must close here, or end of file would never come.
  closeFd(inRead.fd);
  closeFd(errWrite.fd);
  closeFd(outWrite.fd);
  closeFd(reportWrite.fd);

  Child result;
  result.pid_ = started;
  // Not reaped yet, so its pid cannot have been reused.
  result.pidfd_ = ::pidfd_open(started, 0);
  if (result.pidfd_ < 0) {
    const int err = errno;
    ::kill(started, SIGKILL);
    while (::waitpid(started, nullptr, 0) < 0 && errno == EINTR) {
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
    waitPidfd(result.pidfd_, info);
    closeFd(result.pidfd_);
    return startError(launch.path, execErr);
  }
  // End of file: the report pipe closed on a successful exec.
  result.stdinFd_ = inWrite.release();
  result.stderrFd_ = errRead.release();
  result.stdoutFd_ = outRead.release();
  return result;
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

// One read from `fd` into `chunk`, whose bytes go to `out`; read's result.
ssize_t readInto(int fd, std::string& chunk, OutputTail& out) {
  const ssize_t r = ::read(fd, chunk.data(), chunk.size());
  if (r > 0) out.Append(std::string_view(chunk.data(), static_cast<size_t>(r)));
  return r;
}

}  // namespace

std::string Child::Communicate(std::string_view input) {
  SigpipeGuard guard;
  OutputTail errOut;
  std::string chunk(64 * 1024, '\0');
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
      const ssize_t r = readInto(stderrFd_, chunk, errOut);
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
    const ssize_t r = readInto(stderrFd_, chunk, errOut);
    if (r <= 0 && !(r < 0 && errno == EINTR)) closeFd(stderrFd_);
  }
  CloseAll();
  return errOut.Text();
}

Result<ChildOutcome> Child::AwaitEnd() {
  if (pidfd_ < 0) return Error{"wait: child already reaped"};
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error{"wait: " + ErrnoText(errno)};
  return outcomeOf(info);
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
