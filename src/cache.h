// SPDX-License-Identifier: MIT
// The phrase cache: synthesised WAV files kept on disk, so that a request the
// daemon has spoken before is played at once instead of waiting seconds for
// the engine to load a voice and synthesise it again.
//
// An entry is two files in the cache directory, named after the 128-bit
// XXH3 hash of the request's key (32 lower-case hex digits): HASH.wav, the
// audio, and HASH.key, the whole key. A hit compares the whole stored key
// with the wanted one, so two keys that share a hash can never play each
// other's audio. Each file is written under a temporary name and renamed into
// place, and the old key file is removed before a new WAV replaces an old
// one, so a crash leaves either no entry or a whole one; whatever a power
// cut leaves half-written fails the WAV check on the next lookup and is
// deleted. Entries are evicted least recently used first (a hit refreshes the
// WAV's modification time) until the directory's entries fit the size limit.
// Files in the directory that do not look like entries are left alone.
//
// Nothing planted in the directory or at the destination can hold the job
// up or be written through: the cache opens its files without blocking and
// without following a link as the last element, accepts regular files only
// (anything else is a miss), and copies a hit into a file it creates afresh
// (see CreateFresh in fileio.h). Daemons may share a directory: temporaries
// carry a random part in their names, only temporaries untouched for an hour
// are taken for abandoned, and a store that loses a race with another daemon
// is one store lost, not a broken cache.
//
// Faults never cost a request: a cache directory that cannot be created or
// written switches the cache off for the rest of the process with one
// "[WARN] Phrase cache disabled: ..." line; a damaged entry is a miss.
//
// Two kinds of entry share the directory, the files' layout and the size
// limit: phrase entries hold a whole request's WAV, under PhraseKey;
// sentence entries hold one piece of a streamed request exactly as it was
// played, under SentenceKey. The key file's first line says which kind it
// is, and the two kinds never share a key. Either kind may be warm: an entry
// made from the warm list (warm_list.h) has a third file, HASH.warm, holding
// the tag of the list that wants it. Eviction takes every entry that is not
// warm before any that is, so ordinary requests never push a warm entry out
// while the warm entries alone fit the limit.
//
// Thread safety: none needed and none provided. The Speaker's speech-job
// thread, which runs one job at a time, is the only user, so PhraseCache has
// no lock and must not be shared with another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"
#include "fileio.h"
#include "wav.h"

