// Runs the real daemon with the resident engine: one loaded engine process
// for many requests, playback while the rest is synthesised, and what a
// failing engine, a voice change, a STOP at each stage and a signal do.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace vellaro::testing {
namespace {

// An engine in piper's output-directory mode. Each start is recorded with
// its arguments; each line read goes to engine-lines. A line holding "abort"
// makes it abort, "badwav" makes it announce a file that is no WAV, and
// "hold" makes it wait for the file `release` before it writes
// fixture-hold.wav (300 samples) instead of fixture.wav (200 samples).
constexpr const char* kResidentEngine = R"(#!/bin/sh
echo "$*" >> "$VELLARO_TEST_DIR/engine-starts"
dir=''
while [ $# -gt 0 ]; do
  case "$1" in --output_dir) dir=$2; shift 2 ;; *) shift ;; esac
done
echo "[piper] [info] Loaded voice" >&2
n=0
while IFS= read -r line; do
  echo "$line" >> "$VELLARO_TEST_DIR/engine-lines"
  n=$((n + 1))
  out="$dir/$n.wav"
  src="$VELLARO_TEST_DIR/fixture.wav"
  case "$line" in
    *abort*) echo "inference failed" >&2; kill -ABRT $$ ;;
    *badwav*) echo "not a wav" > "$out"; echo "$out"; continue ;;
    *hold*)
      while [ ! -e "$VELLARO_TEST_DIR/release" ] && [ -d "$VELLARO_TEST_DIR" ]; do sleep 0.01; done
      src="$VELLARO_TEST_DIR/fixture-hold.wav" ;;
  esac
  cp "$src" "$out.tmp" && mv "$out.tmp" "$out"
  echo "$out"
  echo "[piper] [info] Real-time factor: 0.1" >&2
done
echo "[piper] [info] Terminated piper" >&2
)";

// A player of raw samples on standard input: records its arguments and its
// start, and appends what it plays to played.raw.
constexpr const char* kStreamPlayer = R"(#!/bin/sh
echo "$*" >> "$VELLARO_TEST_DIR/player-args"
echo "$$" >> "$VELLARO_TEST_DIR/player-starts"
exec cat >> "$VELLARO_TEST_DIR/played.raw"
)";

class ResidentDaemonTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    dir_.Write("fixture-hold.wav", TinyWav(300));
    dir_.Write("ext/piper/piper", kResidentEngine, 0755);
    dir_.Write("bin/aplay", kStreamPlayer, 0755);
    writeConfig(R"("resident_engine": true)");
  }

  std::vector<std::string> file(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_.path() + "/" + name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t played() const { return ReadFile(dir_.path() + "/played.raw").size(); }
  std::string voice(const char* v) const { return dir_.path() + "/ext/piper/voices/" + v; }
  std::string startLine(const char* v, const std::string& scales = "") const {
    return "--model " + voice(v) + " --espeak_data " + dir_.path() +
           "/ext/piper/espeak-ng-data --output_dir " + dir_.path() + "/speech.wav.d" + scales;
  }

  // Starts the daemon and waits until the preloaded engine runs.
  std::unique_ptr<Daemon> startLoaded() {
    auto d = start(env());
    EXPECT_TRUE(WaitUntil([&] { return file("engine-starts").size() == 1; })) << d->Log();
    return d;
  }
};

