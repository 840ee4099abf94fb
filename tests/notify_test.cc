// SPDX-License-Identifier: MIT
// The service manager reports: the datagram sender for path and abstract
// addresses, the watchdog's schedule on explicit clock readings, the one
// socket a notifier sends from, and what the environment turns into.
#include "notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notify_testutil.h"
#include "speech_testing.h"

namespace vellaro {
namespace {

using testing::NotifyListener;
using namespace std::chrono_literals;
using Clock = ServiceNotifier::Clock;

TEST(SendNotification, ReachesPathAndAbstractSockets) {
  testing::TempDir dir;
  const std::string abstractName = "@vellaro-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {dir / "notify", abstractName}) {
    SCOPED_TRACE(address);
    NotifyListener listener(address);
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(sendNotification(address, "READY=1").ok());
    ASSERT_TRUE(sendNotification(address, "STOPPING=1").ok());
    EXPECT_EQ(listener.Next(), "READY=1");
    EXPECT_EQ(listener.Next(), "STOPPING=1");
  }
}

TEST(SendNotification, Failures) {
  testing::TempDir dir;
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"run/notify", "notify socket run/notify: not an absolute path or an abstract name"},
      {"/" + std::string(200, 'x'), "notify socket /" + std::string(200, 'x') + ": too long"},
      {dir / "nobody", "notify socket " + dir / "nobody" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    const Status s = sendNotification(c.address, "READY=1");
    ASSERT_FALSE(s.ok()) << c.address;
    EXPECT_EQ(s.text(), c.want);
  }
}

TEST(ServiceNotifier, WatchdogScheduleAtHalfThePeriod) {
  testing::TempDir dir;
  NotifyListener listener(dir / "notify");
  const Clock::time_point t0{};
  ServiceNotifier n(dir / "notify", 10s, t0);
  EXPECT_EQ(n.NextKeepAlive(), t0);
  n.KeepAlive(t0);  // due at once
  EXPECT_EQ(n.NextKeepAlive(), t0 + 5s);
  n.KeepAlive(t0 + 4s);  // not yet
  n.KeepAlive(t0 + 7s);  // late: the next one counts from now
  EXPECT_EQ(n.NextKeepAlive(), t0 + 12s);
  n.Ready();
  EXPECT_EQ(listener.Next(), "WATCHDOG=1");
  EXPECT_EQ(listener.Next(), "WATCHDOG=1");
  EXPECT_EQ(listener.Next(), "READY=1");
  EXPECT_EQ(listener.Next(100ms), std::nullopt);
}

// However short the period, reports are at least 50 ms apart; above 100 ms
// they come at half the period.
TEST(ServiceNotifier, ReportsAtMostEvery50Milliseconds) {
  testing::TempDir dir;
  struct Case {
    Clock::duration period;
    Clock::duration interval;
  };
  const Case cases[] = {
      {1us, 50ms}, {2ms, 50ms}, {99ms, 50ms}, {100ms, 50ms}, {101ms, 50500us}, {30s, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(c.period).count());
    NotifyListener listener(dir / "notify");
    const Clock::time_point t0{};
    ServiceNotifier n(dir / "notify", c.period, t0);
    int sent = 0;
    // Called as often as a spinning loop would: every microsecond of the
    // first interval and one more at its end.
    for (auto t = t0; t < t0 + c.interval; t += std::max<Clock::duration>(c.interval / 1000, 1us)) {
      n.KeepAlive(t);
      EXPECT_EQ(n.NextKeepAlive(), t0 + c.interval);
      while (listener.Next(0ms)) ++sent;
    }
    n.KeepAlive(t0 + c.interval);
    EXPECT_EQ(n.NextKeepAlive(), t0 + 2 * c.interval);
    while (listener.Next(0ms)) ++sent;
    EXPECT_EQ(sent, 2);
    ::unlink((dir / "notify").c_str());
  }
}

// The inodes of the sockets this process holds, by descriptor.
std::map<int, ino_t> openSockets() {
  std::map<int, ino_t> sockets;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    const int fd = std::stoi(e.path().filename().string());
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) sockets[fd] = st.st_ino;
  }
  return sockets;
}

