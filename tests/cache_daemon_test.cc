// SPDX-License-Identifier: MIT
// Runs the real daemon with the phrase cache and the audio device setting:
// hits that skip the engine, misses, faults that must not cost a request,
// STOP during cached playback, and the player's arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

namespace fs = std::filesystem;

// Records each start in engine-starts and each text in engine-texts. Writes
// the fixture WAV, except for texts that begin with "fail" (writes it, then
// fails) or "silent" (exits 0 without writing anything); one that begins with
// "hold" waits for the file release first.
const FakeEngine kCacheTestEngine{
    .start = R"(echo "$$" >> "$VELLARO_TEST_DIR/engine-starts")",
    .speak = R"(printf '%s\n' "$text" >> "$VELLARO_TEST_DIR/engine-texts"
case "$text" in
  hold*) while [ ! -e "$VELLARO_TEST_DIR/release" ]; do sleep 0.01; done ;;
  fail*) cp "$VELLARO_TEST_DIR/fixture.wav" "$out"; echo "bad model" >&2; exit 1 ;;
  silent*) exit 0 ;;
esac
cp "$VELLARO_TEST_DIR/fixture.wav" "$out")",
};

// Records its arguments (one per line, then a blank line) and a copy of the
// file it plays; plays for a minute while slow-player exists.
constexpr const char* kCacheTestPlayer = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done >> "$VELLARO_TEST_DIR/player-args"
echo >> "$VELLARO_TEST_DIR/player-args"
for a in "$@"; do wav=$a; done
cp "$wav" "$VELLARO_TEST_DIR/played.wav"
echo "$$" >> "$VELLARO_TEST_DIR/player-starts"
if [ -e "$VELLARO_TEST_DIR/slow-player" ]; then exec sleep 60; fi
)";

class CacheDaemonTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    dir_.Write("ext/piper/piper", kCacheTestEngine.Script(), 0755);
    dir_.Write("bin/aplay", kCacheTestPlayer, 0755);
  }

  int engineStarts() const { return CountLines(ReadFile(dir_.path() + "/engine-starts"), ""); }
  std::string wav() const { return ReadFile(dir_.path() + "/speech.wav"); }
  std::string played() const { return ReadFile(dir_.path() + "/played.wav"); }

  // Entry files in `dir`.
  static int entries(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".wav") ++n;
    }
    return n;
  }
};

TEST_F(CacheDaemonTest, RepeatedRequestIsPlayedFromTheCache) {
  writeConfig(R"("cache_dir": "cache", "cache_max_mb": 3, "audio_device": "hw:1")");
  auto d = start(env());
  const std::string cacheDir = dir_.path() + "/ext/cache";
  {
    const std::string log = d->Log();
    const size_t voice = log.find("[INFO]   Voice 2: b.onnx\n");
    const size_t cache = log.find("[INFO] Phrase cache : " + cacheDir + " (3 MiB)\n");
    const size_t device = log.find("[INFO] Audio device : hw:1\n");
    ASSERT_NE(cache, std::string::npos) << log;
    ASSERT_NE(device, std::string::npos) << log;
    EXPECT_LT(voice, cache);
    EXPECT_LT(cache, device);
  }
  EXPECT_FALSE(fs::exists(cacheDir)) << "made before it was needed";

  speak(*d, "TEXT:Good morning");
  EXPECT_EQ(engineStarts(), 1);
  EXPECT_EQ(entries(cacheDir), 1);

  dir_.Write("speech.wav", "what another program left");
  fs::remove(dir_.path() + "/played.wav");
  speak(*d, "TEXT:Good morning");
  EXPECT_EQ(engineStarts(), 1) << "the engine ran for a cached phrase";
  EXPECT_EQ(wav(), TinyWav());
  EXPECT_EQ(played(), TinyWav());
  std::string log = d->Log();
  EXPECT_EQ(CountLines(log, "[INFO] Cached speech voice:1 text:\"Good morning\""), 1) << log;
  EXPECT_EQ(CountLines(log, "[INFO] Synthesizing"), 1);
  EXPECT_EQ(CountLines(log, "[INFO] Playback complete"), 2);

  // What the engine is given decides the entry: voice, rate, noise and text.
  const struct {
    const char* request;
    int engineStartsAfter;
  } steps[] = {
      {"RATE:1.2 TEXT:Good morning", 2},
      {"RATE:1.2 TEXT:Good morning", 2},
      {"RATE:1.2001 TEXT:Good morning", 2},  // passed as 1.200 as well
      {"NOISE:1.2 TEXT:Good morning", 3},
      {"VOICE:2 TEXT:Good morning", 4},
      {"TEXT:Good morning!", 5},
      {"VOICE:1 TEXT:Good morning", 5},
  };
  for (const auto& s : steps) {
    speak(*d, s.request);
    EXPECT_EQ(engineStarts(), s.engineStartsAfter) << s.request;
  }
  EXPECT_EQ(entries(cacheDir), 5);
  ExpectNoSanitizerReport(d->Log());
}

