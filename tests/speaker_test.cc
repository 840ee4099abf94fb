// SPDX-License-Identifier: MIT
#include "speaker.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "command_lines.h"
#include "speech_testing.h"
#include "testutil.h"

namespace vellaro {
namespace {

using namespace std::string_literals;
using testing::CountOpenFds;
using testing::Exists;
using testing::Lines;
using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitForLine;
using testing::WriteFile;
using testing::WriteScript;
using Strings = std::vector<std::string>;

constexpr char kClient[] = "127.0.0.1:40000";

// A Speaker set up with stand-in scripts: the engine at cfg.PiperBin and the
// player "aplay" in a directory at the head of PATH. Three voice files exist.
// Every test checks that it leaves no descriptor behind.
class SpeakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ::mkdir((dir / "bin").c_str(), 0755);
    cfg.PiperBin = dir / "piper";
    cfg.PiperLibDir = dir / "lib";
    cfg.EspeakData = dir / "espeak-ng-data";
    cfg.TmpWAV = dir / "speech.wav";
    cfg.Voices = {dir / "v1.onnx", dir / "v2.onnx", dir / "v3.onnx"};
    for (const std::string& v : cfg.Voices) WriteFile(v, "");
    Engine("exit 0");
    Player("exit 0");
    fdsBefore = CountOpenFds();
  }
  void TearDown() override { EXPECT_EQ(CountOpenFds(), fdsBefore) << "descriptor leak"; }

  void Engine(const std::string& body) { WriteScript(cfg.PiperBin, body); }
  void Player(const std::string& body) { WriteScript(dir / "bin/aplay", body); }

  static Request SpeakRequest(int64_t voice, std::string text = "Good morning") {
    Request req;
    req.Type = "SPEAK";
    req.From = Endpoint{"127.0.0.1", 40000};
    req.Voice = voice;
    req.Text = std::move(text);
    return req;
  }

  // The messages queued so far, all of which must be for the client.
  Strings Statuses() {
    Strings out;
    while (std::optional<StatusMsg> m = statusCh.TryTake()) {
      EXPECT_EQ(m->Dest, kClient);
      out.push_back(m->Message);
    }
    return out;
  }

  // Runs Speak with the log captured; returns the log messages.
  Strings SpeakLogged(Speaker& speaker, const Request& req) {
    LogCapture log(dir / "log");
    speaker.Speak(req, statusCh);
    log.Restore();
    return log.Messages();
  }

  // Runs `job` on a thread, waits until the stand-in child has written its pid
  // to `started`, stops the speaker and returns the pid once `job` is done.
  template <class Job>
  pid_t StopWhenStarted(Speaker& speaker, const std::string& started, Job job) {
    std::thread t(job);
    const bool ok = WaitForLine(started);
    speaker.Stop();
    t.join();
    EXPECT_TRUE(ok) << "the child never started";
    return ok ? std::stoi(ReadFile(started)) : -1;
  }

  // Speaks `req` with a Stop at the test point `point` ("": between the
  // admission and the job's start), and returns the points the job passed.
  // The job must end without a final status after `statuses` and the one
  // outcome line `outcomeLine`, and the STOP must not be held against the
  // next request. `stopped` runs between the two requests.
  Strings SpeakStoppedAt(
      Speaker& speaker, const Request& req, const std::string& point, const Strings& statuses,
      const std::string& outcomeLine, const std::function<void()>& stopped = [] {}) {
    Strings passed;
    speaker.testPoint = [&](std::string_view p) {
      passed.emplace_back(p);
      if (p == point) speaker.Stop();
    };
    const JobTicket ticket = speaker.Admit();
    if (point.empty()) speaker.Stop();
    LogCapture log(dir / "log");
    const JobEnd end = speaker.Speak(req, statusCh, ticket);
    log.Restore();

    EXPECT_EQ(end.final, std::nullopt);
    EXPECT_EQ(Statuses(), statuses);
    // A stream that began to play also says when it did.
    Strings messages = log.Messages();
    std::erase_if(messages,
                  [](const std::string& m) { return m.starts_with("[INFO] Playback starts "); });
    EXPECT_EQ(messages.empty() ? "" : messages.back(), outcomeLine);
    EXPECT_EQ(messages.size(), 2u) << "one job line, then the outcome";
    stopped();

    speaker.testPoint = nullptr;
    const JobEnd next = speaker.Speak(req, statusCh, speaker.Admit());
    EXPECT_EQ(next.final, "DONE");
    EXPECT_EQ(Statuses(), Strings{"SPEAKING"});
    return passed;
  }

