// SPDX-License-Identifier: MIT
#include "config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

#include "chime.h"
#include "fileio.h"
#include "json.h"
#include "log.h"
#include "senders.h"
#include "text.h"

namespace vellaro {
namespace {

// What a key of the file sets: an integer field, a string field, a boolean
// field, a list of strings, or (with none of them) the voice list.
struct Setting {
  std::string_view key;
  // Pointers to members, so one constant table serves any Config object. A row sets at most one of
  // the four.
  int64_t Config::*integer;
  std::string Config::*text;
  bool Config::*flag = nullptr;
  std::vector<std::string> Config::*list = nullptr;
};

// Both decodeMembers and NearestKey work from this table, so a new key needs a row here to be
// decoded and suggested. A key that holds a path relative to the extension directory also needs
// its resolvePath call in Load.
constexpr Setting kSettings[] = {
    {"listen_port", &Config::ListenPort, nullptr},
    {"status_port", &Config::StatusPort, nullptr},
    {"piper_bin", nullptr, &Config::PiperBin},
    {"piper_lib_dir", nullptr, &Config::PiperLibDir},
    {"espeak_data", nullptr, &Config::EspeakData},
    {"voices", nullptr, nullptr},
    {"tmp_wav", nullptr, &Config::TmpWAV},
    {"heartbeat_interval", &Config::HeartbeatInterval, nullptr},
    {"log_level", nullptr, &Config::LogLevel},
    {"cache_dir", nullptr, &Config::CacheDir},
    {"cache_max_mb", &Config::CacheMaxMB, nullptr},
    {"cache_warm", nullptr, &Config::CacheWarm},
    {"audio_device", nullptr, &Config::AudioDevice},
    {"resident_engine", nullptr, nullptr, &Config::ResidentEngine},
    {"listen_address", nullptr, &Config::ListenAddress},
    {"allowed_senders", nullptr, nullptr, nullptr, &Config::AllowedSenders},
    {"engine_load_timeout", &Config::EngineLoadTimeout, nullptr},
    {"chime_wav", nullptr, &Config::ChimeWAV},
    {"lead_in_ms", &Config::LeadInMs, nullptr},
    {"tail_ms", &Config::TailMs, nullptr},
    {"lexicon", nullptr, &Config::LexiconPath},
};

// An exact match wins over a match under case folding.
const Setting* findSetting(std::string_view key) {
  const auto end = std::end(kSettings);
  auto it =
      std::find_if(std::begin(kSettings), end, [&](const Setting& s) { return s.key == key; });
  if (it == end) {
    it = std::find_if(std::begin(kSettings), end,
                      [&](const Setting& s) { return KeyEqualFold(key, s.key); });
  }
  return it == end ? nullptr : &*it;
}

// A number may be arbitrarily long; failure texts stay short.
std::string shortened(std::string_view s) {
  // Counted in bytes: a number of 45 digits is shown as its first 40 and three dots.
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

// What kind of value starts at the reader's position, for failure texts. It
// may consume the value, so it is only called on the way to a failure.
std::string describeValue(JsonReader& r, JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::False:
      return "false";
    case JsonKind::True:
      return "true";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
    case JsonKind::Number: {
      const auto n = r.ReadNumber();
      return n.ok() ? "number " + shortened(n.value()) : "number";
    }
  }
  return "value";
}

// Writes `field` only once a whole integer has been read. Null is consumed and leaves the value
// that was there, so a key set to null keeps its default.
Status decodeInteger(JsonReader& r, std::string_view key, int64_t& field) {
  const auto kind = r.Peek();
  if (!kind.ok()) return Error{kind.text()};
  // Taken before anything is read, because ReadNumber and describeValue move the reader and the
  // failure has to point at the start of the value.
  const size_t at = r.offset();
  if (kind.value() == JsonKind::Null) return r.ReadLiteral();
  std::string got;
  if (kind.value() == JsonKind::Number) {
    const auto number = r.ReadNumber();
    if (!number.ok()) return Error{number.text()};
    if (const auto value = JsonInteger(number.value())) {
      field = *value;
      return {};
    }
    got = "number " + shortened(number.value());
    // A refused number without a point or exponent, such as 99999999999999999999, is a plain
    // integer, so its size is the reason given. For 1.5 the number alone explains it.
    if (number.value().find_first_of(".eE") == std::string_view::npos) {
      got += " (outside the 64-bit range)";
    }
  } else {
    got = describeValue(r, kind.value());
  }
  return r.ErrorAt(at, "expected integer for " + Quote(key) + ", got " + got);
}

// Same contract as decodeInteger: null keeps the field, and a value of another kind fails at the
// position where it starts. An empty string is a value like any other and replaces the default.
Status decodeString(JsonReader& r, std::string_view key, std::string& field) {
  const auto kind = r.Peek();
  if (!kind.ok()) return Error{kind.text()};
  const size_t at = r.offset();
  if (kind.value() == JsonKind::Null) return r.ReadLiteral();
  if (kind.value() != JsonKind::String) {
    return r.ErrorAt(
        at, "expected string for " + Quote(key) + ", got " + describeValue(r, kind.value()));
  }
  auto text = r.ReadString();
  if (!text.ok()) return Error{text.text()};
  field = std::move(text.value());
  return {};
}

Status decodeBool(JsonReader& r, std::string_view key, bool& field) {
  const auto kind = r.Peek();
  if (!kind.ok()) return Error{kind.text()};
  const size_t at = r.offset();
  switch (kind.value()) {
    case JsonKind::Null:
      return r.ReadLiteral();
    case JsonKind::True:
    case JsonKind::False:
      // Peek has already told true from false; ReadLiteral then consumes the word so the reader
      // stands behind it.
      field = kind.value() == JsonKind::True;
      return r.ReadLiteral();
    default:
      return r.ErrorAt(
          at, "expected boolean for " + Quote(key) + ", got " + describeValue(r, kind.value()));
  }
}

// A null element keeps the entry that the list held at its position before
// this array was read, so the old list is kept aside until the array ends.
Status decodeVoices(JsonReader& r, std::string_view key, std::vector<std::string>& voices) {
  const auto kind = r.Peek();
  if (!kind.ok()) return Error{kind.text()};
  const size_t at = r.offset();
  // Null for the whole list empties it, where the other decoders keep the old value.
  if (kind.value() == JsonKind::Null) {
    voices.clear();
    return r.ReadLiteral();
  }
  if (kind.value() != JsonKind::Array) {
    return r.ErrorAt(at, "expected array of strings for " + Quote(key) + ", got " +
                             describeValue(r, kind.value()));
  }
  const std::vector<std::string> before = std::move(voices);
  // A moved-from vector holds unspecified contents, so it is emptied before entries are appended.
  voices.clear();
  if (Status s = r.BeginArray(); !s.ok()) return s;
  for (bool first = true;; first = false) {
    const auto more = r.NextElement(first);
    if (!more.ok()) return Error{more.text()};
    if (!more.value()) return {};
    const auto element = r.Peek();
    if (!element.ok()) return Error{element.text()};
    // Each round appends one entry or returns, so the size is also the position of the element
    // being read.
    const size_t i = voices.size();
    if (element.value() == JsonKind::String) {
      auto text = r.ReadString();
      if (!text.ok()) return Error{text.text()};
      voices.push_back(std::move(text.value()));
    } else if (element.value() == JsonKind::Null) {
      if (Status s = r.ReadLiteral(); !s.ok()) return s;
      // With {a, b} held before, [null, "x", null] gives {a, x, ""}: the third position had no
      // entry to keep.
      voices.push_back(i < before.size() ? before[i] : std::string());
    } else {
      const size_t elementAt = r.offset();
      return r.ErrorAt(elementAt, "expected string or null for element " + std::to_string(i + 1) +
                                      " of " + Quote(key) + ", got " +
                                      describeValue(r, element.value()));
    }
  }
}

// Unlike the voice list, a list setting has no entries to fall back on: an
// element must be a string, and null as the whole value keeps the list.
Status decodeList(JsonReader& r, std::string_view key, std::vector<std::string>& list) {
  const auto kind = r.Peek();
  if (!kind.ok()) return Error{kind.text()};
  const size_t at = r.offset();
  if (kind.value() == JsonKind::Null) return r.ReadLiteral();
  if (kind.value() != JsonKind::Array) {
    return r.ErrorAt(at, "expected array of strings for " + Quote(key) + ", got " +
                             describeValue(r, kind.value()));
  }
  // Cleared once the value is known to be an array, so the file's entries replace the list and do
  // not add to it. An element that fails later leaves the list partly filled, which is why
  // applyFile decodes into a copy.
  list.clear();
  if (Status s = r.BeginArray(); !s.ok()) return s;
  for (bool first = true;; first = false) {
    const auto more = r.NextElement(first);
    if (!more.ok()) return Error{more.text()};
    if (!more.value()) return {};
    const auto element = r.Peek();
    if (!element.ok()) return Error{element.text()};
    const size_t elementAt = r.offset();
    if (element.value() != JsonKind::String) {
      return r.ErrorAt(elementAt, "expected string for element " + std::to_string(list.size() + 1) +
                                      " of " + Quote(key) + ", got " +
                                      describeValue(r, element.value()));
    }
    auto text = r.ReadString();
    if (!text.ok()) return Error{text.text()};
    list.push_back(std::move(text.value()));
  }
}

// Members are applied in file order, so when a key appears twice the later value overwrites the
// earlier one. Decoding stops at the first failure, with the members before it already written to
// `cfg`.
Status decodeMembers(JsonReader& r, Config& cfg, std::vector<std::string>* unknownKeys) {
  if (Status s = r.BeginObject(); !s.ok()) return s;
  std::string key;
  for (bool first = true;; first = false) {
    const auto more = r.NextMember(first, key);
    if (!more.ok()) return Error{more.text()};
    if (!more.value()) return {};
    const Setting* setting = findSetting(key);
    Status s;
    if (setting == nullptr) {
      // The value must still be consumed, or the next NextMember would start in the middle of it.
      s = r.SkipValue();
      // Each unknown spelling is recorded once however often it occurs, which keeps the log to one
      // warning for it. A caller that does not want the names passes null.
      if (unknownKeys != nullptr &&
          std::find(unknownKeys->begin(), unknownKeys->end(), key) == unknownKeys->end()) {
        unknownKeys->push_back(key);
      }
    } else if (setting->list != nullptr) {
      s = decodeList(r, key, cfg.*(setting->list));
    } else if (setting->integer != nullptr) {
      s = decodeInteger(r, key, cfg.*(setting->integer));
    } else if (setting->text != nullptr) {
      s = decodeString(r, key, cfg.*(setting->text));
    } else if (setting->flag != nullptr) {
      s = decodeBool(r, key, cfg.*(setting->flag));
    } else {
      // The voices row has none of the four pointers set, so it is what remains after the other
      // tests.
      s = decodeVoices(r, key, cfg.Voices);
    }
    // Also covers a SkipValue that failed: a malformed value under an unknown key fails the file
    // as well.
    if (!s.ok()) return s;
  }
}

constexpr std::string_view kUsingDefaults = " \xe2\x80\x94 using defaults";

// Far above any real configuration; a bound on what start-up reads.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Applies the file at `path` to `cfg` when it reads and decodes completely;
// otherwise leaves `cfg` alone. Only a regular file is read (a FIFO would
// stall start-up, a device never end), and only up to kMaxConfigBytes.
void applyFile(const std::string& path, Config& cfg) {
  std::string content;
  std::string failure;
  // The extra byte tells a file of exactly the limit, which is accepted, from a longer one, which
  // is turned into EFBIG below.
  int err = ReadFile(path, content, kMaxConfigBytes + 1, &failure);
  if (err == 0 && content.size() > kMaxConfigBytes) {
    err = EFBIG;
    failure = "read " + path + ": file too large";
  }
  if (err != 0) {
    // A missing file is passed over without a word here and the defaults stand; ConfigFileMissing
    // lets a caller ask about that case.
    if (err != ENOENT) {
      Log("[WARN] Could not read config file " + path + ": " + failure +
          std::string(kUsingDefaults));
    }
    return;
  }
  // DecodeConfig writes field by field, so a mistake near the end of the file would otherwise
  // leave the settings before it applied.
  Config work = cfg;
  std::vector<std::string> unknown;
  if (Status s = DecodeConfig(content, work, &unknown); !s.ok()) {
    Log("[WARN] Could not parse config file " + path + ": " + s.text() +
        std::string(kUsingDefaults));
    return;
  }
  Log("[INFO] Loaded config from " + path);
  cfg = std::move(work);
  // A misspelt key would otherwise leave its setting at the default without
  // a word.
  for (const std::string& key : unknown) {
    // The key comes from the file and may be very long, so it is shortened for the log; the search
    // for a near key still sees all of it.
    std::string line = "[WARN] Unknown config key " + Quote(shortened(key)) + " ignored";
    if (const auto nearest = NearestKey(key))
      line += " \u2014 did you mean " + Quote(*nearest) + "?";
    Log(line);
  }
}

// Only a missing entry is a problem: anything that exists passes, and so does
// a query that fails otherwise (no search permission, a loop of links).
void checkFile(std::vector<std::string>& problems, const std::string& label,
               const std::string& path) {
  struct stat st {};
  if (StatPath(path, st) == ENOENT) problems.push_back(label + ": not found at " + path);
}

void checkDir(std::vector<std::string>& problems, const std::string& label,
              const std::string& path) {
  struct stat st {};
  const int err = StatPath(path, st);
  if (err == ENOENT) {
    // Only here is the mode looked at, and only after a query that succeeded, since `st` says
    // nothing about the path otherwise.
    problems.push_back(label + ": directory not found at " + path);
  } else if (err == 0 && !S_ISDIR(st.st_mode)) {
    problems.push_back(label + ": expected directory, got file at " + path);
  }
}

// Optimal string alignment distance over ASCII-folded bytes, given up once
// it must exceed `limit`.
size_t editDistance(std::string_view a, std::string_view b, size_t limit) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const size_t n = a.size();
  const size_t m = b.size();
  // Each insertion or deletion changes the length by one, so the difference in length is a lower
  // bound and the table need not be built.
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  // Three rows of the table are enough: `prev` is the row above `row`, and `before` the one above
  // that, which the swap of two neighbours needs.
  std::vector<size_t> before(m + 1), prev(m + 1), row(m + 1);
  // From an empty prefix of `a`, the first j bytes of `b` take j insertions.
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    row[0] = i;
    size_t best = row[0];
    for (size_t j = 1; j <= m; ++j) {
      const bool same = fold(a[i - 1]) == fold(b[j - 1]);
      // The three choices are dropping a byte of `a`, inserting one of `b`, or pairing the two,
      // which is free when they are equal.
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
      // Two neighbours in the wrong order cost one step where two replacements would cost two:
      // "lsiten_port" is at distance 1 from "listen_port".
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
      best = std::min(best, row[j]);
    }
    // Later rows cannot fall below this row's minimum. The swap does reach back two rows, but
    // replacing one byte gives the row between a cell that costs no more, so a cheap path would
    // show in this minimum.
    if (best > limit) return limit + 1;
    // After both swaps `before` and `prev` hold the last two rows, and `row` has the oldest one's
    // storage, to be overwritten in the next round.
    before.swap(prev);
    prev.swap(row);
  }
  // The last finished row was swapped into `prev`; with `a` empty it is still the first row, and
  // the result is m. The value may exceed `limit`, so callers should compare it and not expect
  // exactly limit + 1.
  return prev[m];
}

