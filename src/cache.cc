// SPDX-License-Identifier: MIT
#include "cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "fileio.h"
#include "log.h"
#include "text.h"
#include "thread_annotations.h"

namespace vellaro {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr size_t kStemLength = 32;
constexpr std::string_view kWavSuffix = ".wav";
constexpr std::string_view kKeySuffix = ".key";
constexpr std::string_view kWarmSuffix = ".warm";
constexpr std::string_view kTempMark = ".tmp-";
constexpr time_t kAbandonedAfterSeconds = 60 * 60;
// "RIFF", size, "WAVE", a format chunk header with the smallest PCM body, a
// data chunk header.
constexpr uint64_t kSmallestWav = 12 + 8 + 16 + 8;
// Paths whose hashes are remembered: more than any configuration names.
constexpr size_t kHashesKept = 64;
// A file changed less than this long ago may change again within the same
// tick of the file system's clock without its identity moving, so its hash
// is not remembered yet.
constexpr time_t kSettledSeconds = 2;

// What a file's hash was computed from.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  static FileIdentity Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The hashes of the voice files, by path: the phrase key of each request
// asks for them, and they only change when a file moves.
struct HashMemo {
  Mutex mu;
  std::map<std::string, std::pair<FileIdentity, std::string>> byPath GUARDED_BY(mu);
};

HashMemo& hashMemo() {
  static HashMemo* memo = new HashMemo;  // never destroyed: threads may ask at exit
  return *memo;
}

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

// The hash of the regular file at `path`, read now; `seen` receives the
// identity it was read at, and `stable` whether that identity held from
// the first byte to the last.
Result<std::string> hashFile(const std::string& path, FileIdentity& seen, bool& stable) {
  // Non-blocking, so that a FIFO put in a voice's place cannot hold the job.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error{"read " + path + ": " + ErrnoText(errno)};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(fd);
    seen = FileIdentity::Of(before);
    stable = false;
    return std::string("-");
  }
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr || XXH3_128bits_reset(state) != XXH_OK) {
    XXH3_freeState(state);
    ::close(fd);
    return Error{"read " + path + ": out of memory"};
  }
  char buf[64 * 1024];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    XXH3_128bits_update(state, buf, static_cast<size_t>(n));
  }
  struct stat after {};
  const bool statted = ::fstat(fd, &after) == 0;
  ::close(fd);
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
  XXH3_freeState(state);
  if (err != 0) return Error{"read " + path + ": " + ErrnoText(err)};
  seen = FileIdentity::Of(before);
  stable = statted && FileIdentity::Of(after) == seen;
  return hex(canonical.digest, sizeof canonical.digest);
}

// The content hash of the file at `path`, whose status `st` was just taken:
// remembered while the file's identity holds still.
Result<std::string> contentHash(const std::string& path, const struct stat& st) {
  HashMemo& memo = hashMemo();
  const FileIdentity now = FileIdentity::Of(st);
  {
    MutexLock lock(memo.mu);
    const auto it = memo.byPath.find(path);
    if (it != memo.byPath.end() && it->second.first == now) return it->second.second;
  }
  FileIdentity seen;
  bool stable = false;
  Result<std::string> hash = hashFile(path, seen, stable);
  if (!hash.ok()) return hash;
  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  const bool settled = clock.tv_sec - seen.ctime.tv_sec >= kSettledSeconds &&
                       clock.tv_sec - seen.mtime.tv_sec >= kSettledSeconds;
  MutexLock lock(memo.mu);
  if (stable && settled) {
    if (memo.byPath.size() >= kHashesKept) memo.byPath.clear();
    memo.byPath[path] = {seen, hash.value()};
  } else {
    memo.byPath.erase(path);
  }
  return hash;
}

