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

// Unlike testing::Exists, a link counts even when it leads nowhere.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The identity of the file at `path`, or none when there is none.
FileId IdAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? IdOf(st) : FileId{};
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
  EXPECT_FALSE(PathExists(cacheDir)) << "created before anything was stored";
  EXPECT_FALSE(PathExists(dest));

  cache.Store("key one", wav, IdAt(wav));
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
  cache.Store("key one", wav, IdAt(wav));
  EXPECT_TRUE(cache.Fetch("key one", dest));
  EXPECT_EQ(ReadFile(dest), TinyWav(300));
  EXPECT_EQ(Names(cacheDir).size(), 2u);
}

TEST_F(PhraseCacheTest, OffCacheDoesNothing) {
  for (const auto& [d, max] : {std::pair{std::string(), int64_t{1} << 20},
                               std::pair{cacheDir, int64_t{0}}, std::pair{cacheDir, int64_t{-5}}}) {
    PhraseCache cache(d, max);
    EXPECT_FALSE(cache.on());
    cache.Store("k", wav, IdAt(wav));
    EXPECT_FALSE(cache.Fetch("k", dest));
    EXPECT_FALSE(PathExists(cacheDir));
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
  cache.Store("mine", wav, IdAt(wav));
  // Another key under this key's name, with audio of its own.
  dir.Write("var/cache/" + PhraseStem("mine") + ".key", "theirs");
  dir.Write("var/cache/" + PhraseStem("mine") + ".wav", TinyWav(50));
  dir.Write("speech.wav", "before");
  EXPECT_FALSE(cache.Fetch("mine", dest));
  EXPECT_EQ(ReadFile(dest), "before");
  EXPECT_EQ(ReadFile(Entry("mine", ".key")), "theirs");  // not ours to delete

  cache.Store("mine", wav, IdAt(wav));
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
    cache.Store("k", wav, IdAt(wav));
    ASSERT_TRUE(PathExists(Entry("k", ".wav")));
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

// Whatever someone plants in the cache directory is a miss: nothing makes
// Fetch wait on a FIFO or read through a link.
TEST_F(PhraseCacheTest, PlantedEntryFilesAreMisses) {
  const std::string elsewhere = dir.Write("elsewhere.key", "k");
  const std::string elsewhereWav = dir.Write("elsewhere.wav", TinyWav());
  const struct {
    const char* what;
    const char* suffix;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"FIFO as key", ".key",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"FIFO as WAV", ".wav",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"link as key", ".key", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }},
      {"link as WAV", ".wav", [&](const std::string& p) { fs::create_symlink(elsewhereWav, p); }},
      {"directory as key", ".key", [](const std::string& p) { fs::create_directory(p); }},
  };
  PhraseCache cache(cacheDir, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cache.Store("k", wav, IdAt(wav));
    const std::string planted = Entry("k", c.suffix);
    fs::remove(planted);
    c.plant(planted);
    dir.Write("speech.wav", "before");
    EXPECT_FALSE(cache.Fetch("k", dest));
    EXPECT_EQ(ReadFile(dest), "before");
    EXPECT_TRUE(cache.on());
    fs::remove_all(planted);
    // A store puts a whole entry back in place of what was planted.
    cache.Store("k", wav, IdAt(wav));
    EXPECT_TRUE(cache.Fetch("k", dest));
  }
  EXPECT_EQ(ReadFile(elsewhere), "k");
}

// A hit never writes through what lies at the destination: it is replaced by
// a file of the daemon's own.
TEST_F(PhraseCacheTest, HitReplacesWhatLiesAtTheDestination) {
  const std::string victim = dir.Write("victim", "precious", 0600);
  PhraseCache cache(cacheDir, 1 << 20);
  cache.Store("k", wav, IdAt(wav));
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"link", [&] { fs::create_symlink(victim, dest); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(dest.c_str(), 0666), 0); }},
      {"file for all to write", [&] { dir.Write("speech.wav", "theirs", 0666); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    c.plant();
    EXPECT_TRUE(cache.Fetch("k", dest));
    struct stat st {};
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(dest), TinyWav());
  }
  EXPECT_EQ(ReadFile(victim), "precious");
}

