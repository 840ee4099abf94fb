// SPDX-License-Identifier: MIT
#include "status.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "text.h"
#include "udp.h"

namespace vellaro {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

Error AddrError(const std::string& addr, const char* why) {
  return Error{"address " + addr + ": " + why};
}

// Where one status datagram goes: the host from Dest at the status port.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // endpoint text for the log, "ip:port" or "[ip]:port"
};

// Reads `host` as a literal IP address. Names are never looked up: the
// getaddrinfo call is numeric-only and is there for IPv6 zones ("fe80::1%eth0").
Result<Target> ResolveHost(const std::string& host, int64_t port) {
  Target t;
  const auto wirePort = htons(static_cast<uint16_t>(port));  // used only when in range
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto& a = reinterpret_cast<sockaddr_in&>(t.addr);
    a.sin_family = AF_INET;
    a.sin_addr = v4;
    a.sin_port = wirePort;
    t.len = sizeof a;
    t.text = JoinHostPort(host, port);
    return t;
  }
  // Without a colon glibc would accept inet_aton forms such as "127.1" here.
  if (host.find(':') == std::string::npos) return AddrError(host, "not a literal IP address");
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return AddrError(host, "not a literal IP address");
  }
  sockaddr_in6 v6{};
  std::memcpy(&v6, res->ai_addr, std::min<size_t>(sizeof v6, res->ai_addrlen));
  freeaddrinfo(res);

  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    // An IPv4 host in IPv6 clothing goes out over the IPv4 socket.
    auto& a = reinterpret_cast<sockaddr_in&>(t.addr);
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    a.sin_port = wirePort;
    t.len = sizeof a;
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    t.text = JoinHostPort(buf, port);
    return t;
  }
  v6.sin6_port = wirePort;
  std::memcpy(&t.addr, &v6, sizeof v6);
  t.len = sizeof v6;
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, buf, sizeof buf, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
  }
  t.text = JoinHostPort(buf, port);
  return t;
}

// The sockets of the sender task. The IPv6 one is opened on the first IPv6
// destination, since the listener hands out IPv4 senders only.
class Sockets {
 public:
  explicit Sockets(int fd4) : fd4_(fd4) {}

  // Sends `payload` to `t`; the system's error text on failure.
  Status Send(const Target& t, std::string_view payload) {
    int fd = fd4_;
    if (t.addr.ss_family == AF_INET6) {
      if (fd6_ < 0) fd6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd6_ < 0) return Error{ErrnoText(errno)};
      fd = fd6_;
    }
    for (;;) {
      const ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&t.addr), t.len);
      if (n >= 0) return Status::Ok();
      if (errno != EINTR) return Error{ErrnoText(errno)};
    }
  }

 private:
  const int fd4_;
  int fd6_ = -1;  // opened on first use; a failed open is retried on the next IPv6 send
};

void DeliverOne(Sockets& sockets, int64_t statusPort, const StatusMsg& msg) {
  Result<std::pair<std::string, std::string>> split = splitDest(msg.Dest);
  Result<Target> target = split.ok() ? ResolveHost(split.value().first, statusPort)
                                     : Result<Target>(Error{split.text()});
  if (!target.ok()) {
    Log("[WARN] Cannot parse status dest " + Quote(msg.Dest) + ": " + target.text());
    return;
  }
  const Target& t = target.value();
  // Messages put on the queue without sendStatus are cut here.
  const std::string_view payload = FitDatagram(msg.Message);
  Status sent = statusPort < 0 || statusPort > 65535
                    ? Status(Error{"port " + std::to_string(statusPort) + " out of range"})
                    : sockets.Send(t, payload);
  if (sent.ok()) {
    Log("[DEBUG] Status → " + t.text + " : " + std::string(payload));
  } else if (sent.text().find("network is unreachable") == std::string::npos) {
    // With no route at all (no interface up) every heartbeat would warn.
    Log("[WARN] Status send failed to " + t.text + ": " + sent.text());
  }
}

void SleepUntil(const timespec& when) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

[[noreturn]] void SleepForever() {
  for (;;) ::pause();
}

}  // namespace