// A chime that would fail every request is a configuration problem, found
// before the daemon reports itself ready.
void checkChime(std::vector<std::string>& problems, const std::string& path) {
  // An empty path means that no chime is configured.
  if (path.empty()) return;
  struct stat st {};
  // Asked separately so that a missing file gets the same wording as the other paths; other
  // failures to read it come back in CheckChime's text.
  if (StatPath(path, st) == ENOENT) {
    problems.push_back("chime wav: not found at " + path);
    return;
  }
  if (Status s = CheckChime(path); !s.ok()) {
    problems.push_back("chime wav: cannot be used at " + path + ": " + s.text());
  }
}

// A value out of range refuses the start rather than failing the file's
// decoding, which would put every other setting back to its default.
void checkSilence(std::vector<std::string>& problems, const std::string& key, int64_t ms) {
  // Both ends are allowed, and 0 asks for no silence.
  if (ms < 0 || ms > kMaxSilenceMs) {
    problems.push_back(key + ": " + std::to_string(ms) + " is outside 0 to " +
                       std::to_string(kMaxSilenceMs));
  }
}

}  // namespace

std::optional<std::string_view> NearestKey(std::string_view key) {
  constexpr size_t kClose = 2;
  std::optional<std::string_view> nearest;
  // Starting one above the limit lets distances up to 2 win: "tail_m" finds "tail_ms" at 1, while
  // "lead_in" is 3 away from "lead_in_ms" and finds nothing.
  size_t best = kClose + 1;
  for (const Setting& s : kSettings) {
    const size_t d = editDistance(key, s.key, kClose);
    // Strictly less, so between keys at the same distance the earlier row of the table is
    // suggested.
    if (d < best) {
      best = d;
      nearest = s.key;
    }
  }
  return nearest;
}

