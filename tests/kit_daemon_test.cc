// SPDX-License-Identifier: MIT
// Runs the real daemon with an announcement's kit, in both ways of speaking:
// the pronunciation list changes only what the engine hears (and the cache
// key), and the lead-in, the chime and the tail reach the player around the
// speech, never tmp_wav.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

// An engine for both ways: with --output_file it reads the whole text, with
// --output_dir it answers piper's JSON lines (texts without escapes). Each
// text it hears goes to engine-heard. A text holding "Bee" is spoken as
// speech-b.wav, any other as speech.wav; one holding "hold" waits first for
// the file release-WORD, WORD being the text's last word. Like piper, it writes into the file it is
// given, and renames a finished piece into place.
const FakeEngine kKitEngine{
    .start = R"sh(speak() {
  printf '%s\n' "$1" >> "$VELLARO_TEST_DIR/engine-heard"
  case "$1" in *hold*)
    gate="$VELLARO_TEST_DIR/release-${1##* }"
    while [ ! -e "$gate" ] && [ -d "$VELLARO_TEST_DIR" ]; do sleep 0.01; done ;;
  esac
  src="$VELLARO_TEST_DIR/speech.wav.src"
  case "$1" in *Bee*) src="$VELLARO_TEST_DIR/speech-b.wav.src" ;; esac
  if [ -n "$dir" ]; then cp "$src" "$2.tmp" && mv "$2.tmp" "$2"; else cp "$src" "$2"; fi
})sh",
    .speak = R"(speak "$text" "$out"
exit 0)",
    .load = R"(echo "[piper] [info] Loaded voice" >&2)",
    .line = R"(speak "$text" "$out")",
};

// A player for both inputs: a stream ("-" last) is appended to played.raw;
// a file's samples (past its 44-byte header) likewise. Each start goes to
// player-starts. While hold-player exists, it waits for it to go before it
// reads anything.
constexpr const char* kKitPlayer = R"sh(#!/bin/sh
echo "$$" >> "$VELLARO_TEST_DIR/player-starts"
while [ -e "$VELLARO_TEST_DIR/hold-player" ]; do sleep 0.01; done
for a in "$@"; do last=$a; done
if [ "$last" = - ]; then exec cat >> "$VELLARO_TEST_DIR/played.raw"; fi
tail -c +45 "$last" >> "$VELLARO_TEST_DIR/played.raw"
)sh";

// A 22050 Hz mono 16-bit WAV of `samples` samples, each `value`.
std::string ToneWav(uint32_t samples, uint16_t value) {
  std::string w = TinyWav(samples);
  for (size_t i = 44; i + 1 < w.size(); i += 2) {
    w[i] = static_cast<char>(value & 0xff);
    w[i + 1] = static_cast<char>(value >> 8);
  }
  return w;
}

std::string Samples(uint32_t samples, uint16_t value) {
  return ToneWav(samples, value).substr(44);
}

struct KitMode {
  const char* name;
  const char* config;  // added to the configuration
};

class KitDaemonTest : public DaemonFixture, public ::testing::WithParamInterface<KitMode> {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    dir_.Write("speech.wav.src", ToneWav(300, 0x1111));
    dir_.Write("speech-b.wav.src", ToneWav(500, 0x3333));
    dir_.Write("ext/piper/piper", kKitEngine.Script(), 0755);
    dir_.Write("bin/aplay", kKitPlayer, 0755);
    // The voices say their rate, as piper's companion files do.
    for (const char* v : {"a", "b"}) {
      dir_.Write(std::string("ext/piper/voices/") + v + ".onnx.json",
                 R"({"audio": {"sample_rate": 22050}, "espeak": {"voice": "en-us"}})");
    }
  }

  void configure(const std::string& extra) {
    std::string all = GetParam().config;
    if (!extra.empty()) all += (all.empty() ? "" : ", ") + extra;
    writeConfig(all);
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_.path() + "/" + name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string played() const { return ReadFile(dir_.path() + "/played.raw"); }
  std::string tmpWav() const { return ReadFile(dir_.path() + "/speech.wav"); }
};