std::string_view FitDatagram(std::string_view message) {
  if (message.size() <= kMaxDatagram) return message;
  size_t end = kMaxDatagram;
  // The last character kept must be whole: a lead byte among the last three
  // kept that announces more bytes than remain goes, with what follows it.
  // Bytes that are not UTF-8 are cut like any other.
  for (size_t back = 1; back <= 3 && back <= end; ++back) {
    const auto c = static_cast<unsigned char>(message[end - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) end -= back;
    break;
  }
  return message.substr(0, end);
}

void sendStatus(StatusQueue& statusCh, std::string dest, std::string message) {
  message.resize(FitDatagram(message).size());
  // The text is kept for the warning, since TryPut drops what it cannot queue.
  std::string dropped = message;
  if (!statusCh.TryPut(StatusMsg{std::move(dest), std::move(message)})) {
    Log("[WARN] Status channel full — dropped: " + dropped);
  }
}

void sendJobStatus(StatusQueue& statusCh, std::string dest, std::string message) {
  statusCh.PutBeyondCapacity(StatusMsg{std::move(dest), std::move(message)});
}

Result<std::pair<std::string, std::string>> splitDest(const std::string& dest) {
  const size_t i = dest.rfind(':');
  if (i == std::string::npos) return AddrError(dest, "missing port in address");
  std::string host;
  size_t j = 0;  // no '[' may stand from here on
  size_t k = 0;  // no ']' may stand from here on
  if (dest[0] == '[') {
    const size_t end = dest.find(']');
    if (end == std::string::npos) return AddrError(dest, "missing ']' in address");
    if (end + 1 == dest.size()) return AddrError(dest, "missing port in address");
    if (end + 1 != i) {
      if (dest[end + 1] == ':') return AddrError(dest, "too many colons in address");
      return AddrError(dest, "missing port in address");
    }
    host = dest.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = dest.substr(0, i);
    if (host.find(':') != std::string::npos) return AddrError(dest, "too many colons in address");
  }
  if (dest.find('[', j) != std::string::npos) return AddrError(dest, "unexpected '[' in address");
  if (dest.find(']', k) != std::string::npos) return AddrError(dest, "unexpected ']' in address");
  return std::make_pair(std::move(host), dest.substr(i + 1));
}

Result<int> openStatusSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{ErrnoText(errno)};
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{ErrnoText(err)};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{ErrnoText(err)};
  }
  return fd;
}

void serveStatus(int fd, int64_t statusPort, StatusQueue& statusCh) {
  Sockets sockets(fd);
  for (;;) DeliverOne(sockets, statusPort, statusCh.Take());
}

int openStatusSender(int64_t statusPort) {
  Result<int> fd = openStatusSocket();
  if (!fd.ok()) LogFatal("[FATAL] Cannot open status UDP socket: " + fd.text());
  Log("[INFO] Status sender ready (replies to sender-ip:" + std::to_string(statusPort) + ")");
  return fd.value();
}

void runStatusSender(int64_t statusPort, StatusQueue& statusCh) {
  serveStatus(openStatusSender(statusPort), statusPort, statusCh);
}

bool heartbeatTick(const timespec& start, int64_t intervalSec, int64_t k, timespec& out) {
  int64_t periodNanos = 0;
  int64_t offset = 0;
  int64_t sec = 0;
  if (intervalSec <= 0 || k < 1) return false;
  if (__builtin_mul_overflow(intervalSec, kNanosPerSecond, &periodNanos)) return false;
  if (__builtin_mul_overflow(intervalSec, k, &offset)) return false;
  if (__builtin_add_overflow(static_cast<int64_t>(start.tv_sec), offset, &sec)) return false;
  out.tv_sec = static_cast<time_t>(sec);
  out.tv_nsec = start.tv_nsec;
  return true;
}

void runHeartbeat(const Config& cfg, StatusQueue& statusCh) {
  const int64_t interval = cfg.HeartbeatInterval;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  start.tv_sec += 2;
  SleepUntil(start);

  // Ticks are computed from the start rather than from the previous tick, so
  // lateness never adds up; ticks missed while held up are skipped, not burst.
  int64_t k = 1;
  for (;;) {
    timespec tick{};
    if (!heartbeatTick(start, interval, k, tick)) SleepForever();
    SleepUntil(tick);
    sendStatus(statusCh, "255.255.255.255:0", "READY");

    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed =
        (now.tv_sec - start.tv_sec) * kNanosPerSecond + (now.tv_nsec - start.tv_nsec);
    k = std::max(k + 1, elapsed / (interval * kNanosPerSecond) + 1);
  }
}

}  // namespace vellaro
