// SPDX-License-Identifier: MIT
// Runs the real daemon against what other local users and misbehaving
// children can plant at the paths it uses: tmp_wav, the phrase cache's
// entries and the configuration file. None of it may hang the job thread,
// be written through, or be stored and played as if it were the engine's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

namespace fs = std::filesystem;

// Records each start in engine-starts and writes the fixture WAV to its
// output, except for texts that begin with "swap": those write a file of
// their own and rename it over the output, as a misbehaving engine might.
const FakeEngine kFilesTestEngine{
    .start = R"(echo "$$" >> "$VELLARO_TEST_DIR/engine-starts")",
    .speak = R"(case "$text" in
  swap*) cp "$VELLARO_TEST_DIR/fixture.wav" "$out.new" && mv "$out.new" "$out"; exit 0 ;;
esac
cp "$VELLARO_TEST_DIR/fixture.wav" "$out")",
};

// Keeps a copy of the file it plays.
constexpr const char* kFilesTestPlayer = R"(#!/bin/sh
for a in "$@"; do wav=$a; done
cp "$wav" "$VELLARO_TEST_DIR/played.wav"
)";

class FilesDaemonTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    dir_.Write("ext/piper/piper", kFilesTestEngine.Script(), 0755);
    dir_.Write("bin/aplay", kFilesTestPlayer, 0755);
    wavPath_ = dir_.path() + "/speech.wav";
    cacheDir_ = dir_.path() + "/cache";
  }

  int engineStarts() const { return CountLines(ReadFile(dir_.path() + "/engine-starts"), ""); }

  // Checks that the daemon's own file, with the fixture WAV, lies at `path`.
  static void expectOwnWav(const std::string& path, uid_t owner) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));  // reading a FIFO would hang the test
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(ReadFile(path), TinyWav());
  }

  // The paths in the cache directory that end in `suffix`; none when the
  // directory does not exist.
  std::vector<std::string> cacheFiles(const std::string& suffix) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cacheDir_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path().string());
    }
    return out;
  }

  std::string wavPath_;
  std::string cacheDir_;
};

struct Plant {
  const char* what;
  std::function<void(const std::string& path)> at;
};

// Whatever lies at tmp_wav, a hit and a miss both remove it and write a new
// file of the daemon's own: no FIFO holds the job up, no link is written
// through, no file that others may write is played.
TEST_F(FilesDaemonTest, WhateverLiesAtTmpWavIsReplaced) {
  const std::string victim = dir_.Write("victim", "root only", 0600);
  const Plant plants[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"link to another file", [&](const std::string& p) { fs::create_symlink(victim, p); }},
      {"file of another user for all to write",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         ASSERT_GE(fd, 0);
         ::fchmod(fd, 0666);
         if (::geteuid() == 0) {
           ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
         }
         ::close(fd);
       }},
  };
  writeConfig(R"("cache_dir": ")" + cacheDir_ + R"(")");
  auto d = start(env());
  speak(*d, "TEXT:hello");
  ASSERT_EQ(engineStarts(), 1);
  int phrase = 0;
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    for (const bool hit : {true, false}) {
      SCOPED_TRACE(hit ? "cache hit" : "cache miss");
      const int before = engineStarts();
      fs::remove(wavPath_);
      fs::remove(dir_.path() + "/played.wav");
      p.at(wavPath_);
      speak(*d, hit ? "TEXT:hello" : "TEXT:new phrase " + std::to_string(++phrase));
      EXPECT_EQ(engineStarts(), hit ? before : before + 1);
      expectOwnWav(wavPath_, ::geteuid());
      EXPECT_EQ(ReadFile(dir_.path() + "/played.wav"), TinyWav());
    }
  }
  EXPECT_EQ(ReadFile(victim), "root only");
  ExpectNoSanitizerReport(d->Log());
}

// A daemon that cannot make tmp_wav its own (another user's file in a
// sticky directory, as in a shared /tmp) fails that request cleanly, and the
// next request works once the way is clear.
TEST_F(FilesDaemonTest, TmpWavThatCannotBeTakenOverFailsTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  ::chmod(dir_.path().c_str(), 0777);  // the unprivileged daemon's children record here
  const std::string shared = dir_.Mkdir("shared");
  ::chmod(shared.c_str(), 01777);
  const std::string wav = dir_.Write("shared/speech.wav", "root's", 0666);
  writeConfig(R"("tmp_wav": ")" + wav + R"(")");
  Daemon d(env(), 65534);
  ASSERT_TRUE(d.WaitForLog("[INFO] TTS daemon ready")) << d.Log();
  ASSERT_TRUE(d.WaitForLog("Status sender ready")) << d.Log();

  const std::string failure = "remove " + wav + ": operation not permitted";
  speak(d, "TEXT:hello", "ERROR:synthesis failed: " + failure);
  EXPECT_EQ(CountLines(d.Log(), "[ERROR] Synthesis failed: " + failure), 1) << d.Log();
  EXPECT_EQ(engineStarts(), 0);
  EXPECT_EQ(ReadFile(wav), "root's");

  fs::remove(wav);
  speak(d, "TEXT:hello");
  expectOwnWav(wav, 65534);
  ExpectNoSanitizerReport(d.Log());
}