bool ConfigFileMissing(const std::string& path) {
  struct stat st {};
  return StatPath(path, st) == ENOENT;
}

Config Defaults() {
  Config cfg;
  // Relative paths, which Load resolves. Their order matters: a null element in the file's voice
  // list keeps the entry at the same position here.
  cfg.Voices = {
      "piper/voices/en_US-lessac-medium.onnx",
      "piper/voices/en_US-ryan-medium.onnx",
      "piper/voices/en_GB-alan-medium.onnx",
      "piper/voices/en_US-amy-medium.onnx",
  };
  return cfg;
}

// Writes into `cfg` as it reads and does not undo that on failure, so a caller that needs all or
// nothing passes a copy. Null at top level is accepted and changes nothing.
Status DecodeConfig(std::string_view content, Config& cfg, std::vector<std::string>* unknownKeys) {
  JsonReader r(content);
  const auto kind = r.Peek();
  if (!kind.ok()) return Error{kind.text()};
  Status s;
  if (kind.value() == JsonKind::Null) {
    s = r.ReadLiteral();
  } else if (kind.value() == JsonKind::Object) {
    s = decodeMembers(r, cfg, unknownKeys);
  } else {
    const size_t at = r.offset();
    return r.ErrorAt(at, "expected an object at top level, got " + describeValue(r, kind.value()));
  }
  if (!s.ok()) return s;
  return r.Finish();
}