// Only the file the caller made, and not a link to a WAV, is stored.
TEST_F(PhraseCacheTest, StoresOnlyTheFileThatWasMade) {
  PhraseCache cache(cacheDir, 1 << 20);
  const FileId made = IdAt(wav);
  // The engine's file swapped for another one with the same content.
  fs::rename(wav, dir.path() + "/made.wav");
  dir.Write("engine.wav", TinyWav());
  cache.Store("k", wav, made);
  EXPECT_FALSE(cache.Fetch("k", dest));
  // A link to the file that was made.
  fs::remove(wav);
  fs::create_symlink(dir.path() + "/made.wav", wav);
  cache.Store("k", wav, made);
  EXPECT_FALSE(cache.Fetch("k", dest));
  EXPECT_TRUE(cache.on());
  cache.Store("k", dir.path() + "/made.wav", made);
  EXPECT_TRUE(cache.Fetch("k", dest));
}

// A store that cannot rename its files into place (another daemon sharing
// the directory got in the way) loses that store only.
TEST_F(PhraseCacheTest, FailedRenameLosesOneStore) {
  PhraseCache cache(cacheDir, 1 << 20);
  cache.Store("first", wav, IdAt(wav));
  fs::create_directory(Entry("k", ".wav"));
  dir.Write("var/cache/" + PhraseStem("k") + ".wav/inside", "x");
  cache.Store("k", wav, IdAt(wav));
  EXPECT_TRUE(cache.on());
  EXPECT_FALSE(cache.Fetch("k", dest));
  for (const std::string& name : Names(cacheDir)) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << name;
  }
  cache.Store("other", wav, IdAt(wav));
  EXPECT_TRUE(cache.Fetch("other", dest));
  EXPECT_TRUE(cache.Fetch("first", dest));
}

TEST_F(PhraseCacheTest, StoresOnlyWholeWavFiles) {
  const std::string good = TinyWav();
  PhraseCache cache(cacheDir, 1 << 20);
  for (const std::string& bad :
       {std::string(), good.substr(0, good.size() - 1), "RIFX" + good.substr(4), good + "x"}) {
    dir.Write("engine.wav", bad);
    cache.Store("k", wav, IdAt(wav));
    EXPECT_FALSE(PathExists(Entry("k", ".wav")));
  }
  fs::remove(wav);
  cache.Store("k", wav, IdAt(wav));
  EXPECT_FALSE(PathExists(Entry("k", ".wav")));
  EXPECT_TRUE(cache.on());
}