// Without the resident engine, each listed text is made whole, as a phrase
// entry; a request that comes meanwhile kills the engine at work and is served
// as on an idle daemon, and the text is made again afterwards.
TEST_F(CacheDaemonTest, TheWarmListIsMadeWholeAndYieldsToARequest) {
  dir_.Write("ext/warm.txt", "hold the doors\nGood morning\n");
  writeConfig(R"("cache_dir": "cache", "cache_warm": "warm.txt")");
  auto d = start(env());
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(dir_.path() + "/engine-texts") == "hold the doors\n";
  })) << d->Log();
  EXPECT_EQ(ask("TEXT:Good evening"), "SPEAKING");
  EXPECT_EQ(next(), "DONE");
  dir_.Write("release", "");
  ASSERT_TRUE(d->WaitForLog("[INFO] Phrase cache warmed: 2 texts, 2 entries, 2 made in "))
      << d->Log();
  EXPECT_EQ(ReadFile(dir_.path() + "/engine-texts"),
            "hold the doors\nGood evening\nhold the doors\nGood morning\n");
  expectNothingMore(*d);
  fs::remove(dir_.path() + "/played.wav");
  ++jobs_;
  speak(*d, "TEXT:Good morning");
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Cached speech voice:1 text:\"Good morning\""), 1)
      << d->Log();
  EXPECT_EQ(engineStarts(), 4);
  EXPECT_EQ(played(), TinyWav());
  EXPECT_EQ(entries(dir_.path() + "/ext/cache"), 3);
  ExpectNoSanitizerReport(d->Log());
}

// A warm list that cannot serve is one warning, and the daemon starts.
TEST_F(CacheDaemonTest, AWarmListThatCannotServeIsOneWarning) {
  writeConfig(R"("cache_dir": "cache", "cache_warm": "missing.txt")");
  auto d = start(env());
  speak(*d, "TEXT:Good morning");
  const std::string list = dir_.path() + "/ext/missing.txt";
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Warm list not read: "), 1) << d->Log();
  EXPECT_EQ(CountLines(d->Log(), list), 1) << d->Log();
  EXPECT_EQ(CountLines(d->Log(), "Warming"), 0);
  d.reset();

  dir_.Write("ext/warm.txt", "Good morning\n");
  writeConfig(R"("cache_warm": "warm.txt")");
  d = start(env());
  speak(*d, "TEXT:Good morning");
  EXPECT_EQ(CountLines(d->Log(), "[WARN] Warm list ignored: the phrase cache is off"), 1)
      << d->Log();
  EXPECT_EQ(engineStarts(), 2);
}

