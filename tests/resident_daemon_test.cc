// SPDX-License-Identifier: MIT
// Runs the real daemon with the resident engine: one loaded engine process
// for many requests, playback while the rest is synthesised, and what a
// failing engine, a voice change, a STOP at each stage and a signal do.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_engine.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

// An engine in piper's JSON-input mode, for the daemon's form of a line
// and texts without escapes. Each start is recorded with its arguments; each
// text read goes to engine-lines. A text holding "abort" makes it abort,
// "badwav" makes it announce a file that is no WAV, and "hold" makes it wait
// for the file `release` before it writes fixture-hold.wav (300 samples)
// instead of fixture.wav (200 samples); "long" makes it speak fixture-long.wav
// (3 s), long enough that playback starts before the next piece. While the
// file numbered exists, the Nth line it is ever given speaks numbered-N.wav,
// so each synthesis sounds different from every other. While the
// FIFO loadgate exists, its voice load waits for a line from it. A model whose content is "voice b"
// speaks fixture-b.wav (500 samples) instead of fixture.wav.
const FakeEngine kResidentEngine{
    .start = R"(echo "$*" >> "$VELLARO_TEST_DIR/engine-starts")",
    .load = R"sh(voice=fixture.wav
[ "$(cat "$model")" = "voice b" ] && voice=fixture-b.wav
[ -p "$VELLARO_TEST_DIR/loadgate" ] && read -r _ < "$VELLARO_TEST_DIR/loadgate"
echo "[piper] [info] Loaded voice" >&2)sh",
    .line = R"sh(echo "$text" >> "$VELLARO_TEST_DIR/engine-lines"
  src="$VELLARO_TEST_DIR/$voice"
  case "$text" in
    *abort*) echo "inference failed" >&2; kill -ABRT $$ ;;
    *badwav*) echo "not a wav" > "$out"; echo "$out"; continue ;;
    *long*) src="$VELLARO_TEST_DIR/fixture-long.wav" ;;
    *hold*)
      while [ ! -e "$VELLARO_TEST_DIR/release" ] && [ -d "$VELLARO_TEST_DIR" ]; do sleep 0.01; done
      src="$VELLARO_TEST_DIR/fixture-hold.wav" ;;
  esac
  if [ -e "$VELLARO_TEST_DIR/numbered" ]; then
    src="$VELLARO_TEST_DIR/numbered-$(( $(wc -l < "$VELLARO_TEST_DIR/engine-lines") )).wav"
  fi
  cp "$src" "$out.tmp" && mv "$out.tmp" "$out")sh",
    .answered = R"(echo "[piper] [info] Real-time factor: 0.1" >&2)",
    .end = R"(echo "[piper] [info] Terminated piper" >&2)",
};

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
    dir_.Write("fixture-long.wav", TinyWav(3 * 22050));
    dir_.Write("fixture-b.wav", TinyWav(500));
    dir_.Write("ext/piper/piper", kResidentEngine.Script(), 0755);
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
           "/ext/piper/espeak-ng-data --output_dir " + dir_.path() + "/speech.wav.d --json-input" +
           scales;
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
  EXPECT_EQ(file("player-args"),
            std::vector<std::string>{"-q --start-delay=1000 -t raw -f S16_LE -r 22050 -c 1 -"});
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
  // Each request says when its sound started, against its plan.
  EXPECT_EQ(CountLines(log, "[INFO] Playback starts "), 6);
  EXPECT_NE(log.find(" of 3 pieces made\n"), std::string::npos) << log;
  ExpectNoSanitizerReport(log);
}

