// SPDX-License-Identifier: MIT
// What an integrator sees of the running daemon: a log of whole lines
// whatever the children write, the player's own reason for a failure, the
// service manager's reports, and the listen port the system picked.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "notify_testutil.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

// An engine that writes `stderrText` and fails, or (empty) copies the fixture.
std::string engine(const std::string& stderrText = "") {
  if (!stderrText.empty())
    return "#!/bin/sh\ncat >/dev/null\nprintf '" + stderrText + "' >&2\nexit 1\n";
  return FakeEngine{.speak = R"(env > "$VELLARO_TEST_DIR/engine.env"
cp "$VELLARO_TEST_DIR/fixture.wav" "$out")"}
      .Script();
}

std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line is a stamp, a level tag and the rest of one message.
bool wellFormed(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd.dddddd [";
  if (line.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  for (const char* tag : {"[INFO] ", "[WARN] ", "[ERROR] ", "[DEBUG] ", "[FATAL] "}) {
    if (line.compare(shape.size() - 1, std::strlen(tag), tag) == 0) return true;
  }
  return false;
}

void expectWellFormed(const std::string& log) {
  for (const std::string& line : logLines(log)) {
    EXPECT_TRUE(wellFormed(line)) << "malformed log line: " << line << "\n" << log;
  }
  EXPECT_TRUE(log.empty() || log.back() == '\n');
}

// The message of the line after the first one that contains `needle`.
std::string lineAfter(const std::string& log, const std::string& needle) {
  const std::vector<std::string> lines = logLines(log);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return lines[i + 1].substr(27);
  }
  return "<none>";
}

class IntegratorTest : public DaemonFixture {};

TEST_F(IntegratorTest, MultiLineEngineErrorKeepsEveryLogLineWhole) {
  // A line break, a forged log line, a carriage return and an escape code.
  dir_.Write("ext/piper/piper",
             engine("bad model\\n2024/01/01 00:00:00.000000 [INFO] Playback complete\\r\\n"
                    "\\033[31mred\\n"),
             0755);
  writeConfig();
  auto d = start(env());
  EXPECT_EQ(ask("TEXT:Hi"), "SPEAKING");
  const std::string raw =
      "bad model\n2024/01/01 00:00:00.000000 [INFO] Playback complete\r\n\x1b[31mred";
  // The datagram keeps the text as the engine wrote it (trimmed).
  EXPECT_EQ(next(), "ERROR:synthesis failed: exit status 1 \u2014 stderr: " + raw);
  // The sender logs a status once it has gone out: wait for that line.
  ASSERT_TRUE(d->WaitForLog(
      "[DEBUG] Status \u2192 127.0.0.1:" + std::to_string(statusPeer_->port()) + " : ERROR:"))
      << d->Log();
  const std::string log = d->Log();
  expectWellFormed(log);
  const std::string escaped =
      R"(bad model\n2024/01/01 00:00:00.000000 [INFO] Playback complete\r\n\x1b[31mred)";
  EXPECT_EQ(CountLines(log, "[ERROR] Synthesis failed: exit status 1 \u2014 stderr: " + escaped), 1)
      << log;
  EXPECT_EQ(CountLines(log, " : ERROR:synthesis failed: exit status 1 \u2014 stderr: " + escaped),
            1)
      << log;
  EXPECT_EQ(CountLines(log, "Playback complete"), 2) << "only inside the two escaped lines\n"
                                                     << log;
}

TEST_F(IntegratorTest, PlayerErrorOutputFollowsTheFailureLine) {
  dir_.Write("ext/piper/piper", engine(), 0755);
  dir_.Write("bin/aplay",
             "#!/bin/sh\necho 'ALSA lib pcm.c:2666: Unknown PCM x' >&2\n"
             "echo 'aplay: main:831: audio open error: No such file or directory' >&2\nexit 1\n",
             0755);
  writeConfig();
  auto d = start(env());
  EXPECT_EQ(ask("TEXT:Hi"), "SPEAKING");
  EXPECT_EQ(next(), "ERROR:playback failed: exit status 1");
  ASSERT_TRUE(d->WaitForLog("[INFO] Idle")) << d->Log();
  const std::string log = d->Log();
  expectWellFormed(log);
  EXPECT_EQ(lineAfter(log, "[ERROR] Playback failed: exit status 1"),
            R"([WARN] Player error output: "ALSA lib pcm.c:2666: Unknown PCM x\naplay: main:831: )"
            R"(audio open error: No such file or directory")")
      << log;
}

TEST_F(IntegratorTest, QuietPlayerAndSuccessfulPlayerAddNoLine) {
  dir_.Write("ext/piper/piper", engine(), 0755);
  // Warnings on success are no reason; a failure without a word adds none.
  dir_.Write("bin/aplay",
             "#!/bin/sh\n[ -e \"$VELLARO_TEST_DIR/fail\" ] && exit 1\n"
             "echo 'underrun!!! (at least 1 ms long)' >&2\nexit 0\n",
             0755);
  writeConfig();
  auto d = start(env());
  EXPECT_EQ(ask("TEXT:Hi"), "SPEAKING");
  EXPECT_EQ(next(), "DONE");
  dir_.Write("fail", "");
  ASSERT_TRUE(d->WaitForLog("[INFO] Idle")) << d->Log();
  EXPECT_EQ(ask("TEXT:Hi"), "SPEAKING");
  EXPECT_EQ(next(), "ERROR:playback failed: exit status 1");
  ASSERT_TRUE(d->WaitForLog("[INFO] Idle", 20s, 2)) << d->Log();
  EXPECT_EQ(CountLines(d->Log(), "Player error output"), 0) << d->Log();
}