std::string resolvePath(std::string_view extDir, std::string_view path) {
  // An empty path has to stay empty: joined to the directory it would name the directory itself,
  // and an unset chime would count as configured.
  if (path.empty() || path[0] == '/') return std::string(path);
  // With no directory to anchor it, a relative path stays relative to the process's working
  // directory.
  if (extDir.empty()) return CleanPath(path);
  std::string joined(extDir);
  joined.push_back('/');
  joined.append(path);
  return CleanPath(joined);
}

Config Load(const std::string& configPath, const std::string& extDir) {
  Config cfg = Defaults();
  if (!configPath.empty()) applyFile(configPath, cfg);
  // Resolving after the file is applied treats defaults and configured paths alike: with "/ext",
  // "piper/piper" becomes "/ext/piper/piper" whichever of the two it came from.
  cfg.PiperBin = resolvePath(extDir, cfg.PiperBin);
  cfg.PiperLibDir = resolvePath(extDir, cfg.PiperLibDir);
  cfg.EspeakData = resolvePath(extDir, cfg.EspeakData);
  for (std::string& voice : cfg.Voices) voice = resolvePath(extDir, voice);
  cfg.CacheDir = resolvePath(extDir, cfg.CacheDir);
  cfg.ChimeWAV = resolvePath(extDir, cfg.ChimeWAV);
  cfg.LexiconPath = resolvePath(extDir, cfg.LexiconPath);
  cfg.CacheWarm = resolvePath(extDir, cfg.CacheWarm);
  return cfg;
}

