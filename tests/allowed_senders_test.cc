// SPDX-License-Identifier: MIT
// Only the controllers: the command listener bound to one address, and
// serving only the senders it is told to, in a private network namespace
// that has two addresses of each family on its own loopback device.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net_testutil.h"
#include "testutil.h"
#include "udp.h"

namespace vellaro {
namespace {

using namespace testing;
using namespace std::string_literals;

bool loopbackUpHere() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// A UDP socket bound to `host` (IPv4 or IPv6 text), system-chosen port.
int socketAt(const std::string& host) {
  sockaddr_storage a{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) != 1) return -1;
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) != 1) return -1;
    len = sizeof a4;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendFrom(const std::string& from, const std::string& to, uint16_t port,
              std::string_view payload) {
  const int fd = socketAt(from);
  if (fd < 0) return false;
  sockaddr_storage a{};
  socklen_t len = 0;
  if (to.find(':') != std::string::npos) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, to.c_str(), &a6.sin6_addr);
    a6.sin6_port = htons(port);
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    inet_pton(AF_INET, to.c_str(), &a4.sin_addr);
    a4.sin_port = htons(port);
    len = sizeof a4;
  }
  const bool ok = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
                           len) == static_cast<ssize_t>(payload.size());
  ::close(fd);
  return ok;
}

// Starts a listener at `listenAddress` (empty: the wildcard) serving
// `allowed`; its port, or 0.
uint16_t startGatedListener(BoundedQueue<Request>& queue, const std::string& listenAddress,
                            const std::vector<std::string>& allowed) {
  Result<std::optional<BindAddress>> at = CommandAddress(listenAddress);
  Result<SenderGate> gate = CommandGate(allowed);
  if (!at.ok() || !gate.ok()) return 0;
  const int fd = bindCommandSocket(0, at.value());
  std::thread([fd, &queue, g = std::move(gate.value())]() mutable {
    serveCommands(fd, queue, std::move(g));
  }).detach();
  return PortOf(fd);
}

// What the listener queued next: the type and the sender's host.
std::string nextFrom(BoundedQueue<Request>& queue) {
  const std::optional<Request> r = TakeWithin(queue);
  if (!r) return "<nothing>";
  return r->Type + " from " + (r->From ? r->From->Host : "?");
}

TEST(AllowedSenders, OnlyListedSendersAreServedInPrivateNetwork) {
  if (!CanUnshareNetwork()) {
    GTEST_SKIP() << "no private network namespace here (needs root or CAP_SYS_ADMIN): the "
                    "allow-list is tested only on addresses of a namespace of its own";
  }
  EXPECT_SCENARIO_PASSES([](const CapturedLog& log) {
    std::string failures;
    if (::unshare(CLONE_NEWNET) != 0) return "unshare failed"s;
    if (!loopbackUpHere()) return "cannot bring lo up"s;
    // 127.0.0.2 is a loopback address already; a second IPv6 address needs
    // the ip tool, without which the IPv6 half is left out.
    const bool six = std::system("ip -6 addr add fd00::2/128 dev lo nodad 2>/dev/null") == 0 &&
                     socketAt("fd00::2") >= 0;

    static BoundedQueue<Request> queue(8);
    const uint16_t port = startGatedListener(queue, "::", {"127.0.0.1", "::1"});
    if (port == 0) return "no listener"s;
    Check(failures,
          log.WaitFor("[INFO] Listening on UDP [::]:" + std::to_string(port) +
                      " (unicast + broadcast)"),
          "no listening line for ::");

    // Three refused datagrams, then one that is served: the listener handles
    // them in order, so once the PING is queued the others have been seen.
    for (int i = 0; i < 3; ++i) {
      Check(failures, sendFrom("127.0.0.2", "127.0.0.1", port, "TEXT:intruder"), "send .2");
    }
    Check(failures, sendFrom("127.0.0.1", "127.0.0.1", port, "PING"), "send .1");
    Check(failures, nextFrom(queue) == "PING from 127.0.0.1", "PING from .1 not served");
    Check(failures, sendFrom("::1", "::1", port, "STOP"), "send ::1");
    Check(failures, nextFrom(queue) == "STOP from ::1", "STOP from ::1 not served");
    if (six) {
      Check(failures, sendFrom("fd00::2", "::1", port, "PING"), "send fd00::2");
      Check(failures, sendFrom("::1", "::1", port, "PING"), "send ::1");
      Check(failures, nextFrom(queue) == "PING from ::1", "fd00::2 served");
    }

    const std::string text = log.Text();
    Check(failures, CountLines(text, "Refused datagram from 127.0.0.2:") == 1,
          "not exactly one warning for 127.0.0.2");
    Check(failures,
          text.find("not an allowed sender (1 from this host since the last warning, 1 in all)") !=
              std::string::npos,
          "first warning has no count");
    Check(failures, text.find("intruder") == std::string::npos, "a refused datagram was read");
    Check(failures, !six || CountLines(text, "Refused datagram from [fd00::2]:") == 1,
          "no warning for fd00::2");
    Check(failures, queue.TryTake() == std::nullopt, "a refused datagram was queued");

    // Bound to the second address, the listener hears nothing sent to the
    // first, and no broadcast.
    const uint16_t second = startGatedListener(queue, "127.0.0.2", {});
    Check(failures,
          log.WaitFor("[INFO] Listening on UDP 127.0.0.2:" + std::to_string(second) +
                      " (unicast only)"),
          "no listening line for 127.0.0.2");
    Check(failures, sendFrom("127.0.0.1", "127.0.0.1", second, "STOP"), "send to .1");
    Check(failures, sendFrom("127.0.0.1", "127.0.0.2", second, "PING"), "send to .2");
    Check(failures, nextFrom(queue) == "PING from 127.0.0.1", "listener on .2 not served");
    Check(failures, queue.TryTake() == std::nullopt, "datagram to .1 served");
    return failures;
  });
}

// A listen address that is taken names it in the fatal line.
TEST(AllowedSenders, ATakenListenAddressIsFatal) {
  const int holder = OpenLoopback();
  ASSERT_GE(holder, 0);
  const uint16_t port = PortOf(holder);
  BindAddress at = ParseListenAddress("127.0.0.1").value();
  EXPECT_EXIT(bindCommandSocket(port, at), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] Cannot listen on UDP port 127.0.0.1:" + std::to_string(port) +
                  ": address already in use");
  ::close(holder);
}

}  // namespace
}  // namespace vellaro
