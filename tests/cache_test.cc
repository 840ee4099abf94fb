// SPDX-License-Identifier: MIT
#include "cache.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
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

// The identity of a voice's files as the engine that made a piece found
// them; the tests vary one field at a time.
VoiceFiles SomeVoice() {
  return {{"/ext/piper/piper", 1000, 111, "e1"},
          {"/ext/v.onnx", 2000, 222, "m2"},
          {"/ext/v.onnx.json", 300, 333, "c3"},
          "/ext/espeak-ng-data"};
}

// Samples of `frames` 16-bit mono frames, each frame's value its index, so
// that a piece read back shows any shift or cut.
std::string Samples(uint32_t frames) {
  std::string out;
  for (uint32_t i = 0; i < frames; ++i) {
    out.push_back(static_cast<char>(i & 0xff));
    out.push_back(static_cast<char>((i >> 8) & 0xff));
  }
  return out;
}

// The samples a looked-up piece holds, read through its descriptor.
std::string SamplesOf(const CachedPiece& piece) {
  std::string out(piece.layout().dataSize, '\0');
  const ssize_t n =
      ::pread(piece.fd(), out.data(), out.size(), static_cast<off_t>(piece.layout().dataOffset));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST(SentenceKey, EveryInputCountsAndNoPhraseKeyMatches) {
  using Args = std::vector<std::string>;
  const Args rate = {"--length_scale", "1.200"};
  const std::string piece = "Mind the gap.";
  const std::string base = SentenceKey(SomeVoice(), rate, "", piece);
  EXPECT_EQ(SentenceKey(SomeVoice(), rate, "", piece), base);
  EXPECT_NE(base, PhraseKey(SomeVoice(), rate, piece));
  EXPECT_NE(base.find(PhraseKey(SomeVoice(), rate, piece)), std::string::npos)
      << "the voice files' identity is the phrase key's";

  std::set<std::string> keys = {base, PhraseKey(SomeVoice(), rate, piece)};
  const auto expectNew = [&keys](const std::string& k) {
    EXPECT_TRUE(keys.insert(k).second) << "not a new key:\n" << k;
  };
  const struct {
    const char* what;
    std::function<void(VoiceFiles&)> change;
  } files[] = {
      {"model content (size)", [](VoiceFiles& f) { f.model.size += 1; }},
      {"model rewritten (time)", [](VoiceFiles& f) { f.model.mtimeNs += 1; }},
      {"model content (hash)", [](VoiceFiles& f) { f.model.xxh3 = "m3"; }},
      {"companion content (hash)", [](VoiceFiles& f) { f.config.xxh3 = "c4"; }},
      {"companion", [](VoiceFiles& f) { f.config.mtimeNs += 1; }},
      {"engine", [](VoiceFiles& f) { f.engine.size += 1; }},
      {"another model", [](VoiceFiles& f) { f.model.path = "/ext/w.onnx"; }},
      {"espeak-ng data", [](VoiceFiles& f) { f.espeakData += "2"; }},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.what);
    VoiceFiles changed = SomeVoice();
    c.change(changed);
    expectNew(SentenceKey(changed, rate, "", piece));
  }
  expectNew(SentenceKey(SomeVoice(), {}, "", piece));
  expectNew(SentenceKey(SomeVoice(), {"--length_scale", "1.201"}, "", piece));
  expectNew(
      SentenceKey(SomeVoice(), {"--length_scale", "1.200", "--noise_scale", "0.500"}, "", piece));
  expectNew(SentenceKey(SomeVoice(), rate, "trim 0.200", piece));
  expectNew(SentenceKey(SomeVoice(), rate, "", "Mind the gap!"));
  expectNew(SentenceKey(SomeVoice(), rate, "", "Mind the gap. "));
  expectNew(SentenceKey(SomeVoice(), rate, "", std::string_view("Mind the gap.\0", 14)));
  // What the shaping says cannot shift the text's field.
  expectNew(SentenceKey(SomeVoice(), rate, "x\nphrase 3\n", piece));
}