namespace vellaro {

// True when `cfg` turns the cache on: a non-empty CacheDir and a CacheMaxMB
// above 0. A limit of 0 or less means the cache stores nothing, so it is off
// as a whole: no lookups, no directory, no files.
bool PhraseCacheEnabled(const Config& cfg);

// The key of one spoken request: everything the engine's output depends on.
// The engine's path, size and modification time in nanoseconds; the voice
// model's path, size and modification time; the same three of the model's
// companion file (the model's path with ".json" added), which picks the
// espeak voice, the sample rate and the default scales; the espeak-ng data
// path; the scale arguments exactly as the engine gets them (the
// "--length_scale"/"--noise_scale" pairs that are present); and the text
// bytes. Every field is length-prefixed, so different requests never make
// the same key. Links are followed for the sizes and times. Fails when the
// engine, the model or its companion cannot be examined ("stat PATH:
// reason").
Result<std::string> PhraseKey(const std::string& engine, const std::string& model,
                              const std::string& espeakData,
                              const std::vector<std::string>& scaleArgs, std::string_view text);

// One file as the phrase key sees it: its path, size and modification time in
// nanoseconds, and the hash of what it holds (XXH3-128 in hex), links
// followed. A rebuilt or replaced file changes its hash even when it keeps
// its size and time (an image-based update may set every time to 0 or 1).
// The hash is computed again only when the file's identity (device, inode,
// size, modification and change times) moved since it was last computed, so
// a file that did not move costs a stat call.
struct KeyedFile {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  std::string xxh3;  // "-" for a file that is not a regular file
  bool operator==(const KeyedFile&) const = default;
};

// The files an engine's output depends on besides its arguments and text, as
// PhraseKey identifies them: the engine, the model, the model's companion
// (model + ".json") and the espeak-ng data path. A process that has loaded
// them is keyed by the same identity, so it serves the same keys.
struct VoiceFiles {
  KeyedFile engine;
  KeyedFile model;
  KeyedFile config;
  std::string espeakData;
  bool operator==(const VoiceFiles&) const = default;
};

// Examines the three files now; fails as PhraseKey does, or with "read PATH:
// reason" when a file that moved cannot be read for its hash.
Result<VoiceFiles> StampVoiceFiles(const std::string& engine, const std::string& model,
                                   const std::string& espeakData);

// The key made of files examined earlier; PhraseKey is this with
// StampVoiceFiles taken now.
std::string PhraseKey(const VoiceFiles& files, const std::vector<std::string>& scaleArgs,
                      std::string_view text);

// The hex XXH3-128 hash of `key`: the name of its entry's files.
std::string PhraseStem(std::string_view key);

// The key of a sentence entry: one piece of a streamed request as the player
// got it. It holds `shaping`, which names what the daemon did to the engine's
// audio of the piece before playing it (a trimmed silence, say; empty for
// nothing), and the phrase key of the piece's text, with the files that made
// it as StampVoiceFiles found them when the engine was started and the scale
// arguments that engine runs with. So a piece is never played for another
// voice, another file content, other scales, another shaping or a text that
// differs in one byte, and it never matches a phrase entry.
std::string SentenceKey(const VoiceFiles& files, const std::vector<std::string>& scaleArgs,
                        std::string_view shaping, std::string_view piece);

// A sentence entry found by a lookup, ready to play: its WAV file open for
// reading, checked whole (ReadWavLayout), with the seconds of audio it
// holds. Owns the descriptor. The samples stay readable through it even if
// the entry is evicted meanwhile.
class CachedPiece {
 public:
  CachedPiece(int fd, const WavLayout& layout) : fd_(fd), layout_(layout) {}
  CachedPiece(CachedPiece&& o) noexcept : fd_(o.fd_), layout_(o.layout_) { o.fd_ = -1; }
  CachedPiece& operator=(CachedPiece&&) = delete;
  CachedPiece(const CachedPiece&) = delete;
  CachedPiece& operator=(const CachedPiece&) = delete;
  ~CachedPiece();

  int fd() const { return fd_; }
  // Where the samples lie in the file, and their format.
  const WavLayout& layout() const { return layout_; }
  // The length of the audio: dataSize over sample rate times frame bytes.
  double seconds() const;

 private:
  int fd_;
  WavLayout layout_;
};

// True when `header` (the first 12 bytes or more of a file) and the file's
// `size` look like a whole WAV file: "RIFF", a RIFF size that accounts for
// exactly the rest of the file, "WAVE", and room for the format and data
// chunk headers.
bool LooksLikeWav(std::string_view header, uint64_t size);

class PhraseCache {
 public:
  // Entries live in `dir`, which is created (with its parents) only when an
  // entry is stored; together they stay at or under `maxBytes` bytes
  // (WAV and key files, by their sizes). An empty `dir` or a `maxBytes` of 0
  // or less makes a cache that is off.
  PhraseCache(std::string dir, int64_t maxBytes);
  // The cache that `cfg` asks for: off unless PhraseCacheEnabled, else
  // CacheDir with a limit of CacheMaxMB MiB.
  explicit PhraseCache(const Config& cfg);
  PhraseCache(const PhraseCache&) = delete;
  PhraseCache& operator=(const PhraseCache&) = delete;

  // False when the cache was never on or has been switched off by a fault.
  bool on() const { return on_; }

  // On a hit, copies the entry's WAV into a new file at `dest` (whatever was
  // there is removed first, see CreateFresh), marks the entry as just used
  // and returns true. Returns false on a miss: no entry, an entry for another
  // key, an entry file that is not a regular file, a damaged entry (deleted
  // here), or a `dest` that cannot be created or written (the entry is kept;
  // `dest` may then be missing or partly written, which the engine's run
  // that follows a miss replaces anyway).
  bool Fetch(const std::string& key, const std::string& dest);