// The list respells what the engine hears, in both ways; the log line and
// the statuses keep the client's text, and tmp_wav holds what the engine
// made of the respelling.
TEST_P(KitDaemonTest, TheLexiconChangesOnlyWhatTheEngineHears) {
  dir_.Write("ext/kit/lexicon.tsv", "Zurich\tBee\nGare du Nord\tGar doo Nor\n");
  configure(R"("lexicon": "kit/lexicon.tsv")");
  auto d = start(env());
  speak(*d, "TEXT:Next stop ZURICH. Change at gare  du nord.");
  const std::vector<std::string> whole{"Next stop Bee. Change at Gar doo Nor."};
  const std::vector<std::string> pieces{"Next stop Bee.", "Change at Gar doo Nor."};
  EXPECT_EQ(lines("engine-heard"), GetParam().config[0] == '\0' ? whole : pieces);
  const std::string log = d->Log();
  EXPECT_EQ(CountLines(log, "[INFO] Lexicon " + dir_.path() + "/ext/kit/lexicon.tsv: 2 entries"), 1)
      << log;
  EXPECT_EQ(CountLines(log,
                       "[INFO] Synthesizing voice:1 text:\"Next stop ZURICH. Change at gare  "
                       "du nord.\""),
            1)
      << log;
  EXPECT_EQ(tmpWav().substr(44, 2), "\x33\x33");
  ExpectNoSanitizerReport(log);
}

// A changed entry is read at the next request and never plays the audio
// cached for the old one; an unchanged text comes from the cache again.
TEST_P(KitDaemonTest, AChangedEntryNeverPlaysOldCachedAudio) {
  const std::string lexicon = dir_.Write("ext/kit/lexicon.tsv", "Zurich\tBee\n");
  configure(R"("lexicon": "kit/lexicon.tsv", "cache_dir": "cache")");
  auto d = start(env());
  speak(*d, "TEXT:Zurich");
  EXPECT_EQ(played(), Samples(500, 0x3333));
  dir_.Write("ext/kit/lexicon.tsv.new", "Zurich\tSea\n");
  ASSERT_EQ(::rename((lexicon + ".new").c_str(), lexicon.c_str()), 0);
  speak(*d, "TEXT:Zurich");
  EXPECT_EQ(lines("engine-heard"), (std::vector<std::string>{"Bee", "Sea"}));
  EXPECT_EQ(played(), Samples(500, 0x3333) + Samples(300, 0x1111));
  speak(*d, "TEXT:Zurich");
  EXPECT_EQ(lines("engine-heard").size(), 2u) << "the same respelling comes from the cache";
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Cached speech voice:1 text:\"Zurich\""), 1) << d->Log();
  EXPECT_EQ(played(), Samples(500, 0x3333) + Samples(300, 0x1111) + Samples(300, 0x1111));
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Lexicon " + lexicon + ": 1 entry"), 2) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

// A list that cannot be read is one warning; speech goes on without it, and
// picks it up once it is there.
TEST_P(KitDaemonTest, AMissingLexiconIsOneWarning) {
  configure(R"("lexicon": "kit/lexicon.tsv")");
  auto d = start(env());
  speak(*d, "TEXT:Zurich");
  speak(*d, "TEXT:Zurich");
  const std::string path = dir_.path() + "/ext/kit/lexicon.tsv";
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Lexicon not read: open " + path +
                                     ": no such file or directory \u2014 speaking without it"),
            1)
      << d->Log();
  dir_.Write("ext/kit/lexicon.tsv", "Zurich\tBee\nbroken line\n");
  speak(*d, "TEXT:Zurich");
  EXPECT_EQ(lines("engine-heard"), (std::vector<std::string>{"Zurich", "Zurich", "Bee"}));
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Lexicon " + path + " line 2: "), 1) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

// The chime: 0.1 s of 22050 Hz mono, the voices' own format, so that its
// samples reach the player as they are.
constexpr uint32_t kChimeSamples = 2205;
constexpr uint16_t kChimeValue = 0x2222;

