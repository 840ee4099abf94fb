#include "cache.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace vellaro {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::TinyWav;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in `dir`, sorted; empty when it does not exist.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Sets the modification time of `path` to `secondsAgo` before now.
void Age(const std::string& path, int secondsAgo) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class PhraseCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cacheDir = dir.path() + "/var/cache";
    wav = dir.Write("engine.wav", TinyWav());
    dest = dir.path() + "/speech.wav";
  }

  std::string Entry(const std::string& key, const char* suffix) const {
    return cacheDir + "/" + PhraseStem(key) + suffix;
  }

  TempDir dir;
  std::string cacheDir;
  std::string wav;
  std::string dest;
};

TEST_F(PhraseCacheTest, StoreThenFetch) {
  PhraseCache cache(cacheDir, 1 << 20);
  ASSERT_TRUE(cache.on());
  EXPECT_FALSE(cache.Fetch("key one", dest));
  EXPECT_FALSE(Exists(cacheDir)) << "created before anything was stored";
  EXPECT_FALSE(Exists(dest));

  cache.Store("key one", wav);
  EXPECT_EQ(Names(cacheDir), (std::set<std::string>{PhraseStem("key one") + ".key",
                                                    PhraseStem("key one") + ".wav"}));
  EXPECT_EQ(ReadFile(Entry("key one", ".key")), "key one");

  dir.Write("speech.wav", "an older speech that is longer than the cached one" + TinyWav(400));
  EXPECT_TRUE(cache.Fetch("key one", dest));
  EXPECT_EQ(ReadFile(dest), TinyWav());
  EXPECT_FALSE(cache.Fetch("key two", dest));
  EXPECT_FALSE(cache.Fetch("key on", dest));  // a key that is a prefix of the stored one
  EXPECT_TRUE(cache.on());

  // A store under the same key replaces the entry.
  dir.Write("engine.wav", TinyWav(300));
  cache.Store("key one", wav);
  EXPECT_TRUE(cache.Fetch("key one", dest));
  EXPECT_EQ(ReadFile(dest), TinyWav(300));
  EXPECT_EQ(Names(cacheDir).size(), 2u);
}

TEST_F(PhraseCacheTest, OffCacheDoesNothing) {
  for (const auto& [d, max] : {std::pair{std::string(), int64_t{1} << 20},
                               std::pair{cacheDir, int64_t{0}}, std::pair{cacheDir, int64_t{-5}}}) {
    PhraseCache cache(d, max);
    EXPECT_FALSE(cache.on());
    cache.Store("k", wav);
    EXPECT_FALSE(cache.Fetch("k", dest));
    EXPECT_FALSE(Exists(cacheDir));
  }
  Config cfg;
  EXPECT_FALSE(PhraseCacheEnabled(cfg));
  cfg.CacheDir = cacheDir;
  EXPECT_TRUE(PhraseCacheEnabled(cfg));
  EXPECT_TRUE(PhraseCache(cfg).on());
  cfg.CacheMaxMB = 0;
  EXPECT_FALSE(PhraseCacheEnabled(cfg));
  EXPECT_FALSE(PhraseCache(cfg).on());
}

// Two keys whose entry names collide: the entry of one is never played for
// the other, and storing the other replaces it whole.
TEST_F(PhraseCacheTest, SameNameOtherKeyIsAMiss) {
  PhraseCache cache(cacheDir, 1 << 20);
  cache.Store("mine", wav);
  // Another key under this key's name, with audio of its own.
  dir.Write("var/cache/" + PhraseStem("mine") + ".key", "theirs");
  dir.Write("var/cache/" + PhraseStem("mine") + ".wav", TinyWav(50));
  dir.Write("speech.wav", "before");
  EXPECT_FALSE(cache.Fetch("mine", dest));
  EXPECT_EQ(ReadFile(dest), "before");
  EXPECT_EQ(ReadFile(Entry("mine", ".key")), "theirs");  // not ours to delete

  cache.Store("mine", wav);
  EXPECT_TRUE(cache.Fetch("mine", dest));
  EXPECT_EQ(ReadFile(dest), TinyWav());
}