TEST_F(CacheDaemonTest, NothingIsStoredWithoutANewWav) {
  writeConfig(R"("cache_dir": ")" + dir_.path() + R"(/cache")");
  auto d = start(env());
  const std::string failed = "ERROR:synthesis failed: exit status 1 \u2014 stderr: bad model";
  speak(*d, "TEXT:fail now", failed);
  speak(*d, "TEXT:fail now", failed);
  EXPECT_EQ(engineStarts(), 2);
  EXPECT_EQ(entries(dir_.path() + "/cache"), 0);

  // An engine that exits 0 without writing leaves the empty file the daemon
  // made for it: that is played, but never stored as this request's audio.
  speak(*d, "TEXT:hello");
  speak(*d, "TEXT:silent please");
  speak(*d, "TEXT:silent please");
  EXPECT_EQ(engineStarts(), 5);
  EXPECT_EQ(entries(dir_.path() + "/cache"), 1);
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(CacheDaemonTest, StopDuringCachedPlayback) {
  writeConfig(R"("cache_dir": "cache")");
  auto d = start(env());
  speak(*d, "TEXT:long story");
  dir_.Write("slow-player", "");
  EXPECT_EQ(ask("TEXT:long story"), "SPEAKING");
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines(ReadFile(dir_.path() + "/player-starts"), "") >= 2; }));
  EXPECT_EQ(ask("STOP"), "READY");
  EXPECT_TRUE(d->WaitForLog("[INFO] Playback interrupted by STOP")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle", 20s, ++jobs_));
  expectNothingMore(*d);  // no DONE
  EXPECT_TRUE(d->Children().empty());
  EXPECT_EQ(engineStarts(), 1);
  EXPECT_EQ(CountLines(d->Log(), "[INFO] Cached speech voice:1 text:\"long story\""), 1);

  // The entry is still good after the interruption.
  fs::remove(dir_.path() + "/slow-player");
  speak(*d, "TEXT:long story");
  EXPECT_EQ(engineStarts(), 1);
  ExpectNoSanitizerReport(d->Log());
}

// A cache that cannot work costs no request: one warning, then speech as
// without a cache.
TEST_F(CacheDaemonTest, UnusableCacheWarnsOnce) {
  dir_.Write("file", "in the way");
  const struct {
    std::string config;
    std::string warning;
    bool reported;  // whether the settings report names the cache
  } cases[] = {
      {R"("cache_dir": ")" + dir_.path() + R"(/file/cache")",
       "[WARN] Phrase cache disabled: cannot create directory " + dir_.path() +
           "/file/cache: not a directory",
       true},
      {R"("cache_dir": "cache", "cache_max_mb": 0)",
       "[WARN] Phrase cache disabled: cache_max_mb is 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove(dir_.path() + "/engine-starts");
    writeConfig(c.config);
    auto d = start(env());
    for (int i = 0; i < 3; ++i) speak(*d, "TEXT:again");
    EXPECT_EQ(engineStarts(), 3);
    const std::string log = d->Log();
    EXPECT_EQ(CountLines(log, "[WARN]"), 1) << log;
    EXPECT_NE(log.find(c.warning + "\n"), std::string::npos) << log;
    EXPECT_EQ(CountLines(log, "[INFO] Phrase cache : "), c.reported ? 1 : 0);
    EXPECT_EQ(log.find("Cached speech"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.path() + "/ext/cache"));
  }
}

TEST_F(CacheDaemonTest, AudioDeviceIsPassedAsOneArgument) {
  const std::string wavPath = dir_.path() + "/speech.wav";
  const struct {
    std::string config;
    std::string args;
    bool reported;
  } cases[] = {
      {"", "-q\n" + wavPath + "\n\n", false},
      {R"("audio_device": "")", "-q\n" + wavPath + "\n\n", false},
      {R"("audio_device": "plug:'dmix:CARD=Two Outs' ; echo x > $HOME/y")",
       "-q\n-D\nplug:'dmix:CARD=Two Outs' ; echo x > $HOME/y\n" + wavPath + "\n\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove(dir_.path() + "/player-args");
    writeConfig(c.config);
    auto d = start(env());
    speak(*d, "TEXT:where am I");
    EXPECT_EQ(ReadFile(dir_.path() + "/player-args"), c.args);
    const std::string log = d->Log();
    EXPECT_EQ(CountLines(log, "[INFO] Audio device : plug:'dmix:CARD=Two Outs' ; echo x > $HOME/y"),
              c.reported ? 1 : 0)
        << log;
    EXPECT_EQ(log.find("Phrase cache"), std::string::npos);
    EXPECT_EQ(log.find("Cached speech"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/home/y"));
}

}  // namespace
}  // namespace vellaro::testing