uint32_t littleEndian32(const char* b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

void appendField(std::string& key, std::string_view name, std::string_view value) {
  key.append(name).append(" ").append(std::to_string(value.size())).append("\n");
  key.append(value).append("\n");
}

// A WAV file opened for reading whose header and size look whole.
struct WavSource {
  int fd = -1;
  uint64_t size = 0;
  WavSource() = default;
  WavSource(const WavSource&) = delete;
  WavSource& operator=(const WavSource&) = delete;
  ~WavSource() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

// Leaves `src` closed when the file cannot be opened, is not a whole WAV, or
// is not the file `expected` (when given). The last element of `path` must
// not be a link: the cache reads only files it has put there itself.
void openWav(const std::string& path, WavSource& src, const FileId* expected = nullptr) {
  const int fd = OpenRead(path, Links::Refuse);
  if (fd < 0) return;
  struct stat st {};
  char header[12];
  ssize_t n;
  do {
    n = ::pread(fd, header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (expected != nullptr && IdOf(st) != *expected) || n != static_cast<ssize_t>(sizeof header) ||
      !LooksLikeWav(std::string_view(header, sizeof header), static_cast<uint64_t>(st.st_size))) {
    ::close(fd);
    return;
  }
  src.fd = fd;
  src.size = static_cast<uint64_t>(st.st_size);
}

enum class CopyResult { Ok, SourceShort, ReadFailed, WriteFailed };

// Copies exactly `size` bytes of `in` to `out`; a source that turns out
// shorter (or longer) than it claimed to be is reported as such.
CopyResult copyAll(int in, int out, uint64_t size) {
  char buf[65536];
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CopyResult::ReadFailed;
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > size) return CopyResult::SourceShort;
    if (!WriteAll(out, std::string_view(buf, static_cast<size_t>(n))))
      return CopyResult::WriteFailed;
  }
  return copied == size ? CopyResult::Ok : CopyResult::SourceShort;
}

// Creates the temporary file `path`, whose name no one else uses, and has
// `fill` write its content. Returns 0, or the errno of what failed; the file
// is left for the caller.
template <class Fill>
int writeTemp(const std::string& path, Fill fill) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  errno = 0;
  int err = fill(fd) ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// The part of a temporary's name after the mark: this process and a random
// number, so that daemons sharing the directory (also from other PID
// namespaces) never write to each other's temporaries.
std::string tempTag() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    r = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = std::to_string(::getpid()) + "-";
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(kHex[(r >> shift) & 0xf]);
  return tag;
}

// True when the temporary with these times was certainly abandoned: another
// daemon may be writing its own temporary in the same directory right now,
// and a store writes continuously, so an hour without a change means dead.
bool abandoned(const struct timespec& mtime) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - mtime.tv_sec > kAbandonedAfterSeconds;
}

// What a directory entry's name makes of it: an entry's WAV or key file, its
// warm mark, a temporary of a store, or something the cache leaves alone.
enum class NameKind { Other, Entry, Mark, Temp };

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sets `stem` to the hash part of an entry's, a mark's or a temporary's
// name, and `suffix` to the suffix that follows it.
NameKind classify(std::string_view name, std::string_view& stem, std::string_view& suffix) {
  if (name.size() < kStemLength + kWavSuffix.size() || !isHex(name.substr(0, kStemLength))) {
    return NameKind::Other;
  }
  stem = name.substr(0, kStemLength);
  const std::string_view after = name.substr(kStemLength);
  for (const std::string_view known : {kWavSuffix, kKeySuffix, kWarmSuffix}) {
    if (!after.starts_with(known)) continue;
    suffix = known;
    const std::string_view rest = after.substr(known.size());
    if (rest.empty()) return known == kWarmSuffix ? NameKind::Mark : NameKind::Entry;
    if (rest.starts_with(kTempMark) && rest.size() > kTempMark.size()) return NameKind::Temp;
    return NameKind::Other;
  }
  return NameKind::Other;
}

}  // namespace

bool PhraseCacheEnabled(const Config& cfg) {
  return !cfg.CacheDir.empty() && cfg.CacheMaxMB > 0;
}