  // Stores a copy of the WAV file at `wav` under `key`, replacing an older
  // entry of the same hash, then evicts least recently used entries until the
  // cache fits its limit. Stores nothing when `wav` is a link, is not the
  // file `made` (the one the caller created there for the engine), is not a
  // whole WAV file or is on its own larger than the limit. A directory that
  // cannot be created or written switches the cache off with one warning; a
  // rename that fails loses this store only.
  //
  // With a `warmTag`, the entry is warm for that tag (see MarkWarm) before
  // eviction runs, so that warming never evicts what it has just stored.
  void Store(const std::string& key, const std::string& wav, const FileId& made,
             std::string_view warmTag = {});

  // The sentence entry `key`, or none: no entry, an entry for another key, a
  // file that is not a regular one, or a damaged entry (deleted here). A hit
  // marks the entry as just used. Costs two opens and a few small reads.
  std::optional<CachedPiece> FetchPiece(const std::string& key);

  // Stores `samples`, raw audio in format `format`, as a WAV file under
  // `key` (a SentenceKey), then evicts as Store does. Stores nothing for no
  // samples, samples that split a frame or that are on their own larger than
  // the limit. Faults are handled as in Store.
  void StorePiece(const std::string& key, const WavFormat& format, std::string_view samples,
                  std::string_view warmTag = {});

  // True when an entry of either kind is stored under `key` and its WAV is
  // whole, as FetchPiece checks it (a damaged one is deleted). Does not count as a use: warming
  // asks this of every piece of its list, and that says nothing of what requests want.
  bool Holds(const std::string& key);

  // Marks the entry `key` warm for `warmTag` (a non-empty text that names
  // the warm list, such as its path): eviction then takes it only when the
  // warm entries alone exceed the limit. False when there is no such entry
  // or the mark cannot be written (which switches the cache off as a store
  // would).
  bool MarkWarm(const std::string& key, std::string_view warmTag);

  // Unmarks the entries marked warm for `warmTag` whose keys are not in
  // `keep`: those the list no longer holds, or those made from voice files
  // that have changed since. They stay in the cache as ordinary entries.
  // Marks of other tags (another daemon sharing the directory) are left
  // alone. Returns how many marks were removed.
  size_t SettleWarm(std::string_view warmTag, const std::vector<std::string>& keep);

 private:
  // Creates the directory, with its parents, when it does not exist (on
  // first use, or after someone removed it). False, with the cache switched
  // off, when it cannot be made.
  bool ensureDir();
  // Switches the cache off for good, with the one warning.
  void disable(const std::string& why);
  // Deletes abandoned temporaries and marks, then the oldest entries other
  // than `keep` until the entries fit the limit: those that are not warm
  // first, then `keep` when it is not warm, then the warm ones.
  void evict(const std::string& keep);
  // Removes the files of the entry `stem`, its warm mark included.
  void remove(const std::string& stem);
  // The entry `key` opened and checked as FetchPiece does; a damaged one is
  // deleted. With `use`, it counts as just used.
  std::optional<CachedPiece> openEntry(const std::string& key, bool use);
  // True when the key file of `stem` holds exactly `key`.
  bool matchesKey(const std::string& stem, const std::string& key);
  // Writes the entry `key`: `fill` writes the WAV's content to a temporary
  // file, then the key and, with a `warmTag`, the mark follow, and each is
  // renamed into place; then eviction. `fill` returns Fill::Written, or
  // Fill::SourceBad when what it copies turned out unusable (this store is
  // skipped), or Fill::WriteFailed with errno set (the cache goes off).
  enum class Fill { Written, SourceBad, WriteFailed };
  void put(const std::string& key, const std::function<Fill(int fd)>& fill,
           std::string_view warmTag);
  // Writes the warm mark of `stem` holding `warmTag`: 0; the errno when the
  // temporary cannot be written (the directory's fault); -1 when the rename
  // fails (another daemon's doing).
  int writeMark(const std::string& stem, std::string_view warmTag);
  std::string pathOf(const std::string& name) const { return dir_ + "/" + name; }

  const std::string dir_;
  const uint64_t maxBytes_;
  bool on_;  // false from the start when off, or after the one warning
};

}  // namespace vellaro