std::vector<std::string> Config::Validate() const {
  // Problems are gathered to the end so that one start reports them together; an empty list means
  // the configuration passed. Paths are looked up as they stand, so this is meant for a Config
  // that Load has resolved.
  std::vector<std::string> problems;
  checkFile(problems, "piper binary", PiperBin);
  checkDir(problems, "piper lib dir", PiperLibDir);
  checkDir(problems, "espeak-ng-data", EspeakData);
  for (size_t i = 0; i < Voices.size(); ++i) {
    // A blank entry is skipped but keeps its number: with the second one blank, the third is still
    // reported as "voice 3".
    if (Voices[i].empty()) continue;
    const std::string label = "voice " + std::to_string(i + 1);
    checkFile(problems, label, Voices[i]);
    // The model's description is looked for beside it, under the full name with ".json" added, as
    // in "x.onnx.json".
    checkFile(problems, label + " json", Voices[i] + ".json");
  }
  if (!ListenAddress.empty()) {
    if (Result<BindAddress> a = ParseListenAddress(ListenAddress); !a.ok()) {
      problems.push_back("listen_address " + Quote(ListenAddress) + ": " + a.text());
    }
  }
  for (const std::string& sender : AllowedSenders) {
    // Parsed for the failure text alone; the network is dropped and the setting stays a string.
    // Each bad entry gets its own line.
    if (Result<IpNetwork> n = ParseNetwork(sender); !n.ok()) {
      problems.push_back("allowed_senders " + Quote(sender) + ": " + n.text());
    }
  }
  checkChime(problems, ChimeWAV);
  checkSilence(problems, "lead_in_ms", LeadInMs);
  checkSilence(problems, "tail_ms", TailMs);
  return problems;
}

}  // namespace vellaro
