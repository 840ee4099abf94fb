// The daemon's settings: built-in defaults, the JSON configuration file,
// anchoring of relative paths at the extension directory, and validation of
// the configured files and directories.
//
// Thread safety: Load and Validate run at start-up on the main thread. The
// record is read-only afterwards, so any number of threads may read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vellaro {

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

  // The problems that stop the daemon from starting, in a fixed order: the
  // engine binary, its library and espeak-ng directories, then each non-empty
  // voice and its ".json" companion. Empty means usable. Writes no log line.
  std::vector<std::string> Validate() const;
};

// The built-in settings with the four built-in voices.
Config Defaults();

// Decodes one configuration file's content into `cfg`, member by member in
// file order. On failure returns a one-line text that says what was wrong and
// where (line and column) and leaves `cfg` partly changed: callers decode
// into a copy and drop it on failure.
Status DecodeConfig(std::string_view content, Config& cfg);

// Defaults, overridden by the file at `configPath` (skipped when empty or
// missing), with PiperBin, PiperLibDir, EspeakData, the voices, CacheDir and
// CacheWarm anchored at `extDir`. Never fails; writes at most one log line.
Config Load(const std::string& configPath, const std::string& extDir);

// `path` anchored at `extDir`: empty and absolute paths unchanged, others
// joined to `extDir` and cleaned lexically.
std::string resolvePath(std::string_view extDir, std::string_view path);

}  // namespace vellaro