TEST_F(PhraseCacheTest, DamagedEntryIsDeletedAndMissed) {
  const std::string good = TinyWav();
  std::string notWave = good;
  notWave.replace(8, 4, "AVI ");
  std::string bigger = good;
  bigger[4] = static_cast<char>(bigger[4] + 2);  // claims two bytes more than there are
  const struct {
    const char* what;
    std::optional<std::string> wav;  // nullopt: the WAV file is missing
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 10)},
      {"header only", good.substr(0, 12)},
      {"longer than its header says", good + "xx"},
      {"RIFF size too big", bigger},
      {"not RIFF", "RIFX" + good.substr(4)},
      {"not WAVE", notWave},
      {"text", std::string(good.size(), 'a')},
      {"missing", std::nullopt},
  };
  PhraseCache cache(cacheDir, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cache.Store("k", wav);
    ASSERT_TRUE(Exists(Entry("k", ".wav")));
    if (c.wav) {
      dir.Write("var/cache/" + PhraseStem("k") + ".wav", *c.wav);
    } else {
      fs::remove(Entry("k", ".wav"));
    }
    dir.Write("speech.wav", "before");
    EXPECT_FALSE(cache.Fetch("k", dest));
    EXPECT_EQ(ReadFile(dest), "before");
    EXPECT_TRUE(Names(cacheDir).empty());
    EXPECT_TRUE(cache.on());
  }
}

TEST_F(PhraseCacheTest, StoresOnlyWholeWavFiles) {
  const std::string good = TinyWav();
  PhraseCache cache(cacheDir, 1 << 20);
  for (const std::string& bad :
       {std::string(), good.substr(0, good.size() - 1), "RIFX" + good.substr(4), good + "x"}) {
    dir.Write("engine.wav", bad);
    cache.Store("k", wav);
    EXPECT_FALSE(Exists(Entry("k", ".wav")));
  }
  fs::remove(wav);
  cache.Store("k", wav);
  EXPECT_FALSE(Exists(Entry("k", ".wav")));
  EXPECT_TRUE(cache.on());
}

TEST_F(PhraseCacheTest, EvictsLeastRecentlyUsedFirst) {
  const uint64_t entry = TinyWav().size() + 1;  // one-byte keys
  PhraseCache cache(cacheDir, static_cast<int64_t>(2 * entry));
  cache.Store("a", wav);
  cache.Store("b", wav);
  Age(Entry("a", ".wav"), 300);
  Age(Entry("b", ".wav"), 200);
  ASSERT_TRUE(cache.Fetch("a", dest));  // a is now the most recently used
  // Leftovers of an interrupted store go; files that are not the cache's stay.
  dir.Write("var/cache/" + PhraseStem("x") + ".wav.tmp-123", "half");
  dir.Write("var/cache/notes.txt", "mine");
  dir.Write("var/cache/" + PhraseStem("y") + ".wavx", "mine too");

  cache.Store("c", wav);
  EXPECT_TRUE(cache.Fetch("a", dest));
  EXPECT_FALSE(cache.Fetch("b", dest));
  EXPECT_TRUE(cache.Fetch("c", dest));
  EXPECT_EQ(Names(cacheDir),
            (std::set<std::string>{PhraseStem("a") + ".key", PhraseStem("a") + ".wav",
                                   PhraseStem("c") + ".key", PhraseStem("c") + ".wav", "notes.txt",
                                   PhraseStem("y") + ".wavx"}));

  // Older entries give way to a newer one until the whole fits.
  Age(Entry("a", ".wav"), 100);
  Age(Entry("c", ".wav"), 50);
  dir.Write("engine.wav", TinyWav(250));  // fits alone, but not beside another
  cache.Store("d", wav);
  EXPECT_FALSE(cache.Fetch("a", dest));
  EXPECT_FALSE(cache.Fetch("c", dest));
  EXPECT_TRUE(cache.Fetch("d", dest));

  // A WAV that alone exceeds the limit is not stored and evicts nothing.
  dir.Write("engine.wav", TinyWav(static_cast<uint32_t>(entry)));
  cache.Store("e", wav);
  EXPECT_FALSE(cache.Fetch("e", dest));
  EXPECT_TRUE(cache.Fetch("d", dest));
  EXPECT_TRUE(cache.on());
}