TEST_F(PhraseCacheTest, EvictsLeastRecentlyUsedFirst) {
  const uint64_t entry = TinyWav().size() + 1;  // one-byte keys
  PhraseCache cache(cacheDir, static_cast<int64_t>(2 * entry));
  cache.Store("a", wav, IdAt(wav));
  cache.Store("b", wav, IdAt(wav));
  Age(Entry("a", ".wav"), 300);
  Age(Entry("b", ".wav"), 200);
  ASSERT_TRUE(cache.Fetch("a", dest));  // a is now the most recently used
  // Leftovers of a store that stopped an hour ago go; a temporary that
  // another daemon is writing right now stays, and so do files that are not
  // the cache's.
  const std::string abandoned = PhraseStem("x") + ".wav.tmp-123-00000000deadbeef";
  const std::string writing = PhraseStem("z") + ".key.tmp-456-00000000cafef00d";
  Age(dir.Write("var/cache/" + abandoned, "half"), 60 * 60 + 60);
  Age(dir.Write("var/cache/" + writing, "being written"), 60 * 60 - 60);
  dir.Write("var/cache/notes.txt", "mine");
  dir.Write("var/cache/" + PhraseStem("y") + ".wavx", "mine too");

  cache.Store("c", wav, IdAt(wav));
  EXPECT_TRUE(cache.Fetch("a", dest));
  EXPECT_FALSE(cache.Fetch("b", dest));
  EXPECT_TRUE(cache.Fetch("c", dest));
  EXPECT_EQ(Names(cacheDir),
            (std::set<std::string>{PhraseStem("a") + ".key", PhraseStem("a") + ".wav",
                                   PhraseStem("c") + ".key", PhraseStem("c") + ".wav", "notes.txt",
                                   PhraseStem("y") + ".wavx", writing}));

  // Older entries give way to a newer one until the whole fits.
  Age(Entry("a", ".wav"), 100);
  Age(Entry("c", ".wav"), 50);
  dir.Write("engine.wav", TinyWav(250));  // fits alone, but not beside another
  cache.Store("d", wav, IdAt(wav));
  EXPECT_FALSE(cache.Fetch("a", dest));
  EXPECT_FALSE(cache.Fetch("c", dest));
  EXPECT_TRUE(cache.Fetch("d", dest));

  // A WAV that alone exceeds the limit is not stored and evicts nothing.
  dir.Write("engine.wav", TinyWav(static_cast<uint32_t>(entry)));
  cache.Store("e", wav, IdAt(wav));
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
        cache.Store(key, wav, IdAt(wav));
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
  const std::string engine = dir.Write("piper", "engine", 0755);
  const std::string engine2 = dir.Write("piper2", "engine", 0755);
  const std::string model = dir.Write("v.onnx", "model");
  const std::string other = dir.Write("w.onnx", "model");
  const std::string companion = dir.Write("v.onnx.json", R"({"espeak": {"voice": "en-us"}})");
  dir.Write("w.onnx.json", R"({"espeak": {"voice": "en-us"}})");
  const std::string espeak = dir.path() + "/espeak-ng-data";
  using Args = std::vector<std::string>;
  const Args rate = {"--length_scale", "1.200"};
  auto key = [&](const std::string& e, const std::string& m, const std::string& data,
                 const Args& args, std::string_view text) {
    Result<std::string> k = PhraseKey(e, m, data, args, text);
    EXPECT_TRUE(k.ok()) << k.text();
    return k.ok() ? k.value() : "";
  };
  auto usual = [&] { return key(engine, model, espeak, rate, "Hello"); };
  const std::string base = usual();
  EXPECT_EQ(usual(), base);

  std::set<std::string> keys = {base};
  auto expectNew = [&keys](const std::string& k) {
    EXPECT_TRUE(keys.insert(k).second) << "not a new key:\n" << k;
  };
  expectNew(key(engine2, model, espeak, rate, "Hello"));
  expectNew(key(engine, other, espeak, rate, "Hello"));
  expectNew(key(engine, model, espeak + "2", rate, "Hello"));
  expectNew(key(engine, model, espeak, {}, "Hello"));
  expectNew(key(engine, model, espeak, {"--length_scale", "1.201"}, "Hello"));
  expectNew(key(engine, model, espeak, {"--noise_scale", "1.200"}, "Hello"));
  expectNew(
      key(engine, model, espeak, {"--length_scale", "1.200", "--noise_scale", "0.500"}, "Hello"));
  expectNew(key(engine, model, espeak, rate, "Hello "));
  expectNew(key(engine, model, espeak, rate, std::string_view("Hello\0", 6)));
  expectNew(key(engine, model, espeak, rate, ""));
  // Field boundaries cannot be shifted by what a field holds.
  expectNew(key(engine, model, espeak, {"--length_scale", "1.200\narg 5\nHello"}, ""));

  // The size and modification time of the model, of its companion (a voice
  // switched from English to German keeps its model) and of the engine
  // binary are part of it.
  for (const std::string& file : {model, companion, engine}) {
    SCOPED_TRACE(file);
    dir.Write(fs::path(file).filename().string(), ReadFile(file) + " changed");
    expectNew(usual());
    Age(file, 1000);
    expectNew(usual());
  }

  // Each file that cannot be examined leaves the request without a key.
  fs::remove(dir.path() + "/w.onnx.json");
  const struct {
    std::string engine, model, missing;
  } cases[] = {
      {engine, dir.path() + "/gone.onnx", dir.path() + "/gone.onnx"},
      {engine, other, other + ".json"},
      {dir.path() + "/nope", model, dir.path() + "/nope"},
  };
  for (const auto& c : cases) {
    Result<std::string> k = PhraseKey(c.engine, c.model, espeak, rate, "Hello");
    ASSERT_FALSE(k.ok()) << c.missing;
    EXPECT_EQ(k.text(), "stat " + c.missing + ": no such file or directory");
  }
}

TEST(PhraseStem, HexOfXxh3) {
  EXPECT_EQ(PhraseStem(""), "99aa06d3014798d86001c324468d497f");  // XXH3-128 of nothing
  EXPECT_NE(PhraseStem("a"), PhraseStem("b"));
  EXPECT_EQ(PhraseStem("a").size(), 32u);
}

}  // namespace
}  // namespace vellaro