// piper ends every line with its sentence silence, a line cut at a comma
// too; the whole text has none there. So the silence after a clause piece is
// not played, nor written to tmp_wav, and a piece that ends a sentence, or
// the text, keeps it. The engine's audio here: 300 samples of sound, then
// 5,000 of exact zero, of which the silence is at most 4,410 (0.2 s).
TEST_F(ResidentDaemonTest, AClauseCutPlaysNoSentenceSilence) {
  constexpr size_t kSound = 300, kZeros = 5000, kSilence = 4410;
  std::string wav = TinyWav(kSound + kZeros);
  for (size_t i = 0; i < kSound; ++i) wav[44 + 2 * i] = 0x10;
  dir_.Write("fixture.wav", wav);
  auto d = startLoaded();
  speak(*d,
        "TEXT:Attention please, all passengers for the evening service to the north, "
        "the train at platform two is delayed. Sorry, we are late.");
  const std::vector<std::string> lines = file("engine-lines");
  ASSERT_EQ(lines.size(), 4u) << d->Log();
  // Two lines end at a comma, one at a sentence's end, the last at the text's.
  const size_t whole = 2 * (kSound + kZeros);
  size_t expected = 0;
  int clauses = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool clause = i + 1 < lines.size() && lines[i].back() == ',';
    clauses += clause;
    expected += clause ? whole - 2 * kSilence : whole;
  }
  EXPECT_EQ(clauses, 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(played(), expected);
  const std::string made = ReadFile(dir_.path() + "/speech.wav");
  EXPECT_EQ(made.size(), 44u + expected) << "tmp_wav holds what was played";
  EXPECT_EQ(made.substr(44), ReadFile(dir_.path() + "/played.raw"));
  ExpectNoSanitizerReport(d->Log());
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

// A voice file replaced under a loaded engine: the next request runs a new
// engine, says why, and the phrase cache keeps the new voice under the new
// key, so that the old voice does not come back from the cache.
TEST_F(ResidentDaemonTest, AReplacedVoiceFileRestartsTheEngine) {
  writeConfig(R"("resident_engine": true, "cache_dir": "cache")");
  auto d = startLoaded();
  speak(*d, "TEXT:Hello.");
  const std::string voiceA = voice("a.onnx");
  dir_.Write("ext/piper/voices/a.onnx", "voice b");
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(file("engine-starts").size(), 2u) << d->Log();
  EXPECT_EQ(CountLines(d->Log(),
                       "[INFO] Restarting the resident engine: voice model " + voiceA + " changed"),
            1)
      << d->Log();
  EXPECT_EQ(played(), 400u + 1000u) << "the second request speaks with the new voice";
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Cached speech voice:1 text:\"Hello.\""), 1) << d->Log();
  EXPECT_EQ(ReadFile(dir_.path() + "/speech.wav").size(), 44u + 1000u)
      << "the cache holds the new voice under the new key";
  EXPECT_EQ(file("engine-starts").size(), 2u);
  ExpectNoSanitizerReport(d->Log());
}

// A voice file is known by what it holds: a companion renamed into place
// and a model rewritten in place, each with the size and the time of the
// one before (as image-based updates leave them), restart the engine and
// change the cache key, so the new voice is spoken and later played from
// the cache.
TEST_F(ResidentDaemonTest, AVoiceFileOfTheSameSizeAndTimeIsKnownByItsContent) {
  writeConfig(R"("resident_engine": true, "cache_dir": "cache")");
  const std::string model = voice("a.onnx");
  const auto timeOne = [](const std::string& path) {
    const timespec one[2] = {{1, 0}, {1, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), one, 0), 0) << path;
  };
  dir_.Write("ext/piper/voices/a.onnx", "voice a");
  timeOne(model);
  timeOne(model + ".json");
  auto d = startLoaded();
  speak(*d, "TEXT:Hello.");

  const std::string json = ReadFile(model + ".json");
  std::string other = json;
  other.replace(other.find("en-us"), 5, "en-gb");
  dir_.Write("ext/piper/voices/a.onnx.json.new", other);
  timeOne(model + ".json.new");
  ASSERT_EQ(::rename((model + ".json.new").c_str(), (model + ".json").c_str()), 0);
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Restarting the resident engine: voice config " + model +
                                     ".json changed"),
            1)
      << d->Log();
  EXPECT_EQ(file("engine-starts").size(), 2u);

  const int fd = ::open(model.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "voice b", 7), 7);
  ::close(fd);
  timeOne(model);
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(CountLines(d->Log(),
                       "[INFO] Restarting the resident engine: voice model " + model + " changed"),
            1)
      << d->Log();
  EXPECT_EQ(file("engine-starts").size(), 3u);
  EXPECT_EQ(played(), 400u + 400u + 1000u) << "the third request speaks with the new model";

  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Cached speech voice:1 text:\"Hello.\""), 1) << d->Log();
  EXPECT_EQ(ReadFile(dir_.path() + "/speech.wav").size(), 44u + 1000u)
      << "the cache holds the new model's audio";
  EXPECT_EQ(file("engine-starts").size(), 3u);
  ExpectNoSanitizerReport(d->Log());
}