  static std::string SynthLine(int voice, const std::string& quoted = R"("Good morning")") {
    return "[INFO] Synthesizing voice:" + std::to_string(voice) + " text:" + quoted;
  }

  TempDir dir;
  ScopedEnv path{"PATH", dir / "bin" + ":/usr/bin:/bin"};
  Config cfg;
  StatusQueue statusCh{16};
  int fdsBefore = 0;
};

struct ScaleCase {
  double rate;
  double noise;
  Strings tail;  // what follows the six fixed arguments
};

TEST_F(SpeakerTest, EngineArguments) {
  Engine("printf '%s\\n' \"$0\" \"$@\" > '" + dir / "args" + "'");
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const ScaleCase cases[] = {
      {0, 0, {}},
      {1.2, 0, {"--length_scale", "1.200"}},
      {0, 0.667, {"--noise_scale", "0.667"}},
      {1.2, 0.5, {"--length_scale", "1.200", "--noise_scale", "0.500"}},
      {0.0004, -1, {"--length_scale", "0.000"}},
      {-0.0, 2.0005, {"--noise_scale", "2.001"}},
      {kNaN, kInf, {"--noise_scale", "+Inf"}},
      {1e20, 0, {"--length_scale", "100000000000000000000.000"}},
  };
  Speaker speaker(cfg);
  for (const ScaleCase& c : cases) {
    Request req = SpeakRequest(2);
    req.RateScale = c.rate;
    req.NoiseScale = c.noise;
    ASSERT_TRUE(speaker.synthesize(req, cfg.Voices[1]).ok());
    Strings want = {cfg.PiperBin,   "--model",       cfg.Voices[1], "--espeak_data",
                    cfg.EspeakData, "--output_file", cfg.TmpWAV};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Lines(ReadFile(dir / "args")), want) << c.rate << " " << c.noise;
  }
}

TEST_F(SpeakerTest, EngineReadsTheTextAsIs) {
  Engine("cat > '" + dir / "stdin" + "'");
  Speaker speaker(cfg);
  for (const std::string& text : {"Good \0morning\r\n\xc3\xa9 no end"s, ""s}) {
    ASSERT_TRUE(speaker.synthesize(SpeakRequest(1, text), cfg.Voices[0]).ok());
    EXPECT_EQ(ReadFile(dir / "stdin"), text);
  }
}

TEST_F(SpeakerTest, EngineLibraryPath) {
  Engine("tr '\\0' '\\n' < /proc/$$/environ > '" + dir / "env" + "'");
  struct Case {
    std::optional<std::string> daemon;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, cfg.PiperLibDir},
      {"", cfg.PiperLibDir},
      {"/usr/lib", cfg.PiperLibDir + ":/usr/lib"},
  };
  ScopedEnv other("VELLARO_TEST_MARK", "kept");
  Speaker speaker(cfg);
  for (const Case& c : cases) {
    ScopedEnv lib("LD_LIBRARY_PATH", c.daemon);
    ASSERT_TRUE(speaker.synthesize(SpeakRequest(1), cfg.Voices[0]).ok());
    Strings libEntries;
    bool markSeen = false;
    for (const std::string& e : Lines(ReadFile(dir / "env"))) {
      if (e.starts_with("LD_LIBRARY_PATH=")) libEntries.push_back(e);
      markSeen = markSeen || e == "VELLARO_TEST_MARK=kept";
    }
    EXPECT_EQ(libEntries, Strings{"LD_LIBRARY_PATH=" + c.want});
    EXPECT_TRUE(markSeen);
  }

  // An environment with the variable twice: one entry, built on the first.
  EXPECT_EQ(engineEnvironment({"A=1", "LD_LIBRARY_PATH=/x", "B=2", "LD_LIBRARY_PATH=/y"}, "/p"),
            (Strings{"A=1", "LD_LIBRARY_PATH=/p:/x", "B=2"}));
  EXPECT_EQ(engineEnvironment({"LD_LIBRARY_PATH", "LD_LIBRARY_PATHS=/z"}, "/p"),
            (Strings{"LD_LIBRARY_PATH", "LD_LIBRARY_PATHS=/z", "LD_LIBRARY_PATH=/p"}));
}