TEST_F(PhraseCacheTest, PieceStoredThenFetchedReady) {
  PhraseCache cache(cacheDir, 1 << 20);
  const std::string key = SentenceKey(SomeVoice(), {}, "", "Mind the gap.");
  EXPECT_FALSE(cache.FetchPiece(key));
  EXPECT_FALSE(cache.Holds(key));
  EXPECT_FALSE(PathExists(cacheDir));

  const WavFormat format{WavFormat::kPcm, 1, 16000, 16};
  cache.StorePiece(key, format, Samples(8000));  // half a second
  EXPECT_EQ(Names(cacheDir),
            (std::set<std::string>{PhraseStem(key) + ".key", PhraseStem(key) + ".wav"}));
  EXPECT_TRUE(cache.Holds(key));
  std::optional<CachedPiece> piece = cache.FetchPiece(key);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->layout().format, format);
  EXPECT_EQ(piece->layout().dataSize, 16000u);
  EXPECT_DOUBLE_EQ(piece->seconds(), 0.5);
  EXPECT_EQ(SamplesOf(*piece), Samples(8000));
  // A whole WAV file, which the file player could play as it is.
  EXPECT_TRUE(cache.Fetch(key, dest));
  EXPECT_EQ(ReadFile(dest).substr(44), Samples(8000));

  // The samples stay readable when the entry goes meanwhile.
  fs::remove(Entry(key, ".wav"));
  EXPECT_EQ(SamplesOf(*piece), Samples(8000));
  EXPECT_FALSE(cache.FetchPiece(key));

  // One byte of the text, or the shaping, is another piece.
  cache.StorePiece(key, format, Samples(100));
  EXPECT_FALSE(cache.FetchPiece(SentenceKey(SomeVoice(), {}, "", "Mind the gap!")));
  EXPECT_FALSE(cache.FetchPiece(SentenceKey(SomeVoice(), {}, "trim", "Mind the gap.")));
  EXPECT_FALSE(cache.FetchPiece(PhraseKey(SomeVoice(), {}, "Mind the gap.")));
  EXPECT_TRUE(cache.FetchPiece(key));
}

