// SPDX-License-Identifier: MIT
// The daemon's settings: built-in defaults, the JSON configuration file,
// anchoring of relative paths at the extension directory, and validation of
// the configured files and directories.
//
// Thread safety: Load and Validate run at start-up on the main thread. The
// record is read-only afterwards, so any number of threads may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vellaro {

// The longest lead-in or tail, in milliseconds.
inline constexpr int64_t kMaxSilenceMs = 2000;

struct Config {
  int64_t ListenPort = 7800;
  int64_t StatusPort = 7801;
  std::string PiperBin = "piper/piper";
  std::string PiperLibDir = "piper/lib";
  std::string EspeakData = "piper/espeak-ng-data";
  std::vector<std::string> Voices;
  std::string TmpWAV = "/tmp/tts_speech.wav";
  int64_t HeartbeatInterval = 30;
  std::string LogLevel = "info";
  // Opt-in settings; at their defaults the daemon behaves as without them.
  // Directory of the phrase cache, anchored like the engine's paths; empty:
  // no cache.
  std::string CacheDir;
  // Size limit of the phrase cache in MiB; 0 or less: the cache stores
  // nothing and is off.
  int64_t CacheMaxMB = 64;
  // The warm list: texts said into the phrase cache while the daemon is idle
  // (warm_list.h), anchored like CacheDir; empty: none.
  std::string CacheWarm;
  // ALSA device for the player ("aplay -D"); empty: aplay's default.
  std::string AudioDevice;
  // Keep one engine process with its voice loaded between requests, and play
  // each request while the rest of it is synthesised.
  bool ResidentEngine = false;
  // Address the command socket binds to (IPv4 or IPv6); empty: every IPv4
  // address, as without the setting.
  std::string ListenAddress;
  // Addresses and networks ("10.0.0.0/8", "fd00::/8") whose datagrams are
  // served; empty: every sender.
  std::vector<std::string> AllowedSenders;
  // Seconds the resident engine may take to load its voice before it counts
  // as wedged; 0 or less: the default.
  int64_t EngineLoadTimeout = 60;

  // An attention chime (a WAV file, anchored like the engine's paths) played
  // before every spoken request; empty: none.
  std::string ChimeWAV;
  // Milliseconds of silence before the first sound (before the chime) and
  // after the last sample, for outputs that wake late or cut early; 0 to
  // 2000, 0: none.
  int64_t LeadInMs = 0;
  int64_t TailMs = 0;
  // A pronunciation list (lexicon.h) applied to the text sent to the engine,
  // anchored like the engine's paths; empty: none.
  std::string LexiconPath;

  // The problems that stop the daemon from starting, in a fixed order: the
  // engine binary, its library and espeak-ng directories, each non-empty
  // voice and its ".json" companion, then a listen address or an allowed
  // sender that does not read; then a chime that is missing or cannot be read
  // and converted, and a lead-in or tail outside 0 to 2000 ms. Empty means
  // usable. Writes no log line.
  std::vector<std::string> Validate() const;
};

// The built-in settings with the four built-in voices.
Config Defaults();

// Decodes one configuration file's content into `cfg`, member by member in
// file order. On failure returns a one-line text that says what was wrong and
// where (line and column) and leaves `cfg` partly changed: callers decode
// into a copy and drop it on failure. Keys that name no setting are skipped;
// with `unknownKeys`, each is added to it once, in file order.
Status DecodeConfig(std::string_view content, Config& cfg,
                    std::vector<std::string>* unknownKeys = nullptr);

// The known key closest to `key` when it is a likely misspelling of one (at
// most two letters added, dropped, changed or swapped, letter case aside);
// otherwise nothing.
std::optional<std::string_view> NearestKey(std::string_view key);

// True when nothing exists at `path` (no such file, directory or link
// target): the one read failure that Load passes over without a word.
bool ConfigFileMissing(const std::string& path);

// Defaults, overridden by the file at `configPath` (skipped when empty or
// missing), with PiperBin, PiperLibDir, EspeakData, the voices, CacheDir,
// CacheWarm, ChimeWAV and LexiconPath anchored at `extDir`. Never fails;
// writes one line about the file, and after a file that was applied one
// warning per key that it does not know.
Config Load(const std::string& configPath, const std::string& extDir);

// `path` anchored at `extDir`: empty and absolute paths unchanged, others
// joined to `extDir` and cleaned lexically.
std::string resolvePath(std::string_view extDir, std::string_view path);

}  // namespace vellaro