TEST_F(SpeakerTest, EngineErrorTexts) {
  struct Case {
    std::string body;  // empty: no engine file at all
    mode_t mode;
    std::string want;  // empty: success
  };
  const std::string notFound = "fork/exec " + cfg.PiperBin + ": no such file or directory";
  const Case cases[] = {
      {"echo 'bad model' >&2; exit 1", 0755, "exit status 1 \u2014 stderr: bad model"},
      {"printf ' \\n\\t \\n' >&2; exit 3", 0755, "exit status 3"},
      {"printf '\\n  two\\nlines \\t\\n' >&2; exit 2", 0755,
       "exit status 2 \u2014 stderr: two\nlines"},
      {"echo warn >&2; kill -TERM $$", 0755, "signal: terminated \u2014 stderr: warn"},
      {"echo 'only chatter' >&2; exit 0", 0755, ""},
      {"exit 0", 0644, "fork/exec " + cfg.PiperBin + ": permission denied"},
      {"", 0, notFound},
  };
  Speaker speaker(cfg);
  for (const Case& c : cases) {
    ::unlink(cfg.PiperBin.c_str());
    if (!c.body.empty()) WriteFile(cfg.PiperBin, "#!/bin/sh\n" + c.body + "\n", c.mode);
    Status s = speaker.synthesize(SpeakRequest(1), cfg.Voices[0]);
    EXPECT_EQ(s.ok() ? "" : s.text(), c.want) << c.body;
  }
}

TEST_F(SpeakerTest, Player) {
  Player("printf '%s\\n' \"$@\" > '" + dir / "args" + "'; " +
         "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); " + "echo \"$fds\" > '" +
         dir / "fds" + "'; " + "echo 'audio open error' >&2; exit \"$(cat '" + dir / "status" +
         "')\"");
  Speaker speaker(cfg);

  WriteFile(dir / "status", "0");
  Status s = speaker.playWAV();
  EXPECT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(Lines(ReadFile(dir / "args")), (Strings{"-q", cfg.TmpWAV}));
  // Standard error is collected: the reason for a failure is logged.
  const Strings fds = Lines(ReadFile(dir / "fds"));
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0] + " " + fds[1] + " " + fds[2].substr(0, 5), "/dev/null /dev/null pipe:");

  WriteFile(dir / "status", "1");
  s = speaker.playWAV();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "exit status 1");

  ScopedEnv noPlayer("PATH", "/nonexistent:" + dir.path());
  s = speaker.playWAV();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), R"(exec: "aplay": executable file not found in $PATH)");
}