TEST_F(PhraseCacheTest, PieceNotStoredWhenItCannotBeWhole) {
  const WavFormat stereo{WavFormat::kPcm, 2, 22050, 16};
  const struct {
    const char* what;
    int64_t limit;
    WavFormat format;
    std::string samples;
  } cases[] = {
      {"no samples", 1 << 20, {}, ""},
      {"half a frame", 1 << 20, stereo, Samples(3)},
      {"larger than the limit", 44 + 200, {}, Samples(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhraseCache cache(cacheDir, c.limit);
    cache.StorePiece("k", c.format, c.samples);
    EXPECT_FALSE(cache.FetchPiece("k"));
    EXPECT_FALSE(PathExists(cacheDir));
    EXPECT_TRUE(cache.on());
  }
  PhraseCache off(cacheDir, 0);
  off.StorePiece("k", {}, Samples(10));
  EXPECT_FALSE(off.FetchPiece("k"));
  EXPECT_FALSE(PathExists(cacheDir));
}

TEST_F(PhraseCacheTest, DamagedPieceIsDeletedAndMissed) {
  PhraseCache cache(cacheDir, 1 << 20);
  const std::string whole = TinyWav(10);
  std::string odd = TinyWav(10);
  odd[40] = 19;  // a data chunk that splits a frame
  odd[4] = static_cast<char>(odd[4] - 1);
  odd.pop_back();
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"truncated", [&](const std::string& p) { dir.Write(p, whole.substr(0, 30)); }},
      {"not a WAV", [&](const std::string& p) { dir.Write(p, std::string(whole.size(), 'a')); }},
      {"split frame", [&](const std::string& p) { dir.Write(p, odd); }},
      {"no samples", [&](const std::string& p) { dir.Write(p, TinyWav(0)); }},
      {"missing", [&](const std::string& p) { fs::remove(dir.path() + "/" + p); }},
      {"FIFO",
       [&](const std::string& p) {
         const std::string full = dir.path() + "/" + p;
         fs::remove(full);
         ASSERT_EQ(::mkfifo(full.c_str(), 0666), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cache.StorePiece("k", {}, Samples(10));
    c.damage("var/cache/" + PhraseStem("k") + ".wav");
    EXPECT_FALSE(cache.Holds("k"));
    EXPECT_FALSE(cache.FetchPiece("k"));
    EXPECT_TRUE(Names(cacheDir).empty());
    EXPECT_TRUE(cache.on());
  }
}

// One budget for both kinds of entry: the least recently used goes, whatever
// its kind.
TEST_F(PhraseCacheTest, PiecesAndPhrasesShareOneBudget) {
  const uint64_t entry = TinyWav().size() + 1;  // one-byte keys
  PhraseCache cache(cacheDir, static_cast<int64_t>(2 * entry));
  cache.StorePiece("p", {}, Samples(200));  // as large as TinyWav()
  cache.Store("w", wav, IdAt(wav));
  Age(Entry("p", ".wav"), 300);
  Age(Entry("w", ".wav"), 200);
  ASSERT_TRUE(cache.FetchPiece("p"));  // now the newest
  cache.Store("x", wav, IdAt(wav));
  EXPECT_TRUE(cache.Holds("p"));
  EXPECT_FALSE(cache.Holds("w"));
  Age(Entry("p", ".wav"), 300);
  Age(Entry("x", ".wav"), 100);
  cache.StorePiece("q", {}, Samples(200));
  EXPECT_FALSE(cache.Holds("p"));
  EXPECT_TRUE(cache.Holds("x"));
  EXPECT_TRUE(cache.Holds("q"));
}

TEST_F(PhraseCacheTest, WarmEntriesOutlastOrdinaryTraffic) {
  const uint64_t entry = TinyWav().size() + 1 + 4;  // one-byte keys, "list" as the mark
  PhraseCache cache(cacheDir, static_cast<int64_t>(3 * entry));
  cache.StorePiece("a", {}, Samples(200), "list");
  cache.Store("b", wav, IdAt(wav), "list");
  EXPECT_EQ(ReadFile(Entry("a", ".warm")), "list");
  EXPECT_EQ(ReadFile(Entry("b", ".warm")), "list");
  Age(Entry("a", ".wav"), 1000);
  Age(Entry("b", ".wav"), 900);
  // A day of requests, each newer than the warm entries.
  for (const char* key : {"c", "d", "e", "f"}) {
    cache.StorePiece(key, {}, Samples(200));
    EXPECT_TRUE(cache.Holds(key)) << key;
    EXPECT_TRUE(cache.Holds("a"));
    EXPECT_TRUE(cache.Holds("b"));
  }
  EXPECT_FALSE(cache.Holds("e"));
  // A request too large to stay beside the warm entries is not kept.
  cache.StorePiece("g", {}, Samples(200 + 2 * static_cast<uint32_t>(entry) / 2));
  EXPECT_FALSE(cache.Holds("g"));
  EXPECT_TRUE(cache.Holds("a"));
  EXPECT_TRUE(cache.Holds("b"));
  EXPECT_TRUE(cache.Holds("f"));

  // Warm entries beyond the budget give way to each other, oldest first.
  cache.StorePiece("h", {}, Samples(200), "list");
  cache.StorePiece("i", {}, Samples(200), "list");
  EXPECT_FALSE(cache.Holds("f"));
  EXPECT_FALSE(cache.Holds("a"));
  EXPECT_FALSE(PathExists(Entry("a", ".warm")));
  EXPECT_TRUE(cache.Holds("b"));
  EXPECT_TRUE(cache.Holds("h"));
  EXPECT_TRUE(cache.Holds("i"));
}

TEST_F(PhraseCacheTest, WarmMarksAreSetAndSettledPerList) {
  PhraseCache cache(cacheDir, 1 << 20);
  for (const char* key : {"a", "b", "c", "d"}) cache.StorePiece(key, {}, Samples(10));
  Age(Entry("a", ".wav"), 500);
  EXPECT_TRUE(cache.MarkWarm("a", "/ext/warm.txt"));
  EXPECT_TRUE(cache.MarkWarm("b", "/ext/warm.txt"));
  EXPECT_TRUE(cache.MarkWarm("c", "/other/warm.txt"));
  EXPECT_FALSE(cache.MarkWarm("absent", "/ext/warm.txt"));
  EXPECT_FALSE(cache.MarkWarm("d", ""));
  EXPECT_FALSE(PathExists(Entry("absent", ".warm")));
  // Asking whether an entry is there is no use of it.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(Entry("a", ".wav").c_str(), &before), 0);
  EXPECT_TRUE(cache.Holds("a"));
  ASSERT_EQ(::stat(Entry("a", ".wav").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // The list now wants "a" only: "b" becomes ordinary, the other list's
  // mark stays, and no entry goes.
  EXPECT_EQ(cache.SettleWarm("/ext/warm.txt", {"a"}), 1u);
  EXPECT_TRUE(PathExists(Entry("a", ".warm")));
  EXPECT_FALSE(PathExists(Entry("b", ".warm")));
  EXPECT_TRUE(PathExists(Entry("c", ".warm")));
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_TRUE(cache.Holds(key)) << key;
  EXPECT_EQ(cache.SettleWarm("/ext/warm.txt", {}), 1u);
  EXPECT_EQ(cache.SettleWarm("/ext/warm", {}), 0u) << "a tag that is a prefix of another";
}

TEST_F(PhraseCacheTest, MarksWithoutEntryGoWhenOld) {
  const uint64_t entry = TinyWav().size() + 1;
  PhraseCache cache(cacheDir, static_cast<int64_t>(2 * entry + 4));  // and a young mark
  cache.StorePiece("a", {}, Samples(200));
  // Left by a daemon that evicted the entries without knowing of marks.
  Age(dir.Write("var/cache/" + PhraseStem("old") + ".warm", "list"), 60 * 60 + 60);
  Age(dir.Write("var/cache/" + PhraseStem("new") + ".warm", "list"), 60);
  cache.StorePiece("b", {}, Samples(200));
  EXPECT_FALSE(PathExists(Entry("old", ".warm")));
  EXPECT_TRUE(PathExists(Entry("new", ".warm")));
  EXPECT_TRUE(cache.Holds("a"));
  EXPECT_TRUE(cache.Holds("b"));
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