Result<VoiceFiles> StampVoiceFiles(const std::string& engine, const std::string& model,
                                   const std::string& espeakData) {
  const auto stamp = [](const std::string& path, KeyedFile& out) -> Status {
    struct stat st {};
    if (const int err = StatPath(path, st); err != 0) {
      return Error{"stat " + path + ": " + ErrnoText(err)};
    }
    Result<std::string> hash = contentHash(path, st);
    if (!hash.ok()) return Error{hash.text()};
    out.path = path;
    out.size = static_cast<int64_t>(st.st_size);
    out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                  static_cast<int64_t>(st.st_mtim.tv_nsec);
    out.xxh3 = std::move(hash.value());
    return {};
  };
  VoiceFiles files;
  if (Status s = stamp(engine, files.engine); !s.ok()) return Error{s.text()};
  if (Status s = stamp(model, files.model); !s.ok()) return Error{s.text()};
  if (Status s = stamp(model + ".json", files.config); !s.ok()) return Error{s.text()};
  files.espeakData = espeakData;
  return files;
}

std::string PhraseKey(const VoiceFiles& files, const std::vector<std::string>& scaleArgs,
                      std::string_view text) {
  std::string key = "vellaro phrase 3\n";
  const auto appendFile = [&key](std::string_view name, const KeyedFile& file) {
    const std::string prefix(name);
    appendField(key, prefix, file.path);
    appendField(key, prefix + "-size", std::to_string(file.size));
    appendField(key, prefix + "-mtime-ns", std::to_string(file.mtimeNs));
    appendField(key, prefix + "-xxh3", file.xxh3);
  };
  appendFile("engine", files.engine);
  appendFile("model", files.model);
  appendFile("model-config", files.config);
  appendField(key, "espeak-data", files.espeakData);
  appendField(key, "args", std::to_string(scaleArgs.size()));
  for (const std::string& arg : scaleArgs) appendField(key, "arg", arg);
  appendField(key, "text", text);
  return key;
}

Result<std::string> PhraseKey(const std::string& engine, const std::string& model,
                              const std::string& espeakData,
                              const std::vector<std::string>& scaleArgs, std::string_view text) {
  Result<VoiceFiles> files = StampVoiceFiles(engine, model, espeakData);
  if (!files.ok()) return Error{files.text()};
  return PhraseKey(files.value(), scaleArgs, text);
}

std::string PhraseStem(std::string_view key) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(key.data(), key.size()));
  return hex(canonical.digest, sizeof canonical.digest);
}

std::string SentenceKey(const VoiceFiles& files, const std::vector<std::string>& scaleArgs,
                        std::string_view shaping, std::string_view piece) {
  // The phrase key inside carries the voice files' identity in whatever form
  // PhraseKey gives it, so the two kinds of key can never drift apart.
  std::string key = "vellaro sentence 1\n";
  appendField(key, "shaping", shaping);
  appendField(key, "phrase", PhraseKey(files, scaleArgs, piece));
  return key;
}

CachedPiece::~CachedPiece() {
  if (fd_ >= 0) ::close(fd_);
}

double CachedPiece::seconds() const {
  const WavFormat& f = layout_.format;
  return static_cast<double>(layout_.dataSize) /
         (static_cast<double>(f.sampleRate) * static_cast<double>(f.FrameBytes()));
}

bool LooksLikeWav(std::string_view header, uint64_t size) {
  return header.size() >= 12 && size >= kSmallestWav && header.compare(0, 4, "RIFF") == 0 &&
         header.compare(8, 4, "WAVE") == 0 &&
         uint64_t{littleEndian32(header.data() + 4)} + 8 == size;
}

PhraseCache::PhraseCache(const Config& cfg)
    : PhraseCache(PhraseCacheEnabled(cfg) ? cfg.CacheDir : std::string(),
                  cfg.CacheMaxMB > std::numeric_limits<int64_t>::max() / kMiB
                      ? std::numeric_limits<int64_t>::max()
                      : cfg.CacheMaxMB * kMiB) {}

PhraseCache::PhraseCache(std::string dir, int64_t maxBytes)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes > 0 ? static_cast<uint64_t>(maxBytes) : 0),
      on_(!dir_.empty() && maxBytes > 0 && dir_.find('\0') == std::string::npos) {}

void PhraseCache::disable(const std::string& why) {
  if (!on_) return;
  on_ = false;
  Log("[WARN] Phrase cache disabled: " + why);
}