// What the player must get for one request of the 300-sample speech with a
// lead-in of 100 ms, the chime and a tail of 50 ms: silence, the chime, the
// speech, silence.
std::string framedSpeech() {
  return std::string(2205 * 2, '\0') + Samples(kChimeSamples, kChimeValue) + Samples(300, 0x1111) +
         std::string(1102 * 2, '\0');
}

// `played` with the silence that kept the player fed between a chime and a
// late speech taken out: a run of zero frames right after the chime's last
// sample (the speech and the chime have no zero samples).
std::string WithoutFill(const std::string& played) {
  const std::string chimeEnd = Samples(1, kChimeValue);
  std::string out;
  for (size_t i = 0; i < played.size();) {
    if (played.compare(i, chimeEnd.size(), chimeEnd) != 0) {
      out += played[i++];
      continue;
    }
    out += chimeEnd;
    i += chimeEnd.size();
    if (played.compare(i, chimeEnd.size(), chimeEnd) == 0) continue;
    while (i + 1 < played.size() && played[i] == '\0' && played[i + 1] == '\0') i += 2;
  }
  return out;
}

class KitFramingTest : public KitDaemonTest {
 protected:
  void SetUp() override {
    KitDaemonTest::SetUp();
    dir_.Write("ext/kit/chime.wav", ToneWav(kChimeSamples, kChimeValue));
  }
  void configureKit(const std::string& extra = "") {
    configure(R"("chime_wav": "kit/chime.wav", "lead_in_ms": 100, "tail_ms": 50)" +
              (extra.empty() ? "" : ", " + extra));
  }
};

// The lead-in, the chime, the speech and the tail reach the player in that
// order, in one stream; tmp_wav and the cache hold the speech alone, and a
// cache hit is framed the same way.
TEST_P(KitFramingTest, TheOpeningPrecedesTheSpeechAndTheTailFollows) {
  configureKit(R"("cache_dir": "cache")");
  auto d = start(env());
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(WithoutFill(played()), framedSpeech());
  EXPECT_EQ(tmpWav(), ToneWav(300, 0x1111)) << "tmp_wav holds the speech alone";
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Cached speech voice:1 text:\"Hello.\""), 1) << d->Log();
  EXPECT_EQ(WithoutFill(played()), framedSpeech() + framedSpeech());
  EXPECT_EQ(tmpWav(), ToneWav(300, 0x1111));
  EXPECT_EQ(lines("engine-heard").size(), 1u);
  EXPECT_EQ(lines("player-starts").size(), 2u) << "one player a request";
  ExpectNoSanitizerReport(d->Log());
}

// A companion file that gives no rate only moves the opening: it then goes
// to the player in the speech's own format, right before the speech. A tail
// alone adds nothing before the speech.
TEST_P(KitFramingTest, WithoutTheVoicesRateTheOpeningWaitsForTheSpeech) {
  dir_.Write("ext/piper/voices/a.onnx.json", R"({"espeak": {"voice": "en-us"}})");
  configureKit();
  auto d = start(env());
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(WithoutFill(played()), framedSpeech());
  EXPECT_EQ(tmpWav(), ToneWav(300, 0x1111));

  ExpectNoSanitizerReport(d->Log());
}

TEST_P(KitFramingTest, ATailAloneAddsNothingBeforeTheSpeech) {
  configure(R"("tail_ms": 50)");
  auto d = start(env());
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(played(), Samples(300, 0x1111) + std::string(1102 * 2, '\0'));
  ExpectNoSanitizerReport(d->Log());
}

// The chime plays before the speech exists: the player starts, and takes
// the opening, while the engine still works on the text.
TEST_P(KitFramingTest, TheChimePlaysWhileTheEngineWorks) {
  configureKit();
  auto d = start(env());
  EXPECT_EQ(ask("TEXT:hold on"), "SPEAKING");
  const std::string opening = framedSpeech().substr(0, (2205 + kChimeSamples) * 2);
  ASSERT_TRUE(WaitUntil([&] { return WithoutFill(played()) == opening; })) << d->Log();
  // The engine is given the text once the player took the opening.
  EXPECT_TRUE(WaitUntil([&] { return lines("engine-heard").size() == 1; }));
  dir_.Write("release-on", "");
  EXPECT_EQ(next(), "DONE") << d->Log();
  EXPECT_EQ(WithoutFill(played()), framedSpeech());
  ExpectNoSanitizerReport(d->Log());
}

