// SPDX-License-Identifier: MIT
// Runs the real daemon binary: start-up, the dispatcher, speech through fake
// and real children, STOP, signals and a storm of random datagrams.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "fake_engine.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

const std::string kDemoDir = kSourceDir + "/demo";

// Fails the check when another child of the daemon exists while this one
// starts: jobs must never overlap. The scan runs in a subshell, whose `set --`
// leaves the script's own arguments alone.
constexpr const char* kOverlapCheck = R"(
echo "$$" >> "$VELLARO_TEST_DIR/started"
(for s in /proc/[0-9]*/stat; do
  { read -r line < "$s"; } 2>/dev/null || continue
  rest=${line##*) }
  set -- $rest
  p=${s#/proc/}; p=${p%/stat}
  if [ "$2" = "$PPID" ] && [ "$p" != "$$" ]; then echo "overlap $p with $$" >> "$VELLARO_TEST_DIR/overlap"; fi
done)
)";

// An engine that copies a fixture WAV to its output file, then stays alive
// for FAKE_ENGINE_SECONDS (0 by default).
std::string fakeEngine() {
  return FakeEngine{.start = kOverlapCheck, .speak = R"(cp "$VELLARO_TEST_DIR/fixture.wav" "$out"
exec sleep "${FAKE_ENGINE_SECONDS:-0}")"}
      .Script();
}

// A player that "plays" for FAKE_PLAYER_SECONDS.
std::string fakePlayer() {
  return std::string("#!/bin/sh\n") + kOverlapCheck + R"(exec sleep "${FAKE_PLAYER_SECONDS:-0}"
)";
}

class DaemonTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    dir_.Write("ext/piper/piper", fakeEngine(), 0755);
    dir_.Write("bin/aplay", fakePlayer(), 0755);
  }

  std::string overlaps() const { return ReadFile(dir_.path() + "/overlap"); }
};

TEST_F(DaemonTest, StartUpReportsSettings) {
  writeConfig();
  auto e = env();
  e["TTS_EXTENSION_DIR"] += "/";  // a trailing slash is kept, the config path gets one slash
  e.erase("TTS_CONFIG");
  dir_.Write("ext/config.json", ReadFile(dir_.path() + "/config.json"));
  auto d = start(e);
  const std::string log = d->Log();
  const std::string ext = dir_.path() + "/ext/";
  for (const std::string& line :
       {std::string("[INFO] ============================================"),
        std::string("[INFO]  Vellaro \u2014 Starting"), "[INFO] Extension directory: " + ext,
        "[INFO] Config path: " + dir_.path() + "/ext/config.json",
        "[INFO] Loaded config from " + dir_.path() + "/ext/config.json",
        "[INFO] Listen port  : " + std::to_string(listenPort_),
        "[INFO] Status port  : " + std::to_string(statusPeer_->port()),
        "[INFO] Piper binary : " + dir_.path() + "/ext/piper/piper",
        std::string("[INFO] Voices loaded: 2"), std::string("[INFO]   Voice 1: a.onnx"),
        std::string("[INFO]   Voice 2: b.onnx")}) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(CountLines(log, "============================================"), 2);
  EXPECT_EQ(log.find("TTS_EXTENSION_DIR not set"), std::string::npos);
  // Every line carries the local date and time to the microsecond.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 27u) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.begin() + 4, ::isdigit)) << line;
    EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1) + line.substr(13, 1) +
                  line.substr(16, 1) + line.substr(19, 1) + line.substr(26, 1),
              "// ::. ")
        << line;
  }
}

TEST_F(DaemonTest, EmptyExtensionDirFallsBackToBinaryDirectory) {
  auto e = env();
  e["TTS_EXTENSION_DIR"] = "";
  e["TTS_CONFIG"] = dir_.path() + "/missing.json";
  Daemon d(e);
  EXPECT_EQ(d.WaitExit(), 1);
  const std::string log = d.Log();
  const std::string binDir = std::filesystem::path(VELLARO_DAEMON_PATH).parent_path().string();
  EXPECT_NE(
      log.find("[WARN] TTS_EXTENSION_DIR not set \u2014 using binary directory: " + binDir + "\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Extension directory: " + binDir + "\n"), std::string::npos) << log;
  // The build directory holds no engine: eleven problems with the defaults.
  EXPECT_EQ(CountLines(log, "[ERROR] Config validation: "), 11) << log;
  EXPECT_NE(log.find("[ERROR] Config validation: piper binary: not found at " + binDir +
                     "/piper/piper\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[FATAL] 11 configuration problem(s) found \u2014 cannot start"),
            std::string::npos);
}