bool PhraseCache::ensureDir() {
  const auto isDir = [this] {
    struct stat st {};
    return StatPath(dir_, st) == 0 && S_ISDIR(st.st_mode);
  };
  if (isDir()) return true;
  // mkdir -p: each ancestor in turn. Only the outcome for the whole path
  // counts, since an ancestor may exist where it cannot be created.
  int lastErr = 0;
  for (size_t slash = dir_.find('/', 1);; slash = dir_.find('/', slash + 1)) {
    const std::string prefix = dir_.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) lastErr = errno;
    if (slash == std::string::npos) break;
  }
  if (isDir()) return true;
  if (lastErr == 0) lastErr = ENOTDIR;
  disable("cannot create directory " + dir_ + ": " + ErrnoText(lastErr));
  return false;
}

void PhraseCache::remove(const std::string& stem) {
  // The key first: a WAV without its key is never played, only evicted.
  ::unlink(pathOf(stem + std::string(kKeySuffix)).c_str());
  ::unlink(pathOf(stem + std::string(kWavSuffix)).c_str());
  ::unlink(pathOf(stem + std::string(kWarmSuffix)).c_str());
}

bool PhraseCache::matchesKey(const std::string& stem, const std::string& key) {
  std::string stored;
  // One byte more than the key shows a longer stored key without reading
  // whatever might lie there.
  if (ReadFile(pathOf(stem + std::string(kKeySuffix)), stored, key.size() + 1, nullptr,
               Links::Refuse) != 0) {
    return false;
  }
  // Another key with the same hash, or a damaged key file: not ours to judge.
  return stored == key;
}

bool PhraseCache::Fetch(const std::string& key, const std::string& dest) {
  if (!on_) return false;
  const std::string stem = PhraseStem(key);
  if (!matchesKey(stem, key)) return false;

  WavSource src;
  openWav(pathOf(stem + std::string(kWavSuffix)), src);
  if (!src.ok()) {
    remove(stem);
    return false;
  }
  Result<FreshFile> out = CreateFresh(dest);
  if (!out.ok()) return false;
  const CopyResult copied = copyAll(src.fd, out.value().fd(), src.size);
  if (copied == CopyResult::SourceShort) remove(stem);
  if (copied != CopyResult::Ok) return false;
  // The modification time orders eviction: this entry is now the newest.
  ::futimens(src.fd, nullptr);
  return true;
}

void PhraseCache::Store(const std::string& key, const std::string& wav, const FileId& made,
                        std::string_view warmTag) {
  if (!on_) return;
  WavSource src;
  openWav(wav, src, &made);
  if (!src.ok() || src.size > maxBytes_ || key.size() > maxBytes_ - src.size) return;
  put(
      key,
      [&](int fd) {
        switch (copyAll(src.fd, fd, src.size)) {
          case CopyResult::Ok:
            return Fill::Written;
          case CopyResult::SourceShort:
          case CopyResult::ReadFailed:
            return Fill::SourceBad;
          case CopyResult::WriteFailed:
            break;
        }
        return Fill::WriteFailed;
      },
      warmTag);
}

void PhraseCache::StorePiece(const std::string& key, const WavFormat& format,
                             std::string_view samples, std::string_view warmTag) {
  if (!on_ || samples.empty() || format.FrameBytes() == 0 ||
      samples.size() % format.FrameBytes() != 0) {
    return;
  }
  Result<std::string> header = WavHeader(format, samples.size());
  if (!header.ok()) return;
  const uint64_t size = header.value().size() + samples.size();
  if (size > maxBytes_ || key.size() > maxBytes_ - size) return;
  put(
      key,
      [&](int fd) {
        return WriteAll(fd, header.value()) && WriteAll(fd, samples) ? Fill::Written
                                                                     : Fill::WriteFailed;
      },
      warmTag);
}

