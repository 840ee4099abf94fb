// SPDX-License-Identifier: MIT
#include "status.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "net_testutil.h"
#include "text.h"
#include "udp.h"

namespace vellaro {
namespace {

using namespace std::string_literals;
using testing::CanUnshareNetwork;
using testing::CapturedLog;
using testing::Check;
using testing::OpenLoopback;
using testing::PortOf;
using testing::Receive;
using testing::TakeWithin;

// splitDest only separates host from port and judges neither: an empty host (":5"), an empty port
// ("[::1]:") and a port that is no number ("notaport") all succeed. Brackets around the host are
// stripped, and a zone such as "%eth0" stays part of it.
TEST(SplitDest, LikeSplitHostPort) {
  struct Case {
    std::string dest;
    std::string host;  // or the error text
    std::string port;
    // Defaults to true so that a row for a good address can stop after its port; a failing row
    // gives an empty port and false.
    bool ok = true;
  };
  const Case cases[] = {
      {"192.168.1.50:40000", "192.168.1.50", "40000"},
      {"255.255.255.255:0", "255.255.255.255", "0"},
      {"[fe80::1%eth0]:7801", "fe80::1%eth0", "7801"},
      {"[::1]:", "::1", ""},
      {":5", "", "5"},
      {"127.0.0.1:notaport", "127.0.0.1", "notaport"},
      {"", "address : missing port in address", "", false},
      {"1.2.3.4", "address 1.2.3.4: missing port in address", "", false},
      {"::1", "address ::1: too many colons in address", "", false},
      {"1.2.3.4:5:6", "address 1.2.3.4:5:6: too many colons in address", "", false},
      {"[::1", "address [::1: missing ']' in address", "", false},
      {"[::1]", "address [::1]: missing port in address", "", false},
      {"[::1]x:5", "address [::1]x:5: missing port in address", "", false},
      {"[::1]]:5", "address [::1]]:5: missing port in address", "", false},
      {"[::1]:5:6", "address [::1]:5:6: too many colons in address", "", false},
      {"a]:5", "address a]:5: unexpected ']' in address", "", false},
      {"[a[b]:5", "address [a[b]:5: unexpected '[' in address", "", false},
      {"a[b:5", "address a[b:5: unexpected '[' in address", "", false},
      {"[a]:5]", "address [a]:5]: unexpected ']' in address", "", false},
  };
  for (const auto& c : cases) {
    const auto r = splitDest(c.dest);
    // ASSERT, not EXPECT: a row with the wrong outcome ends the test here, before value() or
    // text() is asked of a result that has none.
    ASSERT_EQ(r.ok(), c.ok) << c.dest;
    if (c.ok) {
      EXPECT_EQ(r.value().first, c.host) << c.dest;
      EXPECT_EQ(r.value().second, c.port) << c.dest;
    } else {
      EXPECT_EQ(r.text(), c.host) << c.dest;
    }
  }
}

// Tick k falls at start plus k whole periods, reckoned from the start and not from the previous
// tick, so lateness cannot add up. Period 30 and tick 1000 give 1000 + 30000 = 31000 seconds, and
// the nanoseconds of the start carry over unchanged. A false result means that there is no such
// tick.
TEST(HeartbeatTick, WholeMultiplesAndOverflow) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const timespec start{1000, 123};
  timespec t{};
  ASSERT_TRUE(heartbeatTick(start, 30, 1, t));
  EXPECT_EQ(t.tv_sec, 1030);
  EXPECT_EQ(t.tv_nsec, 123);
  ASSERT_TRUE(heartbeatTick(start, 30, 1000, t));
  EXPECT_EQ(t.tv_sec, 31000);
  // The largest period whose nanoseconds fit in 64 bits, and the first that does not.
  EXPECT_TRUE(heartbeatTick(start, max / 1'000'000'000, 1, t));
  // The quotient is 9'223'372'036 seconds. One more second makes 9'223'372'037'000'000'000 ns,
  // above the 64-bit maximum of 9'223'372'036'854'775'807.
  EXPECT_FALSE(heartbeatTick(start, max / 1'000'000'000 + 1, 1, t));
  EXPECT_FALSE(heartbeatTick(start, max, 1, t));
  // A tick time past the end of the clock never comes.
  EXPECT_FALSE(heartbeatTick(start, 9'000'000'000, 1'100'000'000, t));
  // Above, the period is acceptable but its product with the tick number, 9.9e18, is too large.
  // Here the product is only 10, and adding it to a start of max - 5 goes past the end by 5.
  EXPECT_FALSE(heartbeatTick({max - 5, 0}, 10, 1, t));
  // A period of zero or less has no ticks at all, so such an interval is refused instead of
  // ticking without pause.
  EXPECT_FALSE(heartbeatTick(start, 0, 1, t));
  EXPECT_FALSE(heartbeatTick(start, -1, 1, t));
}

// A status sender serving on a detached thread that never ends, with a queue
// that outlives it.
struct Sender {
  StatusQueue* queue;
  // Where the sender's datagrams come from; 0 when its socket could not be opened, in which case
  // no thread is serving the queue.
  uint16_t sourcePort;
};

// Opens the socket on the calling thread, so that its port is known before anything is sent. A
// function that returns a value cannot use ASSERT, hence EXPECT followed by an early return; a
// caller that needs the sender must check sourcePort.
Sender StartSender(int64_t statusPort) {
  auto* queue = &testing::ImmortalQueue<StatusMsg>(16);
  Result<int> fd = openStatusSocket();
  EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.text());
  if (!fd.ok()) return {queue, 0};
  const int sock = fd.value();
  // The descriptor, port and queue pointer are captured by value because the detached thread goes
  // on using them after this function has returned.
  std::thread([sock, statusPort, queue] { serveStatus(sock, statusPort, *queue); }).detach();
  return {queue, PortOf(sock)};
}

TEST(StatusSender, BareTextToStatusPortFromOwnPort) {
  const int client = OpenLoopback();  // also the status port
  ASSERT_GE(client, 0);
  const uint16_t statusPort = PortOf(client);
  const Sender s = StartSender(statusPort);
  ASSERT_NE(s.sourcePort, 0);
  // A command socket is open at the same time so that the source port of the replies can be shown
  // to be a different one.
  Result<int> listener = openCommandSocket(0);
  ASSERT_TRUE(listener.ok());
  EXPECT_NE(s.sourcePort, PortOf(listener.value()));

  // The port in Dest is never used; every message goes to the status port.
  const std::string error = "ERROR:synthesis failed: exit status 1 — stderr: bad model";
  sendStatus(*s.queue, "127.0.0.1:40000", "READY");
  sendStatus(*s.queue, "[127.0.0.1]:1", "SPEAKING");
  sendStatus(*s.queue, "[::ffff:127.0.0.1]:2", "DONE");
  sendStatus(*s.queue, "127.0.0.1:", error);
  // The s suffix keeps the byte after the NUL; a plain literal would end at "a". The payload must
  // arrive as these four bytes, with the newline untrimmed.
  sendStatus(*s.queue, "127.0.0.1:0", "a\0b\n"s);
  // One sender takes the queue in order, so the datagrams are expected in the order in which they
  // were queued.
  for (const std::string& want : {"READY"s, "SPEAKING"s, "DONE"s, error, "a\0b\n"s}) {
    const auto d = Receive(client);
    ASSERT_TRUE(d.has_value()) << want;
    EXPECT_EQ(d->payload, want);
    EXPECT_EQ(d->fromHost, "127.0.0.1");
    EXPECT_EQ(d->fromPort, s.sourcePort);
  }
  ::close(listener.value());
  ::close(client);
}

TEST(StatusSocket, BroadcastAndCloseOnExec) {
  Result<int> fd = openStatusSocket();
  ASSERT_TRUE(fd.ok()) << fd.text();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd.value(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_NE(on, 0);
  EXPECT_EQ(::fcntl(fd.value(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The socket has its port before the first send; StartSender reads it at that point.
  EXPECT_NE(PortOf(fd.value()), 0);
  ::close(fd.value());
}

TEST(StatusSender, LogLines) {
  // The scenario gathers its failures as text and returns them; an empty string is a pass.
  // Returning early with a message is a failure too.
  EXPECT_SCENARIO_PASSES([](const CapturedLog& log) {
    std::string failures;
    const int client = OpenLoopback();
    const uint16_t port = PortOf(client);
    const std::string to = "127.0.0.1:" + std::to_string(port);
    // Static because the detached sender still refers to the queue after the scenario returns.
    static StatusQueue queue(16);
    std::thread([port] { runStatusSender(port, queue); }).detach();

    // More than a UDP datagram can carry, since the length field in its header has 16 bits.
    const std::string tooLong(70000, 'x');
    sendStatus(queue, "127.0.0.1:40000", "READY");
    sendStatus(queue, "127.0.0.1", "A");
    sendStatus(queue, "[127.0.0.1:5", "B");
    sendStatus(queue, "127.0.0.1:5:6", "C");
    sendStatus(queue, "localhost:5", "D");  // never looked up
    sendStatus(queue, "127.1:5", "E");      // not dotted-quad
    sendStatus(queue, "say \"hi\"", "F");
    // Queued past sendStatus, so that the sender's own cut is what fits it.
    queue.Put(StatusMsg{"127.0.0.1:1", tooLong});
    sendStatus(queue, "127.0.0.1:1", "DONE");
    // Three receives for nine messages: the six with a bad destination send nothing and do not
    // stop the sender, so READY, the cut text and DONE arrive back to back.
    const auto first = Receive(client);
    const auto cut = Receive(client);
    const auto second = Receive(client);
    Check(failures, first && first->payload == "READY", "READY not received");
    Check(failures, cut && cut->payload == tooLong.substr(0, kMaxDatagram),
          "too long a message not received cut");
    Check(failures, second && second->payload == "DONE", "DONE not received next");
    // The datagram can arrive before its log line is written. Lines follow queue order, so once
    // the one for DONE is there the earlier ones are too and the whole log can be compared.
    Check(failures, log.WaitFor("Status → " + to + " : DONE"), "no line for DONE");

    // The destination is quoted with its inner quotes escaped, while the reason after it repeats
    // the address as it came. The lines for sent messages name the status port, not the port in
    // Dest.
    const std::vector<std::string> want = {
        "[INFO] Status sender ready (replies to sender-ip:" + std::to_string(port) + ")",
        "[DEBUG] Status → " + to + " : READY",
        R"([WARN] Cannot parse status dest "127.0.0.1": address 127.0.0.1: missing port in address)",
        R"([WARN] Cannot parse status dest "[127.0.0.1:5": address [127.0.0.1:5: missing ']' in address)",
        R"([WARN] Cannot parse status dest "127.0.0.1:5:6": address 127.0.0.1:5:6: too many colons in address)",
        R"([WARN] Cannot parse status dest "localhost:5": address localhost: not a literal IP address)",
        R"([WARN] Cannot parse status dest "127.1:5": address 127.1: not a literal IP address)",
        R"([WARN] Cannot parse status dest "say \"hi\"": address say "hi": missing port in address)",
        "[DEBUG] Status → " + to + " : " + tooLong.substr(0, kMaxDatagram),
        "[DEBUG] Status → " + to + " : DONE",
    };
    const auto got = log.Messages();
    Check(failures, got == want, "log lines differ");
    return failures;
  });
}

TEST(StatusSender, OutOfRangePortIsNeverCut) {
  EXPECT_SCENARIO_PASSES([](const CapturedLog& log) {
    std::string failures;
    const int client = OpenLoopback();
    // If the client's port were 40000, this would be 105536, whose low 16 bits are 40000 again. A
    // silent cut would therefore reach the client and show up as a datagram.
    const int64_t port = int64_t{PortOf(client)} + 65536;  // cut to 16 bits: the client's port
    const Sender s = StartSender(port);
    sendStatus(*s.queue, "127.0.0.1:1", "READY");
    const std::string line = "[WARN] Status send failed to 127.0.0.1:" + std::to_string(port) +
                             ": port " + std::to_string(port) + " out of range";
    Check(failures, log.WaitFor(line), "no send failure line");
    // A cut port would have delivered it before the line was written.
    Check(failures, !Receive(client, std::chrono::milliseconds(0)), "datagram was sent");
    return failures;
  });
}

// Every status must fit one datagram, or its client never hears of it. The
// cut never leaves half a UTF-8 character at the end.
TEST(FitDatagram, CutsAtCharacterBoundaries) {
  const std::string euro = "\xe2\x82\xac";        // 3 bytes
  const std::string clef = "\xf0\x9d\x84\x9e";    // 4 bytes
  // Leaves exactly 2 bytes: "\xc3\xa9" fills them, the 3-byte euro is left out whole, and after
  // one more "d" the 4-byte clef has a single byte left. The case with head.substr(2) starts 4
  // bytes short, so there the clef ends right at the limit.
  const std::string head(kMaxDatagram - 2, 'a');  // room for 2 more bytes
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"short", "ERROR:x", "ERROR:x"},
      {"exactly one datagram", std::string(kMaxDatagram, 'b'), std::string(kMaxDatagram, 'b')},
      {"one byte over", std::string(kMaxDatagram + 1, 'c'), std::string(kMaxDatagram, 'c')},
      {"two-byte character fits whole", head + "\xc3\xa9" + "tail", head + "\xc3\xa9"},
      {"three-byte character would not fit", head + euro, head},
      {"four-byte character after one byte", head + "d" + clef, head + "d"},
      {"four-byte character ending at the limit", head.substr(2) + clef + "e",
       head.substr(2) + clef},
      // Not UTF-8: continuation bytes alone are cut like plain bytes.
      {"stray continuation bytes", std::string(kMaxDatagram + 5, '\x80'),
       std::string(kMaxDatagram, '\x80')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(FitDatagram(c.message)), c.want) << c.name;
  }

  // sendStatus makes the cut before it queues, so the message is already short when taken out; no
  // sender is running here.
  StatusQueue queue(1);
  sendStatus(queue, "127.0.0.1:1", head + euro);
  const auto queued = queue.TryTake();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->Message, head);
}

TEST(SendStatus, DropsWithWarningWhenFull) {
  EXPECT_SCENARIO_PASSES([](const CapturedLog& log) {
    std::string failures;
    StatusQueue queue(16);
    // Nobody takes from this queue, so 16 messages fill it exactly and the next one finds no room.
    for (int i = 0; i < 16; ++i) sendStatus(queue, "127.0.0.1:1", "M" + std::to_string(i));
    Check(failures, log.Text().empty(), "logged while there was room");
    // A full queue neither blocks the caller nor gives up an older message: the new one is lost,
    // and the warning carries its text.
    sendStatus(queue, "127.0.0.1:1", "ERROR:playback failed: exit status 1");
    Check(failures,
          log.Messages() == std::vector<std::string>{"[WARN] Status channel full — dropped: "
                                                     "ERROR:playback failed: exit status 1"},
          "no drop warning");
    // M0 to M15 must come out in order and unharmed, which shows that the drop touched nothing
    // already queued.
    for (int i = 0; i < 16; ++i) {
      const auto m = queue.TryTake();
      Check(failures, m && m->Message == "M" + std::to_string(i) && m->Dest == "127.0.0.1:1",
            "queued message " + std::to_string(i) + " lost");
    }
    Check(failures, !queue.TryTake(), "dropped message was queued");
    return failures;
  });
}

// Takes every descriptor number below the limit, so that no socket can be
// made, then runs the sender.
[[noreturn]] void RunSenderWithoutDescriptors(StatusQueue& queue) {
  // dup returns the lowest free number, and closing it at once leaves that number as the next one
  // to be handed out.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  // The limit is one above the highest number allowed. If the lowest free number is 3, only 0 to 2
  // remain, all in use, and the next socket fails with "too many open files".
  const rlimit lim{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // This function may be marked noreturn only because the sender ends the process when it cannot
  // open its socket.
  runStatusSender(7801, queue);
}

TEST(RunStatusSender, SocketFailureIsFatal) {
  // Earlier tests leave detached threads running, and a plain fork of a process with threads is
  // risky. This style runs the test program afresh for the child, which is also where the lowered
  // limit stays.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static StatusQueue queue(16);
  EXPECT_EXIT(RunSenderWithoutDescriptors(queue), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] Cannot open status UDP socket: too many open files\n");
}

TEST(RunHeartbeat, ReadyAtThreeFourFiveSeconds) {
  EXPECT_SCENARIO_PASSES([](const CapturedLog&) {
    std::string failures;
    using Clock = std::chrono::steady_clock;
    // One queue for each heartbeat, so that a stray tick shows which interval caused it. Queues
    // and configs are static because the detached threads keep references to them.
    static StatusQueue queue(16);
    static StatusQueue hugeQueue(16);
    static StatusQueue overflowQueue(16);
    static Config every1s;
    static Config huge;
    static Config overflow;
    every1s.HeartbeatInterval = 1;
    huge.HeartbeatInterval = 9'223'372'036;  // the largest period that still counts
    overflow.HeartbeatInterval = std::numeric_limits<int64_t>::max();
    // Taken before the threads start, so the time measured can only be longer than the heartbeat's
    // own wait and the lower bounds below hold.
    const auto start = Clock::now();
    std::thread([] { runHeartbeat(every1s, queue); }).detach();
    std::thread([] { runHeartbeat(huge, hugeQueue); }).detach();
    std::thread([] { runHeartbeat(overflow, overflowQueue); }).detach();

    for (int k = 1; k <= 3; ++k) {
      const auto m = TakeWithin(queue, std::chrono::seconds(30));
      const auto at = Clock::now() - start;
      if (!m) return "tick " + std::to_string(k) + " never came";
      Check(failures, m->Dest == "255.255.255.255:0" && m->Message == "READY",
            "tick " + std::to_string(k) + ": " + m->Dest + " " + m->Message);
      // Lower bounds only: a tick can be late on a busy machine, never early.
      Check(failures, at >= std::chrono::seconds(2 + k),
            "tick " + std::to_string(k) + " early, after " +
                std::to_string(std::chrono::duration<double>(at).count()) + " s");
    }
    // Looked at after the third tick, so both huge intervals have had about five seconds in which
    // a wrapped period could have fired.
    Check(failures, hugeQueue.Size() == 0 && overflowQueue.Size() == 0, "a huge interval ticked");
    return failures;
  });
}

// The loopback device of a new network namespace starts out down, and nothing can be sent over it
// until it is up. Returns false if any step fails.
bool LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The flags just read are kept and IFF_UP is added; writing IFF_UP alone would clear the others.
  // If the read failed, the write below is skipped.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Returns a bound UDP socket, which the caller owns, or -1 with nothing left open.
int OpenWildcard(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Large enough for either family; len tells bind how much of it is in use.
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    // Bound to ::1 alone, which is where the test sends. The IPv6 wildcard would by default claim
    // the IPv4 side as well and clash with the IPv4 socket on the same port.
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(port);
    len = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Broadcasts leave only inside a private network namespace that has nothing
// but its own loopback device.
TEST(StatusSender, BroadcastAndIPv6InPrivateNetwork) {
  if (!CanUnshareNetwork()) GTEST_SKIP() << "no private network namespace here";
  EXPECT_SCENARIO_PASSES([](const CapturedLog& log) {
    std::string failures;
    // unshare moves just the calling thread. It has to come before the sockets and the sender's
    // thread are made, since a socket belongs to the namespace it was created in and a new thread
    // inherits its creator's.
    if (::unshare(CLONE_NEWNET) != 0) return "unshare failed"s;
    if (!LoopbackUp()) return "cannot bring lo up"s;
    constexpr uint16_t kStatusPort = 7801;  // every port is free in a new namespace
    // Both receivers are bound before the sender starts; a datagram sent to a port nobody holds
    // would be lost.
    const int v4 = OpenWildcard(AF_INET, kStatusPort);
    const int v6 = OpenWildcard(AF_INET6, kStatusPort);
    if (v4 < 0 || v6 < 0) return "cannot bind the status port"s;
    static StatusQueue queue(16);
    std::thread([] { runStatusSender(kStatusPort, queue); }).detach();

    // No route to the broadcast address: dropped without a word.
    sendStatus(queue, "255.255.255.255:0", "READY");
    // Queued behind the broadcast: once this one has arrived and been logged, the broadcast has
    // been dealt with, and its absence from the log is conclusive.
    sendStatus(queue, "127.0.0.1:1", "AFTER");
    const auto after = Receive(v4);
    Check(failures, after && after->payload == "AFTER", "AFTER not received first");
    Check(failures, log.WaitFor("Status → 127.0.0.1:7801 : AFTER"), "no line for AFTER");
    Check(failures, log.Text().find("255.255.255.255") == std::string::npos,
          "unreachable broadcast was logged");

    // IPv6 hosts go out over a socket of their own; zones are read, names are not.
    sendStatus(queue, "[::1]:5", "V6");
    // A zone must name an existing interface. This one does not, so the address is refused with
    // the same words as a host name.
    sendStatus(queue, "[fe80::1%nosuchif]:5", "ZONE");
    const auto six = Receive(v6);
    Check(failures, six && six->payload == "V6", "V6 not received");
    Check(failures, log.WaitFor("[DEBUG] Status → [::1]:7801 : V6"), "no line for V6");
    Check(failures,
          log.WaitFor("[WARN] Cannot parse status dest \"[fe80::1%nosuchif]:5\": address "
                      "fe80::1%nosuchif: not a literal IP address"),
          "unknown zone not refused");

    // With a broadcast route on lo, the heartbeat's message arrives whole.
    if (std::system("ip route add broadcast 255.255.255.255 dev lo table local 2>/dev/null") != 0) {
      return failures;  // no ip tool: the rest needs a route
    }
    // The same message that was dropped earlier; only the route is new. It loops back over lo to
    // the IPv4 wildcard socket.
    sendStatus(queue, "255.255.255.255:0", "READY");
    const auto bc = Receive(v4);
    Check(failures, bc && bc->payload == "READY", "broadcast READY not received");
    Check(failures, bc && bc->fromPort != kStatusPort, "broadcast sent from the status port");
    Check(failures, log.WaitFor("[DEBUG] Status → 255.255.255.255:7801 : READY"),
          "no line for the broadcast");
    return failures;
  });
}

}  // namespace
}  // namespace vellaro
