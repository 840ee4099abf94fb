// SPDX-License-Identifier: MIT
// The daemon's way into service: the service manager hears READY=1 only once
// both sockets are open, and a thread or socket the system refuses at
// start-up ends the daemon with a "[FATAL]" line and exit status 1, never
// with an abort.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "notify_testutil.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

// The errno of a bind to 0.0.0.0:port (0 when the port was free; the test's
// socket is closed again at once).
int bindError(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The inodes of the UDP sockets (IPv4 or IPv6) the kernel lists. The kernel
// hands a table out a page at a time, and a socket can be skipped when others
// come and go between two pages (other tests bind and close sockets all the
// time): five readings are joined, so that a socket that stays is seen.
std::set<std::string> udpInodes() {
  std::set<std::string> inodes;
  for (int reading = 0; reading < 5; ++reading) {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f;
        // The inode is the tenth column: sl, local, remote, st, queues,
        // timer, retransmits, uid, timeout, inode.
        for (int i = 0; i < 9 && fields >> f; ++i) {
        }
        if (fields >> f) inodes.insert(f);
      }
    }
  }
  return inodes;
}

// How many UDP sockets (IPv4 or IPv6) process `pid` holds right now.
int udpSockets(pid_t pid) {
  const std::set<std::string> inodes = udpInodes();
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    if (link.starts_with("socket:[") && inodes.contains(link.substr(8, link.size() - 9))) ++n;
  }
  return n;
}

// The position of the first line holding `needle`, or npos.
size_t at(const std::string& log, const std::string& needle) {
  return log.find(needle);
}

class StartupTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    dir_.Write("ext/piper/piper", "#!/bin/sh\nexit 0\n", 0755);
    dir_.Write("bin/aplay", "#!/bin/sh\nexit 0\n", 0755);
    writeConfig();
  }
};

// What the service manager learns at READY=1 must already be true: the
// command port is taken, the status socket is open, and a PING sent at that
// instant is answered. Each round checks the instant READY=1 arrives; the
// sockets are opened before it is sent, so no round can see them missing.
TEST_F(StartupTest, ReadyComesOnlyOnceBothSocketsAreOpen) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string address = dir_.path() + "/notify-" + std::to_string(round);
    NotifyListener manager(address);
    ASSERT_TRUE(manager.ok());
    auto e = env();
    e["NOTIFY_SOCKET"] = address;
    Daemon d(e);
    ASSERT_EQ(manager.Next(), "READY=1") << d.Log();
    EXPECT_EQ(bindError(listenPort_), EADDRINUSE);
    EXPECT_EQ(udpSockets(d.pid()), 2);
    client_.SendTo(listenPort_, "PING");
    EXPECT_EQ(next(), "READY") << d.Log();
    // The log tells the same story, in the same order every time.
    const std::string log = d.Log();
    const size_t listening = at(log, "[INFO] Listening on UDP 0.0.0.0:");
    const size_t sender = at(log, "[INFO] Status sender ready (replies to sender-ip:");
    const size_t ready = at(log, "[INFO] TTS daemon ready");
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_LT(listening, sender) << log;
    EXPECT_LT(sender, ready) << log;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    ExpectNoSanitizerReport(d.Log());
  }
}

// A command port that is taken ends the daemon before it ever says READY=1.
TEST_F(StartupTest, APortInUseEndsTheStartBeforeReady) {
  UdpPeer holder(listenPort_);
  const std::string address = dir_.path() + "/notify";
  NotifyListener manager(address);
  auto e = env();
  e["NOTIFY_SOCKET"] = address;
  Daemon d(e);
  EXPECT_EQ(d.WaitExit(), 1) << d.Log();
  const std::string log = d.Log();
  EXPECT_NE(log.find("[FATAL] Cannot listen on UDP port " + std::to_string(listenPort_) +
                     ": address already in use"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("TTS daemon ready"), std::string::npos) << log;
  // The process has ended, so anything it sent is already queued.
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), std::nullopt);
}

