// SPDX-License-Identifier: MIT
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log.h"
#include "text.h"
#include "thread_annotations.h"

namespace vellaro {
namespace {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The socket address behind a NOTIFY_SOCKET value. An abstract name is
// counted by length, not ended by a NUL, so its length is exact.
Result<UnixAddress> unixAddress(std::string_view address) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  if (address.empty() || (address[0] != '/' && address[0] != '@')) {
    return Error{"not an absolute path or an abstract name"};
  }
  const bool abstract = address[0] == '@';
  // A path needs room for its terminating NUL; an abstract name does not.
  if (address.size() + (abstract ? 0 : 1) > sizeof a.addr.sun_path) return Error{"too long"};
  std::memcpy(a.addr.sun_path, address.data(), address.size());
  if (abstract) a.addr.sun_path[0] = '\0';
  a.len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  return a;
}

std::string takeEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string value = v != nullptr ? v : "";
  ::unsetenv(name);
  return value;
}

std::optional<uint64_t> readUnsigned(std::string_view text) {
  uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<int> openSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{ErrnoText(errno)};
  return fd;
}

// Sends `message` from `fd` to `address`; the context is the caller's.
Status sendOn(int fd, std::string_view address, std::string_view message) {
  Result<UnixAddress> to = unixAddress(address);
  if (!to.ok()) return Error{to.text()};
  // MSG_DONTWAIT: the dispatcher sends the watchdog's reports and must never
  // wait on the manager.
  const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to.value().addr), to.value().len);
  if (n < 0) return Error{ErrnoText(errno)};
  return Status::Ok();
}

std::string notifyContext(std::string_view address) {
  return "notify socket " + std::string(address) + ": ";
}

// The one status line of the process. The socket is opened by the first
// report and kept, as the notifier keeps its own.
struct StatusLine {
  Mutex mu;
  std::string address GUARDED_BY(mu);
  std::string last GUARDED_BY(mu);
  int fd GUARDED_BY(mu) = -1;
};

StatusLine& statusLine() {
  static StatusLine* const line = new StatusLine();  // lives as long as the process
  return *line;
}

}  // namespace

void SetServiceStatusSocket(std::string address) {
  StatusLine& s = statusLine();
  MutexLock lock(s.mu);
  s.address = std::move(address);
  s.last.clear();
}

void NotifyStatus(std::string_view text) {
  StatusLine& s = statusLine();
  // Sent under the lock, so that two threads' reports cannot overtake each
  // other on the way; a send never waits (MSG_DONTWAIT).
  MutexLock lock(s.mu);
  if (s.address.empty() || text == s.last) return;
  if (s.fd < 0) {
    Result<int> fd = openSocket();
    if (!fd.ok()) return;
    s.fd = fd.value();
  }
  if (sendOn(s.fd, s.address, "STATUS=" + std::string(text)).ok()) s.last = std::string(text);
}

Status sendNotification(std::string_view address, std::string_view message) {
  if (Result<UnixAddress> to = unixAddress(address); !to.ok()) {
    return Error{notifyContext(address) + to.text()};
  }
  Result<int> fd = openSocket();
  if (!fd.ok()) return Error{notifyContext(address) + fd.text()};
  const Status s = sendOn(fd.value(), address, message);
  ::close(fd.value());
  if (!s.ok()) return Error{notifyContext(address) + s.text()};
  return Status::Ok();
}

ServiceNotifier ServiceNotifier::FromEnvironment() {
  std::string address = takeEnv("NOTIFY_SOCKET");
  const std::string usec = takeEnv("WATCHDOG_USEC");
  const std::string pid = takeEnv("WATCHDOG_PID");
  if (!address.empty()) {
    if (Result<UnixAddress> a = unixAddress(address); !a.ok()) {
      Log("[WARN] NOTIFY_SOCKET ignored: " + Quote(address) + ": " + a.text());
      address.clear();
    }
  }
  std::optional<Clock::duration> period;
  if (!address.empty() && !usec.empty()) {
    const std::optional<uint64_t> us = readUnsigned(usec);
    const std::optional<uint64_t> forPid = pid.empty() ? std::nullopt : readUnsigned(pid);
    if (!us || *us == 0 || *us > 1'000'000'000'000'000) {
      Log("[WARN] WATCHDOG_USEC ignored: not a positive number of microseconds: " + Quote(usec));
    } else if (pid.empty() || (forPid && *forPid == static_cast<uint64_t>(::getpid()))) {
      period = std::chrono::microseconds(*us);
      if (*period < kMinWatchdogPeriod) {
        Log("[WARN] WATCHDOG_USEC " + usec +
            " is below 100 ms \u2014 watchdog reports go out only every 50 ms");
      }
    }
    // A watchdog meant for another process (WATCHDOG_PID) is not ours to feed.
  }
  return ServiceNotifier(std::move(address), period);
}

ServiceNotifier::ServiceNotifier(std::string address, std::optional<Clock::duration> watchdogPeriod,
                                 Clock::time_point now)
    : address_(std::move(address)), nextKeepAlive_(now) {
  if (!address_.empty() && watchdogPeriod && *watchdogPeriod > Clock::duration::zero()) {
    interval_ = std::max<Clock::duration>(*watchdogPeriod / 2, kMinKeepAliveInterval);
  }
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : address_(std::move(other.address_)),
      interval_(other.interval_),
      nextKeepAlive_(other.nextKeepAlive_),
      fd_(std::exchange(other.fd_, -1)),
      failing_(other.failing_) {
  other.address_.clear();
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::Ready() {
  send("READY=1");
}

void ServiceNotifier::Stopping() {
  send("STOPPING=1");
}

void ServiceNotifier::KeepAlive(Clock::time_point now) {
  if (!interval_ || now < nextKeepAlive_) return;
  send("WATCHDOG=1");
  nextKeepAlive_ = now + *interval_;
}

std::optional<ServiceNotifier::Clock::time_point> ServiceNotifier::NextKeepAlive() const {
  if (!interval_) return std::nullopt;
  return nextKeepAlive_;
}

void ServiceNotifier::send(std::string_view message) {
  if (address_.empty()) return;
  // One socket for the notifier's life: with a short watchdog period a
  // socket per report is most of what an idle daemon does.
  Status s;
  if (fd_ < 0) {
    Result<int> fd = openSocket();
    if (fd.ok()) {
      fd_ = fd.value();
    } else {
      s = Error{fd.text()};
    }
  }
  if (fd_ >= 0) s = sendOn(fd_, address_, message);
  if (!s.ok()) s = Error{notifyContext(address_) + s.text()};
  // A manager that has gone away would otherwise cost a line per watchdog
  // report.
  if (!s.ok() && !failing_) {
    Log("[WARN] Could not tell the service manager " + std::string(message) + ": " + s.text());
  }
  failing_ = !s.ok();
}

}  // namespace vellaro