TEST_F(DaemonTest, ConfigurationProblemsStopStartUp) {
  writeConfig(
      R"("piper_bin": "nowhere/piper", "piper_lib_dir": "piper/voices/a.onnx", "espeak_data": "gone")");
  Daemon d(env());
  EXPECT_EQ(d.WaitExit(), 1);
  const std::string log = d.Log();
  const std::string ext = dir_.path() + "/ext/";
  const std::string want =
      "[ERROR] Config validation: piper binary: not found at " + ext + "nowhere/piper\n";
  const size_t first = log.find(want);
  const size_t second =
      log.find("[ERROR] Config validation: piper lib dir: expected directory, got file at " + ext +
               "piper/voices/a.onnx\n");
  const size_t third = log.find(
      "[ERROR] Config validation: espeak-ng-data: directory not found at " + ext + "gone\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(third, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(log.find("[FATAL] 3 configuration problem(s) found \u2014 cannot start\n"),
            std::string::npos);
  EXPECT_EQ(log.find("Listen port"), std::string::npos);
  EXPECT_EQ(log.find("Listening on UDP"), std::string::npos);
}

TEST_F(DaemonTest, PingAndUnknownDatagrams) {
  writeConfig();
  auto d = start(env());
  client_.SendTo(listenPort_, "ping\r\n");
  auto reply = statusPeer_->Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "READY");
  EXPECT_NE(reply->fromPort, listenPort_);
  EXPECT_TRUE(d->WaitForLog("[INFO] PING from 127.0.0.1:" + std::to_string(client_.port())));

  client_.SendTo(listenPort_, "hello");
  client_.SendTo(listenPort_, " \n ");
  EXPECT_TRUE(d->WaitForLog("[WARN] Unrecognised packet from 127.0.0.1:" +
                            std::to_string(client_.port()) + ": \"hello\""));
  expectNothingMore(*d);
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(DaemonTest, SecondDaemonOnTheSamePortFails) {
  writeConfig();
  auto first = start(env());
  Daemon second(env());
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(second.Log().find("[FATAL] Cannot listen on UDP port " + std::to_string(listenPort_) +
                              ": address already in use"),
            std::string::npos)
      << second.Log();
  EXPECT_EQ(ask("PING"), "READY");  // the first one carries on
}