TEST_F(ResidentDaemonTest, OneLoadedEngineSpeaksPieceByPiece) {
  auto d = startLoaded();
  EXPECT_TRUE(d->WaitForLog("[INFO] Resident engine: on"));
  EXPECT_EQ(file("engine-starts"), std::vector<std::string>{startLine("a.onnx")});

  speak(*d, "TEXT:One. Two!\nThree?");
  EXPECT_EQ(file("engine-lines"), (std::vector<std::string>{"One.", "Two!", "Three?"}));
  EXPECT_EQ(file("player-args"), std::vector<std::string>{"-q -t raw -f S16_LE -r 22050 -c 1 -"});
  EXPECT_EQ(played(), 3u * 400u);
  // The whole utterance is one WAV at tmp_wav.
  const std::string wav = ReadFile(dir_.path() + "/speech.wav");
  EXPECT_EQ(wav.size(), 44u + 1200u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");

  for (int i = 0; i < 5; ++i) speak(*d, "TEXT:Again and again.");
  EXPECT_EQ(file("engine-starts").size(), 1u) << "the voice stays loaded";
  EXPECT_EQ(file("engine-lines").size(), 8u);
  const std::string log = d->Log();
  EXPECT_NE(log.find("[INFO] Synthesizing voice:1 text:\"One. Two!\\nThree?\"\n"),
            std::string::npos);
  EXPECT_EQ(CountLines(log, "[INFO] Playback complete"), 6);
  ExpectNoSanitizerReport(log);
}

TEST_F(ResidentDaemonTest, AnotherVoiceOrScaleRestartsTheEngine) {
  auto d = startLoaded();
  speak(*d, "VOICE:2 TEXT:b voice");
  speak(*d, "VOICE:2 TEXT:b voice again");
  speak(*d, "VOICE:2 RATE:1.2 TEXT:slower");
  speak(*d, "TEXT:back to a");
  EXPECT_EQ(file("engine-starts"),
            (std::vector<std::string>{startLine("a.onnx"), startLine("b.onnx"),
                                      startLine("b.onnx", " --length_scale 1.200"),
                                      startLine("a.onnx")}));
  // At most one engine at a time, plus nothing else once idle.
  EXPECT_TRUE(WaitUntil([&] { return d->Children().size() == 1; }));
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(ResidentDaemonTest, EngineFailuresFailTheRequestAndTheNextOneWorks) {
  auto d = startLoaded();
  speak(*d, "TEXT:Fine. Then abort here.",
        "ERROR:synthesis failed: signal: aborted \u2014 stderr: ");
  EXPECT_NE(d->Log().find("inference failed"), std::string::npos);
  speak(*d, "TEXT:next one");
  EXPECT_EQ(file("engine-starts").size(), 2u);

  speak(*d, "TEXT:badwav", "ERROR:synthesis failed: wav: ");
  speak(*d, "TEXT:and the next");

  // An engine that ends while idle is started again, with one warning.
  std::vector<pid_t> kids;
  ASSERT_TRUE(WaitUntil([&] { return (kids = d->Children()).size() == 1; }));
  ::kill(kids[0], SIGKILL);
  // It stays unreaped until the next request looks at it.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile("/proc/" + std::to_string(kids[0]) + "/stat").find(") Z ") != std::string::npos;
  }));
  speak(*d, "TEXT:once more");
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Resident engine exited while idle"), 1);
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(ResidentDaemonTest, APlayerThatFailsFailsThePlaybackOnly) {
  dir_.Write("bin/aplay", "#!/bin/sh\necho 'audio open error: no such device' >&2\nexit 1\n", 0755);
  auto d = startLoaded();
  speak(*d, "TEXT:One. Two. Three.", "ERROR:playback failed: exit status 1");
  const std::string log = d->Log();
  EXPECT_NE(log.find("[ERROR] Playback failed: exit status 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] Player error output: \"audio open error: no such device\"\n"),
            std::string::npos)
      << log;
  dir_.Write("bin/aplay", kStreamPlayer, 0755);
  speak(*d, "TEXT:Four.");
  EXPECT_EQ(file("engine-starts").size(), 1u) << "the engine outlives its player";
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(ResidentDaemonTest, StopBeforeAndDuringPlaybackKeepsTheEngine) {
  auto d = startLoaded();
  // The first piece is held: nothing plays yet.
  EXPECT_EQ(ask("TEXT:hold on"), "SPEAKING");
  ASSERT_TRUE(WaitUntil([&] { return file("engine-lines").size() == 1; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP"));
  EXPECT_TRUE(file("player-starts").empty());
  dir_.Write("release", "");
  speak(*d, "TEXT:next one");
  EXPECT_EQ(played(), 400u) << "the stopped request's piece is discarded";
  ::unlink((dir_.path() + "/release").c_str());

  // The second piece is held while the first one plays.
  EXPECT_EQ(ask("TEXT:Play this. Then hold that."), "SPEAKING");
  ASSERT_TRUE(WaitUntil([&] { return file("player-starts").size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return played() == 800u; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Playback interrupted by STOP"));
  const pid_t player = std::stoi(file("player-starts").back());
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile("/proc/" + std::to_string(player) + "/stat").empty(); }));
  dir_.Write("release", "");
  speak(*d, "TEXT:and on");
  EXPECT_EQ(played(), 1200u);
  expectNothingMore(*d);
  EXPECT_EQ(file("engine-starts").size(), 1u) << "a STOP keeps the voice loaded";
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(ResidentDaemonTest, SignalMidRequestLeavesNothingRunning) {
  auto d = startLoaded();
  EXPECT_EQ(ask("TEXT:Play this. Then hold that."), "SPEAKING");
  ASSERT_TRUE(WaitUntil([&] { return file("player-starts").size() == 1; }));
  const std::vector<pid_t> kids = d->Children();
  EXPECT_EQ(kids.size(), 2u);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->WaitExit(), 0) << d->Log();
  for (pid_t k : kids) {
    EXPECT_TRUE(WaitUntil([&] {
      const std::string stat = ReadFile("/proc/" + std::to_string(k) + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
  }
}

}  // namespace
}  // namespace vellaro::testing