TEST_F(SpeakerTest, StopKillsTheEngineAndItIsReaped) {
  Engine("echo 'model loading' >&2; echo $$ > '" + dir / "started" + "'; exec sleep 600");
  Speaker speaker(cfg);
  Status s;
  const pid_t pid = StopWhenStarted(
      speaker, dir / "started", [&] { s = speaker.synthesize(SpeakRequest(1), cfg.Voices[0]); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "signal: killed \u2014 stderr: model loading");
  EXPECT_TRUE(testing::Reaped(pid));

  // Nothing runs now; a STOP is not remembered for the next child.
  speaker.Stop();
  speaker.Stop();
  Engine("exit 0");
  EXPECT_TRUE(speaker.synthesize(SpeakRequest(1), cfg.Voices[0]).ok());
}

// An engine that leaves a process behind holding its error output open must
// not keep the job waiting once the engine itself is gone.
TEST_F(SpeakerTest, StopIsNotHeldUpByALeftoverProcess) {
  Engine("sleep 600 & echo $! > '" + dir / "leftover" + "'; echo $$ > '" + dir / "started" +
         "'; wait");
  Speaker speaker(cfg);
  Status s;
  const JobTicket ticket = speaker.Admit();
  StopWhenStarted(speaker, dir / "started",
                  [&] { s = speaker.synthesize(SpeakRequest(1), cfg.Voices[0], ticket); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "signal: killed");
  EXPECT_FALSE(speaker.Current(ticket)) << "the Speaker tells the stop";
  const pid_t leftover = std::stoi(ReadFile(dir / "leftover"));
  ::kill(leftover, SIGKILL);
}

TEST_F(SpeakerTest, ShutdownKillsAndRefusesLaterStarts) {
  Engine("echo $$ >> '" + dir / "started" + "'; exec sleep 600");
  Player("echo $$ >> '" + dir / "played" + "'");
  Speaker speaker(cfg);
  Status s;
  std::thread t([&] { s = speaker.synthesize(SpeakRequest(1), cfg.Voices[0]); });
  ASSERT_TRUE(WaitForLine(dir / "started"));
  speaker.Shutdown();
  t.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "signal: killed");

  s = speaker.synthesize(SpeakRequest(1), cfg.Voices[0]);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "speaker is shut down");
  s = speaker.playWAV();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "speaker is shut down");
  EXPECT_EQ(Lines(ReadFile(dir / "started")).size(), 1u);
  EXPECT_FALSE(Exists(dir / "played"));
}

struct JobCase {
  std::string name;
  std::string engine;
  std::string player;
  Strings statuses;
  std::string outcomeLine;
};

TEST_F(SpeakerTest, SpeakOutcomes) {
  const std::string played = "touch '" + dir / "played" + "'; ";
  const JobCase cases[] = {
      {"success", "exit 0", "exit 0", {"SPEAKING", "DONE"}, "[INFO] Playback complete"},
      {"engine fails",
       "echo 'bad model' >&2; exit 1",
       "exit 0",
       {"SPEAKING", "ERROR:synthesis failed: exit status 1 \u2014 stderr: bad model"},
       "[ERROR] Synthesis failed: exit status 1 \u2014 stderr: bad model"},
      // Only a STOP interrupts: a failure whose text mentions a signal, and a
      // child that dies of a signal nobody sent it, are reported as failures.
      {"engine output says signal",
       "echo 'lost signal' >&2; exit 1",
       "exit 0",
       {"SPEAKING", "ERROR:synthesis failed: exit status 1 \u2014 stderr: lost signal"},
       "[ERROR] Synthesis failed: exit status 1 \u2014 stderr: lost signal"},
      {"engine crashes",
       "kill -SEGV $$",
       "exit 0",
       {"SPEAKING", "ERROR:synthesis failed: signal: segmentation fault"},
       "[ERROR] Synthesis failed: signal: segmentation fault"},
      {"player fails",
       "exit 0",
       "exit 1",
       {"SPEAKING", "ERROR:playback failed: exit status 1"},
       "[ERROR] Playback failed: exit status 1"},
      {"player killed by someone else",
       "exit 0",
       "kill -KILL $$",
       {"SPEAKING", "ERROR:playback failed: signal: killed"},
       "[ERROR] Playback failed: signal: killed"},
  };
  Speaker speaker(cfg);
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "played").c_str());
    Engine(c.engine);
    Player(played + c.player);
    const Strings log = SpeakLogged(speaker, SpeakRequest(2, "Good \"morning\"\n"));
    EXPECT_EQ(log, (Strings{SynthLine(2, R"("Good \"morning\"\n")"), c.outcomeLine}));
    EXPECT_EQ(Statuses(), c.statuses);
    const bool engineOk = c.engine == "exit 0";
    EXPECT_EQ(Exists(dir / "played"), engineOk) << "the player runs only after the engine";
  }
}

TEST_F(SpeakerTest, SpeakChoosesTheVoice) {
  Engine("echo \"$2\" > '" + dir / "model" + "'");
  struct Case {
    int64_t voice;
    int chosen;  // 1-based
    bool warned;
  };
  const Case cases[] = {{1, 1, false}, {3, 3, false}, {4, 1, true}, {0, 1, true}, {-2, 1, true}};
  Speaker speaker(cfg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice);
    Strings want;
    if (c.warned) {
      want.push_back("[WARN] Voice index " + std::to_string(c.voice) +
                     " out of range (have 3 voices) \u2014 using voice 1");
    }
    want.push_back(SynthLine(c.chosen));
    want.push_back("[INFO] Playback complete");
    EXPECT_EQ(SpeakLogged(speaker, SpeakRequest(c.voice)), want);
    EXPECT_EQ(ReadFile(dir / "model"), cfg.Voices[static_cast<size_t>(c.chosen - 1)] + "\n");
    EXPECT_EQ(Statuses(), (Strings{"SPEAKING", "DONE"}));
  }
}