// An engine slower than the opening: the player is kept fed with silence
// from the end of the chime until the speech comes, so it never runs dry;
// the silence goes to the player alone, never to tmp_wav.
TEST_P(KitFramingTest, AnEngineSlowerThanTheChimeIsWaitedForWithSilence) {
  configureKit();
  auto d = start(env());
  EXPECT_EQ(ask("TEXT:hold slow"), "SPEAKING");
  const size_t opening = (2205 + kChimeSamples) * 2;
  // 100 ms of silence past the opening: the fill has begun.
  ASSERT_TRUE(WaitUntil([&] { return played().size() >= opening + 2205 * 2; })) << d->Log();
  dir_.Write("release-slow", "");
  EXPECT_EQ(next(), "DONE") << d->Log();
  const std::string all = played();
  const std::string speech = framedSpeech().substr(opening);
  ASSERT_GT(all.size(), opening + speech.size());
  const size_t fill = all.size() - opening - speech.size();
  EXPECT_EQ(fill % 2, 0u) << "whole frames";
  EXPECT_EQ(all.substr(0, opening), framedSpeech().substr(0, opening));
  EXPECT_EQ(all.substr(opening, fill), std::string(fill, '\0'));
  EXPECT_EQ(all.substr(opening + fill), speech);
  EXPECT_EQ(tmpWav(), ToneWav(300, 0x1111)) << "tmp_wav holds the speech alone";
  ExpectNoSanitizerReport(d->Log());
}

// A STOP while the chime plays, and one after it while the engine still
// works, end both at once: the request is silent from then on, and the next
// one is framed as ever.
TEST_P(KitFramingTest, StopDuringOrAfterTheChimeEndsBoth) {
  configureKit();
  auto d = start(env());
  for (const bool during : {true, false}) {
    SCOPED_TRACE(during ? "during the chime" : "after the chime");
    const std::string word = during ? "during" : "after";
    ::unlink((dir_.path() + "/played.raw").c_str());
    if (during) dir_.Write("hold-player", "");
    const size_t starts = lines("player-starts").size();
    EXPECT_EQ(ask("TEXT:hold " + word), "SPEAKING");
    if (during) {
      ASSERT_TRUE(WaitUntil([&] { return lines("player-starts").size() == starts + 1; }));
    } else {
      // The chime has gone out; the silence after it may have begun.
      ASSERT_TRUE(WaitUntil([&] { return played().size() >= (2205 + kChimeSamples) * 2u; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return !lines("engine-heard").empty(); }));
    EXPECT_EQ(ask("STOP"), "READY");
    EXPECT_TRUE(d->WaitForLog("[INFO] Playback interrupted by STOP", 20s, during ? 1 : 2))
        << d->Log();
    EXPECT_TRUE(d->WaitForLog("[INFO] Idle", 20s, ++jobs_)) << d->Log();
    ::unlink((dir_.path() + "/hold-player").c_str());
    dir_.Write("release-" + word, "");
    ::unlink((dir_.path() + "/engine-heard").c_str());
  }
  ::unlink((dir_.path() + "/played.raw").c_str());
  speak(*d, "TEXT:Hello.");
  EXPECT_EQ(WithoutFill(played()), framedSpeech());
  expectNothingMore(*d);
  ExpectNoSanitizerReport(d->Log());
}

INSTANTIATE_TEST_SUITE_P(Ways, KitFramingTest,
                         ::testing::Values(KitMode{"PerRequest", ""},
                                           KitMode{"Resident", R"("resident_engine": true)"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Ways, KitDaemonTest,
                         ::testing::Values(KitMode{"PerRequest", ""},
                                           KitMode{"Resident", R"("resident_engine": true)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellaro::testing