// A thread the system refuses at start-up. Thread stacks take their size
// from RLIMIT_STACK, so with a stack limit above the address-space limit
// every thread's stack fails to map, while the process itself (whose own
// stack grows on demand) starts as usual.
TEST_F(StartupTest, ARefusedThreadEndsTheStartWithAFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so a daemon under an "
                  "address-space limit cannot start at all";
#endif
  if (UnderEmulation()) {
    GTEST_SKIP() << "the emulator starts threads of its own with the same stack size, so it "
                    "dies of the limit before the daemon runs";
  }
  const std::string address = dir_.path() + "/notify";
  NotifyListener manager(address);
  auto e = env();
  e["NOTIFY_SOCKET"] = address;
  constexpr rlim_t kGiB = rlim_t{1} << 30;
  Daemon d(e, std::nullopt, {{RLIMIT_STACK, 4 * kGiB}, {RLIMIT_AS, 1 * kGiB}});
  EXPECT_EQ(d.WaitExit(), 1) << d.Log();
  const std::string log = d.Log();
  EXPECT_NE(log.find("[FATAL] Cannot start the command listener: thread: resource temporarily "
                     "unavailable\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
  EXPECT_EQ(log.find("TTS daemon ready"), std::string::npos) << log;
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), std::nullopt);
}

// What an integrator reads first: the release right after the banner, and a
// word for each configuration mistake that would otherwise pass in silence.
TEST_F(StartupTest, VersionAndConfigurationMistakesAreLogged) {
  writeConfig(R"("hearbeat_interval": 5, "colour": "red")");
  auto d = start(env());
  const std::string log = d->Log();
  const std::string rule = "[INFO] ============================================\n";
  // The line after the banner's last rule, stamp aside.
  const size_t second = log.find(rule, log.find(rule) + 1);
  ASSERT_NE(second, std::string::npos) << log;
  const size_t next = second + rule.size();
  EXPECT_EQ(log.substr(next + 27, log.find('\n', next) - next - 27),
            "[INFO] Version " VELLARO_VERSION)
      << log;
  const std::string loaded = "[INFO] Loaded config from " + dir_.path() + "/config.json\n";
  const size_t at = log.find(loaded);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string dash = " \u2014 did you mean ";
  const size_t typo = log.find("[WARN] Unknown config key \"hearbeat_interval\" ignored" + dash +
                               "\"heartbeat_interval\"?\n");
  const size_t colour = log.find("[WARN] Unknown config key \"colour\" ignored\n");
  EXPECT_LT(at, typo) << log;
  EXPECT_LT(typo, colour) << log;
  EXPECT_NE(colour, std::string::npos) << log;
  EXPECT_EQ(CountLines(log, "Unknown config key"), 2) << log;
  EXPECT_EQ(log.find("TTS_CONFIG names"), std::string::npos) << log;
  d->Signal(SIGTERM);
  EXPECT_EQ(d->WaitExit(), 0);
}

// A TTS_CONFIG that names nothing is said once; the defaults then apply as
// before (here they name no engine, so the start ends as it always did).
TEST_F(StartupTest, ConfigPathThatDoesNotExistIsOneWarning) {
  auto e = env();
  e["TTS_CONFIG"] = dir_.path() + "/no-such.json";
  Daemon d(e);
  EXPECT_EQ(d.WaitExit(), 1) << d.Log();
  const std::string log = d.Log();
  const size_t path = log.find("[INFO] Config path: " + dir_.path() + "/no-such.json\n");
  const size_t warning =
      log.find("[WARN] TTS_CONFIG names a file that does not exist: " + dir_.path() +
               "/no-such.json \u2014 using defaults\n");
  ASSERT_NE(path, std::string::npos) << log;
  ASSERT_NE(warning, std::string::npos) << log;
  EXPECT_LT(path, warning);
  EXPECT_EQ(CountLines(log, "no-such.json"), 2) << log;
  EXPECT_NE(log.find("configuration problem(s) found"), std::string::npos) << log;

  // Without TTS_CONFIG, a missing config.json in the extension is the
  // ordinary case and stays silent.
  e.erase("TTS_CONFIG");
  Daemon quiet(e);
  EXPECT_EQ(quiet.WaitExit(), 1) << quiet.Log();
  EXPECT_EQ(quiet.Log().find("does not exist"), std::string::npos) << quiet.Log();
}