// One socket, opened by the first report and kept, close-on-exec, whatever
// the number of reports; it goes with the notifier.
TEST(ServiceNotifier, SendsEveryReportFromOneSocket) {
  testing::TempDir dir;
  NotifyListener listener(dir / "notify");
  const std::map<int, ino_t> before = openSockets();
  std::map<int, ino_t> first;
  {
    const Clock::time_point t0{};
    ServiceNotifier n(dir / "notify", 1us, t0);
    EXPECT_EQ(openSockets(), before);  // nothing opened until there is something to say
    n.Ready();
    EXPECT_EQ(listener.Next(), "READY=1");
    for (const auto& [fd, inode] : openSockets()) {
      if (!before.contains(fd)) first[fd] = inode;
    }
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(::fcntl(first.begin()->first, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    for (int i = 1; i <= 20; ++i) {
      n.KeepAlive(t0 + i * 50ms);
      EXPECT_EQ(listener.Next(), "WATCHDOG=1");
    }
    n.Stopping();
    EXPECT_EQ(listener.Next(), "STOPPING=1");
    std::map<int, ino_t> after = openSockets();
    for (const auto& [fd, inode] : before) after.erase(fd);
    EXPECT_EQ(after, first);
  }
  EXPECT_EQ(openSockets(), before);
}

TEST(ServiceNotifier, WithoutSocketOrWatchdogNothingIsDue) {
  testing::TempDir dir;
  EXPECT_EQ(ServiceNotifier("", 10s).NextKeepAlive(), std::nullopt);
  EXPECT_FALSE(ServiceNotifier("", 10s).enabled());
  EXPECT_EQ(ServiceNotifier(dir / "notify", std::nullopt).NextKeepAlive(), std::nullopt);
  // Calls without a socket send nothing and log nothing.
  testing::LogCapture capture(dir / "log");
  ServiceNotifier none("", std::nullopt);
  none.Ready();
  none.KeepAlive();
  none.Stopping();
  capture.Restore();
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{});
}

TEST(ServiceNotifier, AFailingManagerIsLoggedOncePerRun) {
  testing::TempDir dir;
  testing::LogCapture capture(dir / "log");
  ServiceNotifier n(dir / "gone", 2s, Clock::time_point{});
  n.Ready();
  n.KeepAlive(Clock::time_point{});
  n.KeepAlive(Clock::time_point{} + 1s);
  {
    NotifyListener back(dir / "gone");
    n.KeepAlive(Clock::time_point{} + 2s);  // succeeds: the next failure is news
    EXPECT_EQ(back.Next(), "WATCHDOG=1");
  }
  ::unlink((dir / "gone").c_str());
  n.Stopping();
  capture.Restore();
  const std::string why = ": notify socket " + dir / "gone" + ": no such file or directory";
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                    "[WARN] Could not tell the service manager READY=1" + why,
                                    "[WARN] Could not tell the service manager STOPPING=1" + why}));
}

struct EnvCase {
  std::string name;
  std::optional<std::string> socket, usec, pid;
  bool enabled;
  bool watchdog;
  std::string warning;  // the one log line, if any
};

TEST(ServiceNotifier, FromEnvironment) {
  testing::TempDir dir;
  const std::string self = std::to_string(::getpid());
  const std::string sock = dir / "notify";
  const EnvCase cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, false, false, ""},
      {"socket only", sock, std::nullopt, std::nullopt, true, false, ""},
      {"watchdog", sock, "30000000", std::nullopt, true, true, ""},
      {"watchdog for this process", sock, "30000000", self, true, true, ""},
      {"watchdog for another process", sock, "30000000", "1", true, false, ""},
      {"watchdog without a socket", std::nullopt, "30000000", std::nullopt, false, false, ""},
      {"empty socket", "", "30000000", std::nullopt, false, false, ""},
      {"relative socket", "notify", std::nullopt, std::nullopt, false, false,
       "[WARN] NOTIFY_SOCKET ignored: \"notify\": not an absolute path or an abstract name"},
      {"unreadable period", sock, "30s", std::nullopt, true, false,
       "[WARN] WATCHDOG_USEC ignored: not a positive number of microseconds: \"30s\""},
      {"zero period", sock, "0", std::nullopt, true, false,
       "[WARN] WATCHDOG_USEC ignored: not a positive number of microseconds: \"0\""},
      {"one microsecond", sock, "1", std::nullopt, true, true,
       "[WARN] WATCHDOG_USEC 1 is below 100 ms \u2014 watchdog reports go out only every 50 ms"},
      {"just below 100 ms", sock, "99999", std::nullopt, true, true,
       "[WARN] WATCHDOG_USEC 99999 is below 100 ms \u2014 watchdog reports go out only every 50 "
       "ms"},
      {"100 ms", sock, "100000", std::nullopt, true, true, ""},
      {"short, for another process", sock, "1", "1", true, false, ""},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ServiceNotifier> n;
    {
      testing::ScopedEnv a("NOTIFY_SOCKET", c.socket);
      testing::ScopedEnv b("WATCHDOG_USEC", c.usec);
      testing::ScopedEnv p("WATCHDOG_PID", c.pid);
      testing::LogCapture capture(dir / "log");
      n.emplace(ServiceNotifier::FromEnvironment());
      capture.Restore();
      // Taken out, so that the engine and the player do not see them.
      for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
      }
      const std::vector<std::string> want =
          c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
      EXPECT_EQ(capture.Messages(), want);
    }
    EXPECT_EQ(n->enabled(), c.enabled);
    EXPECT_EQ(n->NextKeepAlive().has_value(), c.watchdog);
  }
}

}  // namespace
}  // namespace vellaro

namespace vellaro {
namespace {

// The status line goes to the socket it was given, once per change, and
// nowhere without one.
TEST(NotifyStatus, OnePerChangeAndOnlyWithASocket) {
  testing::TempDir dir;
  NotifyListener listener(dir / "status");
  ASSERT_TRUE(listener.ok());
  NotifyStatus("before any socket");
  SetServiceStatusSocket(dir / "status");
  NotifyStatus("idle");
  NotifyStatus("idle");
  NotifyStatus("speaking, voice 2: b.onnx");
  NotifyStatus("idle");
  EXPECT_EQ(listener.Next(), "STATUS=idle");
  EXPECT_EQ(listener.Next(), "STATUS=speaking, voice 2: b.onnx");
  EXPECT_EQ(listener.Next(), "STATUS=idle");
  SetServiceStatusSocket("");
  NotifyStatus("engine loading");
  EXPECT_EQ(listener.Next(std::chrono::milliseconds(0)), std::nullopt);
  // A socket named again starts afresh: the first status is sent even when
  // it equals the last one sent before.
  SetServiceStatusSocket(dir / "status");
  NotifyStatus("idle");
  EXPECT_EQ(listener.Next(), "STATUS=idle");
  SetServiceStatusSocket("");
}

}  // namespace
}  // namespace vellaro