// A FIFO, a link or a directory planted in the cache directory is a miss:
// the engine speaks instead, and the entry is made whole again.
TEST_F(FilesDaemonTest, PlantedCacheEntriesAreMisses) {
  writeConfig(R"("cache_dir": ")" + cacheDir_ + R"(")");
  auto d = start(env());
  speak(*d, "TEXT:hello");
  const std::string elsewhere = dir_.Write("elsewhere.wav", TinyWav(300));
  const struct {
    const char* suffix;
    Plant plant;
  } cases[] = {
      {".key", {"FIFO as key", [](const std::string& p) { ::mkfifo(p.c_str(), 0666); }}},
      {".wav", {"FIFO as WAV", [](const std::string& p) { ::mkfifo(p.c_str(), 0666); }}},
      {".wav", {"link as WAV", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant.what);
    const std::vector<std::string> files = cacheFiles(c.suffix);
    ASSERT_EQ(files.size(), 1u);
    fs::remove(files[0]);
    c.plant.at(files[0]);
    const int before = engineStarts();
    speak(*d, "TEXT:hello");
    EXPECT_EQ(engineStarts(), before + 1);
    speak(*d, "TEXT:hello");
    EXPECT_EQ(engineStarts(), before + 1) << "the entry was not stored again";
  }
  EXPECT_EQ(ReadFile(elsewhere), TinyWav(300));
  ExpectNoSanitizerReport(d->Log());
}

// The cache keeps only what the engine wrote into the file the daemon made:
// an engine that puts another file in its place speaks, but is not cached.
TEST_F(FilesDaemonTest, OnlyTheFileTheDaemonMadeIsStored) {
  writeConfig(R"("cache_dir": ")" + cacheDir_ + R"(")");
  auto d = start(env());
  speak(*d, "TEXT:swap this");
  speak(*d, "TEXT:swap this");
  EXPECT_EQ(engineStarts(), 2);
  EXPECT_TRUE(cacheFiles(".wav").empty());
  ExpectNoSanitizerReport(d->Log());
}

// A hit is what the engine would make now: changing the voice's companion
// file or the engine binary makes the next request a miss.
TEST_F(FilesDaemonTest, CompanionFileAndEngineAreInTheKey) {
  writeConfig(R"("cache_dir": ")" + cacheDir_ + R"(")");
  auto d = start(env());
  speak(*d, "TEXT:hello");
  speak(*d, "TEXT:hello");
  ASSERT_EQ(engineStarts(), 1);
  const struct {
    const char* file;
    std::string content;
  } changes[] = {
      {"ext/piper/voices/a.onnx.json", R"({"espeak": {"voice": "de"}})"},
      {"ext/piper/piper", kFilesTestEngine.Script() + "# rebuilt\n"},
  };
  int starts = 1;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.file);
    dir_.Write(c.file, c.content, 0755);
    speak(*d, "TEXT:hello");
    EXPECT_EQ(engineStarts(), ++starts);
    speak(*d, "TEXT:hello");
    EXPECT_EQ(engineStarts(), starts);
  }
  ExpectNoSanitizerReport(d->Log());
}

// Another daemon may be writing a temporary in a shared cache directory:
// a store here removes only temporaries untouched for an hour.
TEST_F(FilesDaemonTest, FreshTemporariesOfAnotherDaemonSurvive) {
  writeConfig(R"("cache_dir": ")" + cacheDir_ + R"(")");
  auto d = start(env());
  speak(*d, "TEXT:hello");
  const std::string stem(32, 'a');
  const std::string writing = dir_.Write("cache/" + stem + ".wav.tmp-1-0123456789abcdef", "part");
  const std::string old = dir_.Write("cache/" + stem + ".key.tmp-2-0123456789abcdef", "part");
  struct timespec times[2] = {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 2 * 60 * 60;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  speak(*d, "TEXT:another phrase");
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_FALSE(fs::exists(old));
}

// A configuration path that is not a regular file cannot stall start-up:
// it is a read failure like any other.
TEST_F(FilesDaemonTest, ConfigurationThatIsNotARegularFile) {
  const std::string fifo = dir_.path() + "/config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto e = env();
    e["TTS_CONFIG"] = path;
    Daemon d(e);
    // The built-in voices are not in the test's extension directory, so the
    // defaults do not validate: what counts is that start-up gets there.
    EXPECT_EQ(d.WaitExit(), 1) << d.Log();
    EXPECT_EQ(CountLines(d.Log(), "[WARN] Could not read config file " + path + ": read " + path +
                                      ": not a regular file \u2014 using defaults"),
              1)
        << d.Log();
  }
}

}  // namespace
}  // namespace vellaro::testing