TEST_F(SpeakerTest, SpeakWithoutAVoiceFile) {
  Engine("touch '" + dir / "ran" + "'");
  ::unlink(cfg.Voices[1].c_str());
  {
    Speaker speaker(cfg);
    EXPECT_EQ(SpeakLogged(speaker, SpeakRequest(2)), Strings{});
    EXPECT_EQ(Statuses(), Strings{"ERROR:voice file not found: " + cfg.Voices[1]});
  }
  {
    Config c = cfg;
    c.Voices[0] = "";
    Speaker speaker(c);
    EXPECT_EQ(SpeakLogged(speaker, SpeakRequest(1)), Strings{});
    EXPECT_EQ(Statuses(), Strings{"ERROR:voice file not found: "});
  }
  {
    Config c = cfg;
    c.Voices.clear();
    Speaker speaker(c);
    EXPECT_EQ(SpeakLogged(speaker, SpeakRequest(1)),
              Strings{"[WARN] Voice index 1 out of range (have 0 voices) \u2014 using voice 1"});
    EXPECT_EQ(Statuses(), Strings{"ERROR:voice file not found: "});
  }
  EXPECT_FALSE(Exists(dir / "ran"));

  // A path that cannot be examined for another reason is the engine's problem.
  Config c = cfg;
  c.Voices[0] = cfg.Voices[2] + "/not-a-directory";
  Speaker speaker(c);
  EXPECT_EQ(SpeakLogged(speaker, SpeakRequest(1)),
            (Strings{SynthLine(1), "[INFO] Playback complete"}));
  EXPECT_EQ(Statuses(), (Strings{"SPEAKING", "DONE"}));
  EXPECT_TRUE(Exists(dir / "ran"));
}

TEST_F(SpeakerTest, StopDuringSynthesis) {
  Engine("echo $$ > '" + dir / "started" + "'; exec sleep 600");
  Player("touch '" + dir / "played" + "'");
  Speaker speaker(cfg);
  Strings log;
  const pid_t pid = StopWhenStarted(speaker, dir / "started",
                                    [&] { log = SpeakLogged(speaker, SpeakRequest(1)); });
  EXPECT_EQ(log, (Strings{SynthLine(1), "[INFO] Synthesis interrupted by STOP"}));
  EXPECT_EQ(Statuses(), Strings{"SPEAKING"});
  EXPECT_FALSE(Exists(dir / "played"));
  EXPECT_TRUE(testing::Reaped(pid));
}

TEST_F(SpeakerTest, StopDuringPlayback) {
  Player("echo $$ > '" + dir / "started" + "'; exec sleep 600");
  Speaker speaker(cfg);
  Strings log;
  const pid_t pid = StopWhenStarted(speaker, dir / "started",
                                    [&] { log = SpeakLogged(speaker, SpeakRequest(1)); });
  EXPECT_EQ(log, (Strings{SynthLine(1), "[INFO] Playback interrupted by STOP"}));
  EXPECT_EQ(Statuses(), Strings{"SPEAKING"});
  EXPECT_TRUE(testing::Reaped(pid));
}