// What a stopped request left behind is discarded by the next one, whatever
// the engine prints meanwhile: a stray line is named as such, and the
// engine carries on.
TEST_F(ResidentDaemonTest, AStrayLineWhileDiscardingIsNamed) {
  FakeEngine stray = kResidentEngine;
  stray.line.insert(stray.line.find("  cp \"$src\""),
                    "  case \"$text\" in *hold*) echo \"$dir/not-asked.wav\" ;; esac\n");
  dir_.Write("ext/piper/piper", stray.Script(), 0755);
  auto d = startLoaded();
  EXPECT_EQ(ask("TEXT:hold on"), "SPEAKING");
  ASSERT_TRUE(WaitUntil([&] { return file("engine-lines").size() == 1; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP"));
  // The stopped job's own idle line, before the next request can fold it
  // into its own.
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle", 20s, ++jobs_)) << d->Log();
  dir_.Write("release", "");
  speak(*d, "TEXT:next one");
  const std::string log = d->Log();
  EXPECT_EQ(CountLines(log, "[WARN] Resident engine printed a line that answers nothing: \"" +
                                dir_.path() + "/speech.wav.d/not-asked.wav\" \u2014 ignored"),
            1)
      << log;
  EXPECT_EQ(CountLines(log, "[WARN] Resident engine exited while idle"), 0) << log;
  EXPECT_EQ(file("engine-starts").size(), 1u);
  EXPECT_EQ(played(), 400u);
  ExpectNoSanitizerReport(log);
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

// A load that never ends fails its request once engine_load_timeout has
// passed, with a text that says so; the next request gets a new engine.
TEST_F(ResidentDaemonTest, ALoadPastItsBoundFailsTheRequest) {
  ASSERT_EQ(::mkfifo((dir_.path() + "/loadgate").c_str(), 0600), 0);
  writeConfig(R"("resident_engine": true, "engine_load_timeout": 1)");
  auto d = startLoaded();
  speak(*d, "TEXT:Hi.", "ERROR:synthesis failed: engine did not finish loading its voice in 1 s");
  ::unlink((dir_.path() + "/loadgate").c_str());
  speak(*d, "TEXT:Hi.");
  EXPECT_EQ(file("engine-starts").size(), 2u);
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
  EXPECT_EQ(ask("TEXT:Play this long part. Then hold that."), "SPEAKING");
  ASSERT_TRUE(WaitUntil([&] { return file("player-starts").size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return played() == 400u + 2 * 3 * 22050; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Playback interrupted by STOP"));
  const pid_t player = std::stoi(file("player-starts").back());
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile("/proc/" + std::to_string(player) + "/stat").empty(); }));
  dir_.Write("release", "");
  speak(*d, "TEXT:and on");
  EXPECT_EQ(played(), 800u + 2 * 3 * 22050);
  expectNothingMore(*d);
  EXPECT_EQ(file("engine-starts").size(), 1u) << "a STOP keeps the voice loaded";
  ExpectNoSanitizerReport(d->Log());
}

// The samples of numbered-N.wav: 100 + N samples, each of value N.
std::string numberedSamples(int n) {
  std::string samples;
  for (int i = 0; i < 100 + n; ++i) samples += {static_cast<char>(n), '\0'};
  return samples;
}

// With the phrase cache on, a piece said before with the same voice files,
// scales and bytes plays from the cache exactly as it was first played, and
// the engine makes only the rest; anything that changes the engine's output
// sends the piece to the engine again.
TEST_F(ResidentDaemonTest, APieceSaidBeforePlaysFromTheCache) {
  writeConfig(R"("resident_engine": true, "cache_dir": "cache")");
  dir_.Write("numbered", "");
  for (int n = 1; n <= 20; ++n) {
    std::string wav = TinyWav(100 + n);
    wav.replace(44, std::string::npos, numberedSamples(n));
    dir_.Write("numbered-" + std::to_string(n) + ".wav", wav);
  }
  auto d = startLoaded();
  const auto samples = [&] { return ReadFile(dir_.path() + "/speech.wav").substr(44); };
  speak(*d, "TEXT:Mind the gap. Platform one.");
  EXPECT_EQ(samples(), numberedSamples(1) + numberedSamples(2));

  speak(*d, "TEXT:Mind the gap. Platform two.");
  EXPECT_EQ(file("engine-lines"),
            (std::vector<std::string>{"Mind the gap.", "Platform one.", "Platform two."}));
  EXPECT_EQ(samples(), numberedSamples(1) + numberedSamples(3)) << d->Log();
  EXPECT_NE(d->Log().find("[INFO] Playback starts "), std::string::npos);

  // Every piece said before: the engine is not asked at all.
  speak(*d, "TEXT:Platform two. Mind the gap. Platform one.");
  EXPECT_EQ(file("engine-lines").size(), 3u) << d->Log();
  EXPECT_EQ(samples(), numberedSamples(3) + numberedSamples(1) + numberedSamples(2));
  EXPECT_EQ(played(), 2 * (101 + 102 + 101 + 103 + 103 + 101 + 102)) << "as TmpWAV says";

  // Each request sends the engine exactly the pieces it has no entry for.
  const struct {
    const char* request;
    std::vector<std::string> engineLines;
  } steps[] = {
      {"VOICE:2 TEXT:Mind the gap.", {"Mind the gap."}},
      {"RATE:1.2 TEXT:Mind the gap. Platform two.", {"Mind the gap.", "Platform two."}},
      {"RATE:1.2001 TEXT:Platform two. Mind the gap.", {}},  // passed as 1.200 as well
      {"NOISE:0.5 TEXT:Mind the gap.", {"Mind the gap."}},
      {"TEXT:Mind the gap! Platform two.", {"Mind the gap!"}},
      {"TEXT:Mind the gap.", {}},
  };
  for (const auto& s : steps) {
    const size_t before = file("engine-lines").size();
    speak(*d, s.request);
    const std::vector<std::string> lines = file("engine-lines");
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        s.engineLines)
        << s.request;
  }

  // Another model content: nothing said before holds.
  dir_.Write("ext/piper/voices/a.onnx", "another model");
  const size_t before = file("engine-lines").size();
  speak(*d, "TEXT:Mind the gap. Platform two.");
  EXPECT_EQ(file("engine-lines").size(), before + 2) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

// Only a request that ran to its end leaves its pieces in the cache.
TEST_F(ResidentDaemonTest, AStoppedRequestKeepsNoPiece) {
  writeConfig(R"("resident_engine": true, "cache_dir": "cache")");
  auto d = startLoaded();
  EXPECT_EQ(ask("TEXT:Doors closing. Please hold on."), "SPEAKING");
  ASSERT_TRUE(WaitUntil([&] { return file("engine-lines").size() == 2; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("interrupted by STOP"));
  dir_.Write("release", "");
  speak(*d, "TEXT:Doors closing.");
  EXPECT_EQ(file("engine-lines"),
            (std::vector<std::string>{"Doors closing.", "Please hold on.", "Doors closing."}));
  speak(*d, "TEXT:Doors closing.");
  EXPECT_EQ(file("engine-lines").size(), 3u) << "kept once the request ran to its end";
  ExpectNoSanitizerReport(d->Log());
}

// The warm list is said into the cache piece by piece after start-up, with
// nothing on the wire, and a request that opens with a listed text finds its
// pieces there.
TEST_F(ResidentDaemonTest, TheWarmListIsSaidIntoTheCacheWhileIdle) {
  const std::string list = dir_.Write(
      "ext/warm.txt", "Mind the gap.\nVOICE:2 TEXT:Thank you. Goodbye.\nTEXT:\nVOICE:9 TEXT:x\n");
  writeConfig(R"("resident_engine": true, "cache_dir": "cache", "cache_warm": "warm.txt")");
  // Warming starts the engine three times, and may be done before a wait for
  // the first start could see it.
  auto d = start(env());
  ASSERT_TRUE(d->WaitForLog("[INFO] Phrase cache warmed: ")) << d->Log();
  std::string log = d->Log();
  EXPECT_EQ(CountLines(log, "[WARN] Warm list " + list + " line 3 skipped: no text after TEXT:"), 1)
      << log;
  EXPECT_EQ(CountLines(log, "[WARN] Warm list " + list +
                                " line 4 skipped: voice 9 out of range (have 2 voices)"),
            1);
  EXPECT_EQ(CountLines(log, "[INFO] Warming the phrase cache: 2 texts, 3 entries, 3 to make"), 1)
      << log;
  EXPECT_EQ(CountLines(log, "[INFO] Phrase cache warmed: 2 texts, 3 entries, 3 made in "), 1);
  // The first voice's pieces come last, so that it is loaded again at the end.
  EXPECT_EQ(file("engine-lines"),
            (std::vector<std::string>{"Thank you.", "Goodbye.", "Mind the gap."}));
  EXPECT_EQ(file("engine-starts").size(), 3u);
  expectNothingMore(*d);
  EXPECT_TRUE(file("player-starts").empty()) << "warming plays nothing";

  speak(*d, "TEXT:Mind the gap. Platform one.");
  speak(*d, "VOICE:2 TEXT:Thank you. Goodbye.");
  EXPECT_EQ(file("engine-lines"),
            (std::vector<std::string>{"Thank you.", "Goodbye.", "Mind the gap.", "Platform one."}));
  EXPECT_EQ(played(), 4 * 400u);

  // A changed voice file makes the list warm again, after the next request.
  dir_.Write("ext/piper/voices/b.onnx", "another model");
  speak(*d, "TEXT:Mind the gap.");
  ASSERT_TRUE(d->WaitForLog("[INFO] Phrase cache warmed: ", 20s, 2)) << d->Log();
  log = d->Log();
  EXPECT_EQ(CountLines(log, "[INFO] Warming the phrase cache: 2 texts, 3 entries, 2 to make"), 1)
      << log;
  ExpectNoSanitizerReport(log);
}

// A request that comes while a piece is being warmed is served as on an idle
// daemon, after the discard of that piece; warming then goes on.
TEST_F(ResidentDaemonTest, ARequestDuringWarmingTakesTheEngineBack) {
  dir_.Write("ext/warm.txt", "Please hold on.\nMind the gap.\n");
  writeConfig(R"("resident_engine": true, "cache_dir": "cache", "cache_warm": "warm.txt")");
  auto d = startLoaded();
  ASSERT_TRUE(WaitUntil([&] { return file("engine-lines").size() == 1; })) << d->Log();
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_EQ(ask("TEXT:Doors closing."), "SPEAKING");
  dir_.Write("release", "");
  EXPECT_EQ(next(), "DONE");
  ASSERT_TRUE(d->WaitForLog("[INFO] Phrase cache warmed: ")) << d->Log();
  EXPECT_EQ(file("engine-lines"), (std::vector<std::string>{"Please hold on.", "Doors closing.",
                                                            "Please hold on.", "Mind the gap."}));
  EXPECT_EQ(played(), 400u);
  const std::string log = d->Log();
  EXPECT_EQ(CountLines(log, "[INFO] Phrase cache warmed: 2 texts, 2 entries, 2 made in "), 1)
      << log;
  EXPECT_EQ(CountLines(log, "BUSY"), 0);
  expectNothingMore(*d);
  ExpectNoSanitizerReport(log);
}

// A warmed piece plays only for the voice, the scales, the text and the
// voice files it was made with: each request sends the engine exactly the
// lines it has no entry of its own for.
TEST_F(ResidentDaemonTest, AWarmedPieceServesOnlyItsOwnVoiceScalesTextAndFiles) {
  dir_.Write("ext/warm.txt", "Mind the gap.\n");
  writeConfig(R"("resident_engine": true, "cache_dir": "cache", "cache_warm": "warm.txt")");
  auto d = startLoaded();
  ASSERT_TRUE(d->WaitForLog("[INFO] Phrase cache warmed: ")) << d->Log();
  ASSERT_EQ(file("engine-lines"), std::vector<std::string>{"Mind the gap."});
  const auto newLines = [&](size_t before) {
    const std::vector<std::string> lines = file("engine-lines");
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                    lines.end());
  };
  const struct {
    const char* request;
    std::vector<std::string> engineLines;
  } steps[] = {
      {"TEXT:Mind the gap. Stand back.", {"Stand back."}},
      {"VOICE:2 TEXT:Mind the gap. Stand back.", {"Mind the gap.", "Stand back."}},
      {"RATE:1.2 TEXT:Mind the gap.", {"Mind the gap."}},
      {"NOISE:0.5 TEXT:Mind the gap.", {"Mind the gap."}},
      {"TEXT:Mind the gap!", {"Mind the gap!"}},
      {"TEXT:Mind the gap. Stand back now.", {"Stand back now."}},
  };
  for (const auto& s : steps) {
    const size_t before = file("engine-lines").size();
    speak(*d, s.request);
    EXPECT_EQ(newLines(before), s.engineLines) << s.request << "\n" << d->Log();
  }

  // The model's content changes, and its engine speaks other audio: that is
  // what plays, whether the request makes the piece or warming has made it
  // again by then, never the piece warmed from the old model.
  dir_.Write("ext/piper/voices/a.onnx", "voice b");
  const size_t before = played();
  speak(*d, "TEXT:Mind the gap.");
  EXPECT_EQ(played() - before, 1000u) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

// aplay reports each time its buffer ran dry; a request whose playback did
// says so in one line, stopped or not, and one that did not says nothing.
TEST_F(ResidentDaemonTest, PlaybackThatRanDryIsLoggedOncePerRequest) {
  const std::string dry = std::string(kStreamPlayer)
                              .insert(std::string(kStreamPlayer).find("exec cat"),
                                      "echo 'underrun!!! (at least 12.345 ms long)' >&2\n"
                                      "echo 'underrun!!! (at least 100.2 ms long)' >&2\n");
  dir_.Write("bin/aplay", dry, 0755);
  auto d = startLoaded();
  speak(*d, "TEXT:One. Two.");
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Playback ran dry 2 times, 113 ms in all"), 1) << d->Log();

  EXPECT_EQ(ask("TEXT:Play this long part. Then hold that."), "SPEAKING");
  ASSERT_TRUE(WaitUntil([&] { return played() == 800u + 2 * 3 * 22050; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Playback interrupted by STOP"));
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Playback ran dry 2 times, 113 ms in all"), 2) << d->Log();
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle", 20s, ++jobs_)) << d->Log();
  dir_.Write("release", "");

  dir_.Write("bin/aplay", kStreamPlayer, 0755);
  speak(*d, "TEXT:Three.");
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Playback ran dry"), 2) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(ResidentDaemonTest, SignalMidRequestLeavesNothingRunning) {
  auto d = startLoaded();
  EXPECT_EQ(ask("TEXT:Play this long part. Then hold that."), "SPEAKING");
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