// Runs `fn` in a child process with standard error in `logPath` (as the user
// nobody when we are root, so that permissions count) and returns its exit
// status; 77 when the identity could not be changed.
int RunInChild(const std::string& logPath, bool unprivileged, const std::function<bool()>& fn) {
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(log, STDERR_FILENO);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(77);
    }
    ::_exit(fn() ? 0 : 1);
  }
  ::close(log);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(PhraseCacheTest, UnusableDirectoryWarnsOnceAndSwitchesOff) {
  ::chmod(dir.path().c_str(), 0755);  // lets the unprivileged child in
  dir.Write("file", "not a directory");
  dir.Mkdir("readonly");
  ::chmod((dir.path() + "/readonly").c_str(), 0555);
  const struct {
    std::string cacheDir;
    std::string warning;
  } cases[] = {
      {dir.path() + "/file/cache", "[WARN] Phrase cache disabled: cannot create directory " +
                                       dir.path() + "/file/cache: not a directory"},
      {dir.path() + "/readonly", "[WARN] Phrase cache disabled: cannot write in " + dir.path() +
                                     "/readonly: permission denied"},
      {dir.path() + "/readonly/sub", "[WARN] Phrase cache disabled: cannot create directory " +
                                         dir.path() + "/readonly/sub: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheDir);
    const std::string logPath = dir.path() + "/log";
    const int status = RunInChild(logPath, true, [&] {
      PhraseCache cache(c.cacheDir, 1 << 20);
      for (const char* key : {"one", "two", "one"}) {
        if (cache.Fetch(key, dir.path() + "/out.wav")) return false;
        cache.Store(key, wav);
      }
      return !cache.on();
    });
    if (status == 77) GTEST_SKIP() << "cannot become the user nobody";
    EXPECT_EQ(status, 0);
    const std::string log = ReadFile(logPath);
    EXPECT_EQ(testing::CountLines(log, "[WARN]"), 1) << log;
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_TRUE(Names(dir.path() + "/readonly").empty());
  }
}

TEST(PhraseKey, EveryInputCounts) {
  TempDir dir;
  const std::string model = dir.Write("v.onnx", "model");
  const std::string other = dir.Write("w.onnx", "model");
  using Args = std::vector<std::string>;
  const Args rate = {"--length_scale", "1.200"};
  auto key = [&](const std::string& engine, const std::string& m, const Args& args,
                 std::string_view text) {
    Result<std::string> k = PhraseKey(engine, m, args, text);
    EXPECT_TRUE(k.ok()) << k.text();
    return k.ok() ? k.value() : "";
  };
  const std::string base = key("/e/piper", model, rate, "Hello");
  EXPECT_EQ(key("/e/piper", model, rate, "Hello"), base);

  std::set<std::string> keys = {base};
  auto expectNew = [&keys](const std::string& k) {
    EXPECT_TRUE(keys.insert(k).second) << "not a new key:\n" << k;
  };
  expectNew(key("/e/piper2", model, rate, "Hello"));
  expectNew(key("/e/piper", other, rate, "Hello"));
  expectNew(key("/e/piper", model, {}, "Hello"));
  expectNew(key("/e/piper", model, {"--length_scale", "1.201"}, "Hello"));
  expectNew(key("/e/piper", model, {"--noise_scale", "1.200"}, "Hello"));
  expectNew(key("/e/piper", model, {"--length_scale", "1.200", "--noise_scale", "0.500"}, "Hello"));
  expectNew(key("/e/piper", model, rate, "Hello "));
  expectNew(key("/e/piper", model, rate, std::string_view("Hello\0", 6)));
  expectNew(key("/e/piper", model, rate, ""));
  // Field boundaries cannot be shifted by what a field holds.
  expectNew(key("/e/piper", model, {"--length_scale", "1.200\narg 5\nHello"}, ""));

  // The model's size and modification time are part of it.
  dir.Write("v.onnx", "model, retrained");
  expectNew(key("/e/piper", model, rate, "Hello"));
  Age(model, 1000);
  expectNew(key("/e/piper", model, rate, "Hello"));

  Result<std::string> missing = PhraseKey("/e/piper", dir.path() + "/gone.onnx", rate, "Hello");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.text(), "stat " + dir.path() + "/gone.onnx: no such file or directory");
}

TEST(PhraseStem, HexOfXxh3) {
  EXPECT_EQ(PhraseStem(""), "99aa06d3014798d86001c324468d497f");  // XXH3-128 of nothing
  EXPECT_NE(PhraseStem("a"), PhraseStem("b"));
  EXPECT_EQ(PhraseStem("a").size(), 32u);
}

}  // namespace
}  // namespace vellaro