// A STOP handled at any instant of a job ends it there: from then on no
// child starts, no status is queued and the job returns no final status. The
// seam runs Stop on the job's own thread at each named point, so every window
// is hit exactly, not by luck.
TEST_F(SpeakerTest, StopAtEveryPointOfAJob) {
  struct Case {
    std::string point;  // "" stops between admission and the job's start
    bool cacheHit;
    Strings statuses;
    bool engineRan;
    bool playerRan;
    std::string outcomeLine;
  };
  const std::string synthesisLine = "[INFO] Synthesis interrupted by STOP";
  const std::string playbackLine = "[INFO] Playback interrupted by STOP";
  const Case cases[] = {
      {"", false, {}, false, false, synthesisLine},
      {"engine", false, {"SPEAKING"}, false, false, synthesisLine},
      {"engine-done", false, {"SPEAKING"}, true, false, synthesisLine},
      {"fetched", true, {"SPEAKING"}, false, false, synthesisLine},
      {"played", false, {"SPEAKING"}, true, true, playbackLine},
      {"stored", false, {"SPEAKING"}, true, true, playbackLine},
      {"stored", true, {"SPEAKING"}, false, true, playbackLine},
  };
  WriteFile(dir / "fixture.wav", testing::TinyWav());
  // The engine writes a whole WAV, so that the cache stores it.
  Engine("touch '" + dir / "engine-ran" + "'\nwhile [ $# -gt 0 ]; do\n  case $1 in " +
         "--output_file) cp '" + dir / "fixture.wav" + "' \"$2\"; shift 2 ;; *) shift ;; esac\n" +
         "done");
  Player("touch '" + dir / "player-ran" + "'");
  cfg.CacheDir = dir / "cache";
  cfg.CacheMaxMB = 1;
  WriteFile(cfg.Voices[0] + ".json", "{}");  // the cache key covers the voice's companion
  for (const Case& c : cases) {
    SCOPED_TRACE("stop at '" + c.point + (c.cacheHit ? "' (cache hit)" : "'"));
    // A text of its own, so that only a case meant to hit the cache does.
    const Request req = SpeakRequest(1, c.point + (c.cacheHit ? " cached" : ""));
    Speaker speaker(cfg);
    if (c.cacheHit) speaker.Speak(req, statusCh);  // fills the cache
    Statuses();
    ::unlink((dir / "engine-ran").c_str());
    ::unlink((dir / "player-ran").c_str());

    SpeakStoppedAt(speaker, req, c.point, c.statuses, c.outcomeLine, [&] {
      EXPECT_EQ(Exists(dir / "engine-ran"), c.engineRan);
      EXPECT_EQ(Exists(dir / "player-ran"), c.playerRan);
    });
  }
}

// With a chime, the player starts before the engine, with the opening: a
// STOP before the chime starts nothing, and one once the chime has begun
// ends the playback it began, whatever the engine is doing by then.
TEST_F(SpeakerTest, StopBeforeDuringAndAfterTheChime) {
  struct Case {
    std::string point;
    bool cacheHit;
    std::string outcomeLine;
  };
  const std::string synthesisLine = "[INFO] Synthesis interrupted by STOP";
  const std::string playbackLine = "[INFO] Playback interrupted by STOP";
  const Case cases[] = {
      {"", false, synthesisLine},           {"engine", false, synthesisLine},  // before the chime
      {"engine-done", false, playbackLine},  // the chime began with the engine
      {"played", false, playbackLine},       // after the speech and the tail
      {"fetched", true, synthesisLine},      // a cache hit, before its chime
      {"stored", true, playbackLine},
  };
  WriteFile(dir / "fixture.wav", testing::TinyWav());
  WriteFile(dir / "chime.wav", testing::TinyWav(2205));
  Engine("while [ $# -gt 0 ]; do\n  case $1 in --output_file) cp '" + dir / "fixture.wav" +
         "' \"$2\"; shift 2 ;; *) shift ;; esac\ndone");
  Player("exec cat > /dev/null");
  cfg.CacheDir = dir / "cache";
  cfg.CacheMaxMB = 1;
  cfg.ChimeWAV = dir / "chime.wav";
  cfg.LeadInMs = 20;
  cfg.TailMs = 20;
  WriteFile(cfg.Voices[0] + ".json", R"({"audio": {"sample_rate": 22050}})");
  for (const Case& c : cases) {
    SCOPED_TRACE("stop at '" + c.point + (c.cacheHit ? "' (cache hit)" : "'"));
    const Request req = SpeakRequest(1, c.point + (c.cacheHit ? " cached" : ""));
    Speaker speaker(cfg);
    if (c.cacheHit) speaker.Speak(req, statusCh);  // fills the cache
    Statuses();
    SpeakStoppedAt(speaker, req, c.point, c.point.empty() ? Strings{} : Strings{"SPEAKING"},
                   c.outcomeLine);
  }
}