std::optional<CachedPiece> PhraseCache::openEntry(const std::string& key, bool use) {
  if (!on_) return std::nullopt;
  const std::string stem = PhraseStem(key);
  if (!matchesKey(stem, key)) return std::nullopt;
  const int fd = OpenRead(pathOf(stem + std::string(kWavSuffix)), Links::Refuse);
  if (fd < 0) {
    remove(stem);
    return std::nullopt;
  }
  Result<WavLayout> layout = ReadWavLayout(fd);
  if (!layout.ok() || layout.value().dataSize == 0) {
    ::close(fd);
    remove(stem);
    return std::nullopt;
  }
  // The modification time orders eviction: this entry is now the newest.
  if (use) ::futimens(fd, nullptr);
  return std::optional<CachedPiece>(std::in_place, fd, layout.value());
}

std::optional<CachedPiece> PhraseCache::FetchPiece(const std::string& key) {
  return openEntry(key, true);
}

bool PhraseCache::Holds(const std::string& key) {
  return openEntry(key, false).has_value();
}

int PhraseCache::writeMark(const std::string& stem, std::string_view warmTag) {
  const std::string markPath = pathOf(stem + std::string(kWarmSuffix));
  const std::string temp = markPath + std::string(kTempMark) + tempTag();
  const int err = writeTemp(temp, [&](int fd) { return WriteAll(fd, warmTag); });
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), markPath.c_str()) != 0) {
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}

bool PhraseCache::MarkWarm(const std::string& key, std::string_view warmTag) {
  if (!on_ || warmTag.empty() || !Holds(key)) return false;
  const std::string stem = PhraseStem(key);
  if (const int err = writeMark(stem, warmTag); err != 0) {
    if (err > 0) disable("cannot write in " + dir_ + ": " + ErrnoText(err));
    return false;
  }
  evict(stem);
  return true;
}

