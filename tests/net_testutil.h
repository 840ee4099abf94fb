// SPDX-License-Identifier: MIT
// Helpers for the network tests: loopback UDP sockets, private network
// namespaces, waiting on a queue with a deadline, and running a scenario in a
// fresh process whose log is captured.
//
// Scenarios whose threads never end (listeners, senders, heartbeats) or whose
// log must be read run isolated: gtest's "threadsafe" death-test style
// re-executes the test binary, so the child has none of the parent's threads
// and its own standard error, and everything it starts ends with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queue.h"

namespace vellaro::testing {

// Generous: these bound waits for events, they do not time anything.
constexpr std::chrono::seconds kEventTimeout{20};

// A UDP socket bound to 127.0.0.1 at `port` (0: system-chosen). -1 on failure.
inline int OpenLoopback(uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// Sends `payload` from `fd` to 127.0.0.1:port.
inline bool SendTo(int fd, uint16_t port, std::string_view payload) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
                  sizeof a) == static_cast<ssize_t>(payload.size());
}

struct Datagram {
  std::string payload;  // whole, however long
  uint16_t fromPort = 0;
  std::string fromHost;
};

// The next datagram on `fd`, or nothing once `timeout` has passed.
inline std::optional<Datagram> Receive(int fd, std::chrono::milliseconds timeout = kEventTimeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::vector<char> buf(70000);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const ssize_t n =
      ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return std::nullopt;
  Datagram d;
  d.payload.assign(buf.data(), static_cast<size_t>(n));
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
    d.fromPort = ntohs(a6.sin6_port);
  } else {
    const auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
    d.fromPort = ntohs(a4.sin_port);
  }
  d.fromHost = host;
  return d;
}

// Whether this process may make a private network namespace (root or
// CAP_SYS_ADMIN); probed in a child so that this process keeps its own.
inline bool CanUnshareNetwork() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A queue that lives as long as the process, for threads that never end.
// REQUIRES: called from the test's main thread only.
template <class T>
BoundedQueue<T>& ImmortalQueue(size_t capacity) {
  static auto* const pool = new std::deque<BoundedQueue<T>>();
  return pool->emplace_back(capacity);
}

// Takes the next value, or nothing once `timeout` has passed.
template <class T>
std::optional<T> TakeWithin(BoundedQueue<T>& q, std::chrono::milliseconds timeout = kEventTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto v = q.TryTake()) return v;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Polls `cond` until it holds or `timeout` has passed.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = kEventTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The log of an isolated scenario: standard error goes to an unlinked file.
class CapturedLog {
 public:
  explicit CapturedLog(int fd) : fd_(fd) {}

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }

  // The lines without their 27-character date and time stamp.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    const std::string text = Text();
    size_t i = 0;
    while (i < text.size()) {
      size_t end = text.find('\n', i);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(i, end - i);
      out.push_back(line.size() >= 27 ? line.substr(27) : line);
      i = end + 1;
    }
    return out;
  }

  bool WaitFor(std::string_view needle) const {
    return Eventually([&] { return Text().find(needle) != std::string::npos; });
  }

 private:
  int fd_;
};

// A scenario returns its failures, one per line; empty means it passed.
using Scenario = std::function<std::string(const CapturedLog&)>;

// Runs in the isolated child: the scenario with its log captured, then the
// verdict as the exit status (0 passed), with failures and the log on the
// child's standard error for gtest to show.
[[noreturn]] inline void RunScenario(const Scenario& scenario) {
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  char path[] = "/tmp/vellaro-test-log-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (saved < 0 || fd < 0) ::_exit(3);
  ::unlink(path);
  ::dup2(fd, STDERR_FILENO);
  CapturedLog log(fd);
  std::string failures = scenario(log);
  // Sanitizer reports land in the captured log, not in gtest's view.
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    if (log.Text().find(report) != std::string::npos) failures += "sanitizer report\n";
  }
  if (failures.empty()) ::_exit(0);
  const std::string report = "FAILED:\n" + failures + "\n--- log ---\n" + log.Text();
  [[maybe_unused]] ssize_t w = ::write(saved, report.data(), report.size());
  ::_exit(1);
}

// Appends `what` to `failures` unless `ok`.
inline void Check(std::string& failures, bool ok, const std::string& what) {
  if (!ok) failures += what + "\n";
}

}  // namespace vellaro::testing

// Runs `scenario` in a fresh copy of the test binary; see above.
#define EXPECT_SCENARIO_PASSES(...)                                                              \
  do {                                                                                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                              \
    EXPECT_EXIT(::vellaro::testing::RunScenario(__VA_ARGS__), ::testing::ExitedWithCode(0), ""); \
  } while (0)