// The same for the streaming way: the resident engine (the demo's stand-in)
// and a stream player. The points a job passes show what it started: the
// engine serves the request from "engine-ready" on, and the player has taken
// the first piece at "piece". A child killed at once may never show a sign
// of its own, so the points are what the table compares.
TEST_F(SpeakerTest, StopAtEveryPointOfAStreamedJob) {
  struct Case {
    std::string point;  // "" stops between admission and the job's start
    Strings statuses;
    Strings passed;  // the points reached, in order
    std::string outcomeLine;
  };
  const std::string synthesisLine = "[INFO] Synthesis interrupted by STOP";
  const std::string playbackLine = "[INFO] Playback interrupted by STOP";
  const Strings start = {"engine", "voice-asked", "engine-started", "engine-ready", "output-made"};
  const auto then = [&start](Strings more) {
    Strings out = start;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const Strings all = then({"line-sent", "line-sent", "piece", "piece", "played", "stored"});
  const Case cases[] = {
      {"", {}, {"engine"}, synthesisLine},
      {"engine", {"SPEAKING"}, {"engine"}, synthesisLine},
      {"voice-asked", {"SPEAKING"}, {"engine", "voice-asked"}, synthesisLine},
      {"engine-started",
       {"SPEAKING"},
       {"engine", "voice-asked", "engine-started", "engine-ready"},
       synthesisLine},
      {"engine-ready",
       {"SPEAKING"},
       {"engine", "voice-asked", "engine-started", "engine-ready"},
       synthesisLine},
      {"output-made", {"SPEAKING"}, start, synthesisLine},
      // Stopped once the first line is sent: the second is never sent.
      {"line-sent", {"SPEAKING"}, then({"line-sent"}), synthesisLine},
      {"piece", {"SPEAKING"}, then({"line-sent", "line-sent", "piece"}), playbackLine},
      {"played", {"SPEAKING"}, all, playbackLine},
      {"stored", {"SPEAKING"}, all, playbackLine},
  };
  const std::string source = VELLARO_SOURCE_DIR;
  cfg.PiperBin = source + "/demo/piper/piper";
  cfg.Voices = {source + "/demo/piper/voices/en_US-lessac-medium.onnx"};
  cfg.ResidentEngine = true;
  cfg.CacheDir = dir / "cache";
  cfg.CacheMaxMB = 1;
  Player("exec cat > /dev/null");
  for (const Case& c : cases) {
    SCOPED_TRACE("stop at '" + c.point + "'");
    // Pieces of their own: those of a case before are in the cache.
    const Request req = SpeakRequest(1, "First " + c.point + " words. Then " + c.point + " more.");
    Speaker speaker(cfg);
    EXPECT_EQ(SpeakStoppedAt(speaker, req, c.point, c.statuses, c.outcomeLine), c.passed);
  }
}

// A request's statuses get into the queue however full of other replies it
// is; those other replies are still dropped when it is full.
TEST(StatusQueueTest, JobStatusesAreNeverDropped) {
  StatusQueue q(2);
  LogCapture log("/dev/null");
  sendStatus(q, kClient, "READY");
  sendStatus(q, kClient, "READY");
  sendJobStatus(q, kClient, "SPEAKING");
  sendStatus(q, kClient, "READY");  // dropped
  sendJobStatus(q, kClient, "DONE");
  Strings got;
  while (std::optional<StatusMsg> m = q.TryTake()) got.push_back(m->Message);
  EXPECT_EQ(got, (Strings{"READY", "READY", "SPEAKING", "DONE"}));
}

}  // namespace
}  // namespace vellaro