TEST_F(DaemonTest, SpeaksThroughEspeakAndAplay) {
  writeConfig("\"piper_bin\": \"" + kDemoDir + "/piper/piper\", \"voices\": [\"" + kDemoDir +
              "/piper/voices/en_US-lessac-medium.onnx\"]");
  auto d = start(env(/*fakePlayer=*/false));
  EXPECT_EQ(ask("VOICE:1 RATE:1.2 TEXT:Good morning"), "SPEAKING");
  EXPECT_EQ(next(), "DONE") << d->Log();
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle \u2014 ready for next request"));
  const std::string log = d->Log();
  EXPECT_NE(log.find("[INFO] SPEAK VOICE:1 RATE:1.20 TEXT:\"Good morning\"\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Synthesizing voice:1 text:\"Good morning\"\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] Playback complete\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.path() + "/speech.wav").substr(0, 4), "RIFF");
  ExpectNoSanitizerReport(log);
}

// The demo's engine in its resident mode and the real aplay reading raw
// samples: one engine process speaks request after request.
TEST_F(DaemonTest, SpeaksThroughOneLoadedEspeakEngine) {
  writeConfig("\"piper_bin\": \"" + kDemoDir + "/piper/piper\", \"voices\": [\"" + kDemoDir +
              "/piper/voices/en_US-lessac-medium.onnx\"], \"resident_engine\": true");
  auto d = start(env(/*fakePlayer=*/false));
  for (const char* text : {"TEXT:Good morning. Doors closing.", "RATE:1.2 TEXT:Mind the gap."}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ask(text), "SPEAKING");
    EXPECT_EQ(next(), "DONE") << d->Log();
  }
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle \u2014 ready for next request", 20s, 2));
  const std::string log = d->Log();
  EXPECT_NE(log.find("[INFO] Resident engine: on\n"), std::string::npos) << log;
  EXPECT_EQ(CountLines(log, "[INFO] Playback complete"), 2) << log;
  const std::string wav = ReadFile(dir_.path() + "/speech.wav");
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_GT(wav.size(), 44u);
  ExpectNoSanitizerReport(log);
}

TEST_F(DaemonTest, BusyPingAndStopDuringSynthesis) {
  writeConfig();
  auto e = env();
  e["FAKE_ENGINE_SECONDS"] = "60";
  auto d = start(e);
  EXPECT_EQ(ask("TEXT:one"), "SPEAKING");
  EXPECT_EQ(ask("TEXT:two"), "BUSY");
  EXPECT_EQ(ask("PING"), "READY");
  EXPECT_EQ(ask("TEXT:three"), "BUSY");  // PING left the job running
  ASSERT_TRUE(d->WaitForLog("[INFO] Synthesizing"));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle \u2014 ready for next request"));
  expectNothingMore(*d);  // no DONE, no error for the stopped job
  EXPECT_TRUE(d->Children().empty());
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Received SPEAK while busy \u2014 sending BUSY"), 2);
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(DaemonTest, StopDuringPlayback) {
  writeConfig();
  auto e = env();
  e["FAKE_PLAYER_SECONDS"] = "60";
  auto d = start(e);
  EXPECT_EQ(ask("TEXT:play me"), "SPEAKING");
  // The player registers itself in "started" after the engine did.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(ReadFile(dir_.path() + "/started"), "") >= 2; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Playback interrupted by STOP")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle \u2014 ready for next request"));
  expectNothingMore(*d);  // no DONE
  EXPECT_TRUE(d->Children().empty());
}

// Every signal whose default action would end the daemon ends it in order:
// the signal's line, exit status 0, and no child left running.
struct EndingSignal {
  int sig;
  const char* name;
};
constexpr EndingSignal kEndingSignals[] = {
    {SIGTERM, "terminated"},
    {SIGINT, "interrupt"},
    {SIGHUP, "hangup"},
    {SIGQUIT, "quit"},
    {SIGUSR1, "user defined signal 1"},
    {SIGUSR2, "user defined signal 2"},
};

TEST_F(DaemonTest, SignalsEndTheDaemon) {
  writeConfig();
  for (const auto& [sig, name] : kEndingSignals) {
    auto d = start(env());
    d->Signal(sig);
    EXPECT_EQ(d->WaitExit(), 0) << name;
    EXPECT_NE(
        d->Log().find(std::string("[INFO] Signal received: ") + name + " \u2014 shutting down\n"),
        std::string::npos)
        << d->Log();
    ExpectNoSanitizerReport(d->Log());
  }
}

TEST_F(DaemonTest, SignalsDuringPlaybackKillThePlayer) {
  writeConfig();
  auto e = env();
  e["FAKE_PLAYER_SECONDS"] = "60";
  for (const auto& [sig, name] : kEndingSignals) {
    std::filesystem::remove(dir_.path() + "/started");
    auto d = start(e);
    EXPECT_EQ(ask("TEXT:play me"), "SPEAKING");
    // The player registers itself in "started" after the engine did.
    ASSERT_TRUE(WaitUntil([&] { return CountLines(ReadFile(dir_.path() + "/started"), "") >= 2; }));
    std::string player = ReadFile(dir_.path() + "/started");
    player.pop_back();  // the line end
    player = player.substr(player.rfind('\n') + 1);
    d->Signal(sig);
    EXPECT_EQ(d->WaitExit(), 0) << name;
    EXPECT_NE(
        d->Log().find(std::string("[INFO] Signal received: ") + name + " \u2014 shutting down\n"),
        std::string::npos)
        << d->Log();
    EXPECT_TRUE(WaitUntil([&] {
      const std::string stat = ReadFile("/proc/" + player + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << name
        << ": the player outlived the daemon";
    // The daemon has exited: whatever it sent is in the socket already.
    EXPECT_TRUE(statusPeer_->Drain(0ms).empty()) << name;
  }
}

// An engine that floods its error output before it fails: the daemon keeps
// the end of it, stays small, and its client still gets the ERROR.
TEST_F(DaemonTest, FloodedErrorOutputStillReachesTheClient) {
  constexpr long kFlood = 100'000'000;
  dir_.Write("ext/piper/piper",
             "#!/bin/sh\ncat > /dev/null\nhead -c " + std::to_string(kFlood) +
                 " /dev/zero | tr '\\0' e >&2\nexit 1\n",
             0755);
  writeConfig();
  auto d = start(env());
  const auto highWater = [&] {  // KiB
    const std::string status = ReadFile("/proc/" + std::to_string(d->pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
  };
  const long hwmBefore = highWater();

  EXPECT_EQ(ask("TEXT:flood"), "SPEAKING");
  const std::string status = next(60s);
  const std::string kept = "exit status 1 \u2014 stderr: [... " + std::to_string(kFlood - 65536) +
                           " bytes cut] " + std::string(65536, 'e');
  const std::string want = "ERROR:synthesis failed: " + kept;
  EXPECT_EQ(status.size(), 65507u);
  EXPECT_EQ(status, want.substr(0, 65507));
  ASSERT_TRUE(d->WaitForLog("[INFO] Idle \u2014 ready for next request"));
  EXPECT_EQ(CountLines(d->Log(), "[ERROR] Synthesis failed: " + kept), 1);
  // Before the bound the daemon grew by about three times the flood.
  EXPECT_LT(highWater() - hwmBefore, 32 * 1024) << "KiB";
  EXPECT_EQ(ask("PING"), "READY");
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(DaemonTest, SignalDuringJobKillsTheChild) {
  writeConfig();
  auto e = env();
  e["FAKE_ENGINE_SECONDS"] = "60";
  auto d = start(e);
  EXPECT_EQ(ask("TEXT:long story"), "SPEAKING");
  ASSERT_TRUE(d->WaitForLog("[INFO] Synthesizing"));
  std::vector<pid_t> kids;
  ASSERT_TRUE(WaitUntil([&] { return !(kids = d->Children()).empty(); }));
  ASSERT_EQ(kids.size(), 1u);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->WaitExit(), 0);
  // The orphaned engine was killed before the daemon ended; init reaps it.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(kids[0]) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
  // The daemon has exited: whatever it sent is in the socket already.
  EXPECT_TRUE(statusPeer_->Drain(0ms).empty());
}

// A STOP sent right behind its SPEAK, before the job can have started a
// child, still ends that request: after the STOP's READY nothing more comes
// for it, neither DONE nor an error, and the next request is accepted.
TEST_F(DaemonTest, StopRightBehindSpeakSilencesTheRequest) {
  writeConfig();
  auto d = start(env());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    client_.SendTo(listenPort_, "TEXT:cut short");
    client_.SendTo(listenPort_, "STOP");
    std::string s = next();
    if (s == "SPEAKING") s = next();
    ASSERT_EQ(s, "READY") << d->Log();
    // Whatever the stopped job would still have said would come before this.
    EXPECT_EQ(ask("PING"), "READY");
  }
  EXPECT_EQ(ask("TEXT:after"), "SPEAKING");
  EXPECT_EQ(next(), "DONE");
  expectNothingMore(*d);
  ExpectNoSanitizerReport(d->Log());
}

// A client that sends its next request the moment DONE arrives is never told
// BUSY, however loaded the machine is; DONE comes after the idle line.
TEST_F(DaemonTest, DoneMeansReadyForTheNextRequest) {
  writeConfig();
  auto d = start(env());
  std::atomic<bool> busyLoad{true};
  // One core kept busy, so that the job thread and the dispatcher are often
  // not running at once.
  std::thread load([&busyLoad] {
    volatile uint64_t x = 0;
    while (busyLoad.load(std::memory_order_relaxed)) x = x + 1;
  });
  EXPECT_EQ(ask("TEXT:first"), "SPEAKING");
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(next(), "DONE") << d->Log();
    ASSERT_EQ(ask("TEXT:next"), "SPEAKING") << d->Log();
  }
  EXPECT_EQ(next(), "DONE");
  busyLoad = false;
  load.join();
  // The sender logs each status once it has gone out.
  ASSERT_TRUE(d->WaitForLog(": DONE", 20s, 31));
  const std::string log = d->Log();
  EXPECT_EQ(CountLines(log, "BUSY"), 0);
  // The idle line is written before the DONE that follows it is sent.
  const size_t idle = log.rfind("[INFO] Idle \u2014 ready for next request");
  const size_t done = log.rfind(": DONE");
  ASSERT_NE(idle, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(idle, done);
  ExpectNoSanitizerReport(log);
}

// Random SPEAK, STOP and PING datagrams at random moments: jobs never
// overlap, nothing is left behind, and the daemon still answers.
TEST_F(DaemonTest, StormOfRandomRequests) {
  writeConfig();
  auto e = env();
  e["FAKE_ENGINE_SECONDS"] = "0.02";
  e["FAKE_PLAYER_SECONDS"] = "0.02";
  auto d = start(e);
  EXPECT_EQ(ask("PING"), "READY");
  const int fdsBefore = d->OpenDescriptors();

  std::mt19937 rng(12345);
  const char* kinds[] = {"TEXT:storm", "VOICE:2 RATE:0.8 TEXT:storm", "STOP", "PING",
                         "VOICE:9 TEXT:x"};
  for (int i = 0; i < 400; ++i) {
    client_.SendTo(listenPort_, kinds[rng() % 5]);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
  }
  client_.SendTo(listenPort_, "STOP");
  ASSERT_TRUE(d->WaitForLog("[INFO] STOP from", 30s, 1));
  statusPeer_->Drain(1s);
  EXPECT_EQ(ask("PING"), "READY");

  // Let the last job wind down, then look for leftovers.
  EXPECT_TRUE(WaitUntil([&] { return d->Children().empty(); }));
  EXPECT_EQ(d->OpenDescriptors(), fdsBefore);
  EXPECT_EQ(overlaps(), "");
  EXPECT_GT(CountLines(ReadFile(dir_.path() + "/started"), ""), 2) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

}  // namespace
}  // namespace vellaro::testing