// The service manager's status line follows the daemon: idle, speaking with
// the voice, idle again; a STOP makes it idle at once.
TEST_F(StartupTest, ServiceStatusFollowsTheRequests) {
  const std::string address = dir_.path() + "/notify";
  NotifyListener manager(address);
  ASSERT_TRUE(manager.ok());
  auto e = env();
  e["NOTIFY_SOCKET"] = address;
  auto d = start(e);
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(manager.Next(), "STATUS=idle");
  speak(*d, "VOICE:2 TEXT:hello");
  EXPECT_EQ(manager.Next(), "STATUS=speaking, voice 2: b.onnx");
  EXPECT_EQ(manager.Next(), "STATUS=idle");
  // A voice out of range is spoken with voice 1, and the status says so.
  speak(*d, "VOICE:9 TEXT:hello");
  EXPECT_EQ(manager.Next(), "STATUS=speaking, voice 1: a.onnx");
  EXPECT_EQ(manager.Next(), "STATUS=idle");
  EXPECT_EQ(ask("PING"), "READY");
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), std::nullopt);  // no change, no report
  d->Signal(SIGTERM);
  EXPECT_EQ(d->WaitExit(), 0);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
}

// Only the listed controllers are served: a datagram from another loopback
// address gets no answer and one warning, however many it sends.
TEST_F(StartupTest, AllowedSendersOnly) {
  writeConfig(R"("listen_address": "127.0.0.1", "allowed_senders": ["127.0.0.1/32"])");
  auto d = start(env());
  const std::string log = d->Log();
  EXPECT_NE(log.find("[INFO] Listen address: 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Allowed senders: 127.0.0.1/32\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Listening on UDP 127.0.0.1:" + std::to_string(listenPort_) +
                     " (unicast only)\n"),
            std::string::npos)
      << log;
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(listenPort_));
  for (const char* payload : {"PING", "TEXT:not yours", "STOP"}) {
    ASSERT_GT(::sendto(other, payload, std::strlen(payload), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              0);
  }
  ::close(other);
  // Served in order after the refused ones: the READY is this PING's.
  EXPECT_EQ(ask("PING"), "READY");
  expectNothingMore(*d);
  const std::string after = d->Log();
  EXPECT_EQ(CountLines(after, "[WARN] Refused datagram from 127.0.0.2:"), 1) << after;
  EXPECT_EQ(CountLines(after, "[INFO] PING from "), 2) << after;  // the client's two
  EXPECT_EQ(after.find("not yours"), std::string::npos) << after;
  d->Signal(SIGTERM);
  EXPECT_EQ(d->WaitExit(), 0);
}

// A bad address stops the start with the reason, like a missing file.
TEST_F(StartupTest, BadAddressesAreConfigurationProblems) {
  writeConfig(R"("listen_address": "0.0.0.0.0", "allowed_senders": ["10.0.0.0/40"])");
  Daemon d(env());
  EXPECT_EQ(d.WaitExit(), 1) << d.Log();
  const std::string log = d.Log();
  EXPECT_NE(
      log.find("[ERROR] Config validation: listen_address \"0.0.0.0.0\": not an IP address\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] Config validation: allowed_senders \"10.0.0.0/40\": prefix length 40 "
                     "is more than 32\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[FATAL] 2 configuration problem(s) found"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellaro::testing
