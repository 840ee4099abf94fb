// SPDX-License-Identifier: MIT
// The language a voice speaks, as its companion file names it: the
// espeak-ng voice ("en-us", "fr-fr", "de") under "espeak" → "voice" in the
// model's path with ".json" added, the file the engine itself reads for its
// phonemiser. The text is cut into pieces by that language's rules
// (SplitSentences in sentences.h).
//
// The file is the voice's and is trusted for nothing: at most
// kMostVoiceConfig bytes are read, and a file that is missing, too large,
// not strict JSON (json.h), or has no such member or one that is not a
// short string, gives no language. No language is safe: the splitter then
// keeps the titles of every language it knows.
//
// Pure but for the read; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellaro {

// Piper's companion files are a few kilobytes; a voice with hundreds of
// speakers lists each by name, still well within this.
inline constexpr size_t kMostVoiceConfig = 1 << 20;
// An espeak-ng voice name is a language tag: "en-us", "cmn-latn-pinyin".
inline constexpr size_t kLongestLanguage = 32;

// The espeak-ng language of the companion text `json`; empty when it names
// none (see above).
std::string VoiceLanguageOf(std::string_view json);

// VoiceLanguageOf the companion file of the model at `modelPath`.
std::string VoiceLanguage(const std::string& modelPath);

}  // namespace vellaro