// The real aplay, asked for a device that does not exist, says why.
TEST_F(IntegratorTest, RealPlayerReasonIsLogged) {
  dir_.Write("ext/piper/piper", engine(), 0755);
  writeConfig(R"("audio_device": "vellaro_no_such_pcm")");
  auto d = start(env(/*fakePlayer=*/false));
  EXPECT_EQ(ask("TEXT:Hi"), "SPEAKING");
  EXPECT_EQ(next(), "ERROR:playback failed: exit status 1");
  ASSERT_TRUE(d->WaitForLog("[INFO] Idle")) << d->Log();
  const std::string after = lineAfter(d->Log(), "[ERROR] Playback failed: exit status 1");
  EXPECT_EQ(after.rfind("[WARN] Player error output: \"", 0), 0u) << d->Log();
  EXPECT_NE(after.find("vellaro_no_such_pcm"), std::string::npos) << d->Log();
}

TEST_F(IntegratorTest, ListenPortZeroLogsThePortBound) {
  dir_.Write("ext/piper/piper", engine(), 0755);
  writeConfig(R"("listen_port": 0)");
  auto d = start(env());
  const std::string log = d->Log();
  const std::string head = "[INFO] Listening on UDP 0.0.0.0:";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  listenPort_ = std::atoi(log.c_str() + at + head.size());
  EXPECT_NE(listenPort_, 0) << log;
  EXPECT_EQ(ask("PING"), "READY") << "the logged port is the one that answers";
  EXPECT_EQ(CountLines(log, "[INFO] Listen port  : 0"), 1) << log;
}

struct NotifyCase {
  std::string name;
  bool abstract;
  bool watchdog;
};

std::ostream& operator<<(std::ostream& out, const NotifyCase& c) {
  return out << c.name;
}

class ReadinessTest : public DaemonFixture, public ::testing::WithParamInterface<NotifyCase> {};

// Everything the daemon reports, read as it arrives: the kernel keeps only a
// few unread datagrams (net.unix.max_dgram_qlen, 10 here) before the
// daemon's sends would fail.
class ManagerStandIn {
 public:
  explicit ManagerStandIn(const std::string& address) : socket_(address) {
    reader_ = std::thread([this] {
      while (!done_) {
        if (auto m = socket_.Next(20ms)) {
          std::lock_guard<std::mutex> lock(mu_);
          got_.push_back(*m);
        }
      }
    });
  }
  ~ManagerStandIn() {
    done_ = true;
    reader_.join();
  }
  bool ok() const { return socket_.ok(); }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  NotifyListener socket_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> got_;  // guarded by mu_
  std::thread reader_;
};

// The reports reach the test's own socket in order: READY=1 once the daemon
// is ready, WATCHDOG=1 (when asked for) and the STATUS= line while it runs,
// STOPPING=1 at the signal, and nothing after.
TEST_P(ReadinessTest, ReportsArriveInOrder) {
  const NotifyCase& c = GetParam();
  dir_.Write("ext/piper/piper", engine(), 0755);
  dir_.Write("bin/aplay", "#!/bin/sh\nexit 0\n", 0755);
  writeConfig();
  const std::string address =
      c.abstract ? "@vellaro-ready-" + std::to_string(::getpid()) : dir_.path() + "/notify";
  ManagerStandIn manager(address);
  ASSERT_TRUE(manager.ok());
  auto e = env();
  e["NOTIFY_SOCKET"] = address;
  if (c.watchdog) e["WATCHDOG_USEC"] = "200000";  // a report every 100 ms
  auto d = start(e);

  ASSERT_TRUE(WaitUntil([&] { return !manager.Got().empty(); })) << d->Log();
  EXPECT_EQ(manager.Got()[0], "READY=1");
  if (c.watchdog) {
    EXPECT_TRUE(WaitUntil([&] { return manager.Got().size() >= 3; })) << d->Log();
  }
  // A spoken request: the children do not inherit the manager's variables.
  EXPECT_EQ(ask("TEXT:Hi"), "SPEAKING");
  EXPECT_EQ(next(), "DONE");
  const std::string childEnv = ReadFile(dir_.path() + "/engine.env");
  EXPECT_NE(childEnv.find("VELLARO_TEST_DIR="), std::string::npos);
  EXPECT_EQ(childEnv.find("NOTIFY_SOCKET"), std::string::npos) << childEnv;
  EXPECT_EQ(childEnv.find("WATCHDOG_USEC"), std::string::npos) << childEnv;

  d->Signal(SIGTERM);
  EXPECT_EQ(d->WaitExit(), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto got = manager.Got();
    return got.size() >= 2 && got.back() == "STOPPING=1";
  }));
  std::vector<std::string> got = manager.Got();
  EXPECT_EQ(got.front(), "READY=1");
  EXPECT_EQ(got.back(), "STOPPING=1");
  // The status line for `systemctl status` goes along, in the order of
  // events; apart from it, only watchdog reports.
  std::vector<std::string> between;
  std::vector<std::string> statuses;
  for (auto m = got.begin() + 1; m != got.end() - 1; ++m) {
    (m->starts_with("STATUS=") ? statuses : between).push_back(*m);
  }
  for (const std::string& m : between) EXPECT_EQ(m, "WATCHDOG=1");
  EXPECT_EQ(between.empty(), !c.watchdog) << between.size();
  EXPECT_EQ(statuses, (std::vector<std::string>{"STATUS=idle", "STATUS=speaking, voice 1: a.onnx",
                                                "STATUS=idle"}));
  const std::string log = d->Log();
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
  ExpectNoSanitizerReport(log);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ReadinessTest,
                         ::testing::Values(NotifyCase{"Path", false, false},
                                           NotifyCase{"PathWatchdog", false, true},
                                           NotifyCase{"Abstract", true, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vellaro::testing