size_t PhraseCache::SettleWarm(std::string_view warmTag, const std::vector<std::string>& keep) {
  if (!on_ || warmTag.empty()) return 0;
  std::set<std::string> kept;
  for (const std::string& key : keep) kept.insert(PhraseStem(key));
  std::vector<std::string> marks;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view stem, suffix;
    if (classify(e->d_name, stem, suffix) == NameKind::Mark && !kept.contains(std::string(stem))) {
      marks.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  size_t released = 0;
  for (const std::string& name : marks) {
    std::string tag;
    if (ReadFile(pathOf(name), tag, warmTag.size() + 1, nullptr, Links::Refuse) == 0 &&
        tag == warmTag && ::unlink(pathOf(name).c_str()) == 0) {
      ++released;
    }
  }
  return released;
}

void PhraseCache::put(const std::string& key, const std::function<Fill(int fd)>& fill,
                      std::string_view warmTag) {
  if (!ensureDir()) return;

  const std::string stem = PhraseStem(key);
  const std::string wavPath = pathOf(stem + std::string(kWavSuffix));
  const std::string keyPath = pathOf(stem + std::string(kKeySuffix));
  const std::string temp = std::string(kTempMark) + tempTag();
  const std::string wavTemp = wavPath + temp;
  const std::string keyTemp = keyPath + temp;
  const auto dropTemps = [&] {
    ::unlink(wavTemp.c_str());
    ::unlink(keyTemp.c_str());
  };

  // A failure to write is the directory's fault and switches the cache
  // off; a source that changes while it is copied only skips this store.
  bool sourceBad = false;
  int err = writeTemp(wavTemp, [&](int fd) {
    const Fill f = fill(fd);
    sourceBad = f == Fill::SourceBad;
    return f != Fill::WriteFailed;
  });
  if (err == 0 && sourceBad) {
    ::unlink(wavTemp.c_str());
    return;
  }
  if (err == 0) {
    err = writeTemp(keyTemp, [&](int fd) { return WriteAll(fd, key); });
  }
  if (err != 0) {
    dropTemps();
    disable("cannot write in " + dir_ + ": " + ErrnoText(err));
    return;
  }
  // The old key goes before the new WAV arrives, so no moment pairs an old
  // key with new audio. A step that fails here costs this store only: the
  // directory took the temporaries, so it works; another daemon sharing it
  // may have moved things under this one's feet.
  if ((::unlink(keyPath.c_str()) != 0 && errno != ENOENT) ||
      ::rename(wavTemp.c_str(), wavPath.c_str()) != 0 ||
      ::rename(keyTemp.c_str(), keyPath.c_str()) != 0) {
    dropTemps();
    return;
  }
  // The mark comes last: until it is there, the entry is an ordinary one.
  if (!warmTag.empty()) {
    if (const int markErr = writeMark(stem, warmTag); markErr > 0) {
      disable("cannot write in " + dir_ + ": " + ErrnoText(markErr));
      return;
    }
  }
  evict(stem);
}

void PhraseCache::evict(const std::string& keep) {
  struct Entry {
    uint64_t size = 0;
    struct timespec used {};
    bool hasWav = false;
    bool hasKey = false;
    bool warm = false;
    struct timespec marked {};
  };
  std::map<std::string, Entry> entries;
  uint64_t total = 0;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    std::string_view stem, suffix;
    const NameKind kind = classify(name, stem, suffix);
    if (kind == NameKind::Other) continue;
    const std::string path = pathOf(std::string(name));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (kind == NameKind::Temp) {
      // This daemon's own temporaries are renamed before eviction runs, but
      // another daemon's may be in the middle of a store.
      if (abandoned(st.st_mtim)) ::unlink(path.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    Entry& entry = entries[std::string(stem)];
    entry.size += static_cast<uint64_t>(st.st_size);
    total += static_cast<uint64_t>(st.st_size);
    if (kind == NameKind::Mark) {
      entry.warm = true;
      entry.marked = st.st_mtim;
      continue;
    }
    const bool isWav = suffix == kWavSuffix;
    // A hit refreshes the WAV's time only, so the WAV's time rules.
    if (isWav || !entry.hasWav) entry.used = st.st_mtim;
    entry.hasWav = entry.hasWav || isWav;
    entry.hasKey = entry.hasKey || !isWav;
  }
  ::closedir(d);

  // A mark whose entry is gone (evicted by a daemon that knows no marks, or
  // a crash between two removals) pins nothing; another daemon may be about
  // to mark an entry it is storing, so only an old one is taken for dead.
  for (auto it = entries.begin(); it != entries.end();) {
    const Entry& entry = it->second;
    if (entry.warm && !entry.hasWav && !entry.hasKey && abandoned(entry.marked)) {
      ::unlink(pathOf(it->first + std::string(kWarmSuffix)).c_str());
      total -= entry.size;
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  if (total <= maxBytes_) return;

  std::vector<std::pair<std::string, Entry>> oldestFirst(entries.begin(), entries.end());
  std::sort(oldestFirst.begin(), oldestFirst.end(), [](const auto& a, const auto& b) {
    if (a.second.used.tv_sec != b.second.used.tv_sec) {
      return a.second.used.tv_sec < b.second.used.tv_sec;
    }
    if (a.second.used.tv_nsec != b.second.used.tv_nsec) {
      return a.second.used.tv_nsec < b.second.used.tv_nsec;
    }
    return a.first < b.first;
  });
  uint64_t warmTotal = 0;
  for (const auto& [stem, entry] : entries) warmTotal += entry.warm ? entry.size : 0;
  const auto kept = entries.find(keep);
  const bool keepOrdinary = kept != entries.end() && !kept->second.warm;
  const auto evictWhere = [&](auto take) {
    for (const auto& [stem, entry] : oldestFirst) {
      if (total <= maxBytes_) return;
      if (!take(stem, entry)) continue;
      remove(stem);
      total -= entry.size;
    }
  };
  // An ordinary store that cannot fit beside the warm entries is dropped
  // before it pushes out anything. Then ordinary entries go, and warm ones
  // only when they alone exceed the limit.
  if (keepOrdinary && warmTotal + kept->second.size > maxBytes_) {
    evictWhere([&](const std::string& stem, const Entry&) { return stem == keep; });
  }
  evictWhere([&](const std::string& stem, const Entry& e) { return !e.warm && stem != keep; });
  evictWhere([&](const std::string& stem, const Entry& e) { return e.warm && stem != keep; });
}

}  // namespace vellaro
