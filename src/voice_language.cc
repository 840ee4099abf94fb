// SPDX-License-Identifier: MIT
#include "voice_language.h"

#include "fileio.h"
#include "json.h"

namespace vellaro {
namespace {

// The "voice" member of the object the reader stands before; empty when it
// has none, or when the object is malformed.
std::string voiceOf(JsonReader& r) {
  std::string found;
  if (!r.BeginObject().ok()) return {};
  std::string key;
  for (bool first = true;; first = false) {
    Result<bool> more = r.NextMember(first, key);
    if (!more.ok()) return {};
    if (!more.value()) return found;
    Result<JsonKind> kind = r.Peek();
    if (!kind.ok()) return {};
    if (key == "voice" && kind.value() == JsonKind::String) {
      Result<std::string> v = r.ReadString();
      if (!v.ok()) return {};
      found = std::move(v.value());
    } else if (!r.SkipValue().ok()) {
      return {};
    }
  }
}

}  // namespace

std::string VoiceLanguageOf(std::string_view json) {
  JsonReader r(json);
  if (!r.BeginObject().ok()) return {};
  std::string language;
  std::string key;
  for (bool first = true;; first = false) {
    Result<bool> more = r.NextMember(first, key);
    if (!more.ok()) return {};
    if (!more.value()) break;
    Result<JsonKind> kind = r.Peek();
    if (!kind.ok()) return {};
    if (key == "espeak" && kind.value() == JsonKind::Object) {
      language = voiceOf(r);
      if (language.empty()) return {};
    } else if (!r.SkipValue().ok()) {
      return {};
    }
  }
  if (!r.Finish().ok() || language.size() > kLongestLanguage) return {};
  return language;
}

std::string VoiceLanguage(const std::string& modelPath) {
  std::string json;
  // One byte past the bound tells a file that is too large from one that
  // just fits.
  if (ReadFile(modelPath + ".json", json, kMostVoiceConfig + 1) != 0 ||
      json.size() > kMostVoiceConfig) {
    return {};
  }
  return VoiceLanguageOf(json);
}

}  // namespace vellaro
