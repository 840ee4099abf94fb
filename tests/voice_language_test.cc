// SPDX-License-Identifier: MIT
#include "voice_language.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace vellaro {
namespace {

// Checks how the espeak language of a voice is read from the JSON beside its model. The table
// hands JSON text straight to VoiceLanguageOf, while the second test goes through VoiceLanguage,
// which looks for the model's path with ".json" added and bounds the size it accepts. Where no
// language can be had, these cases expect an empty string.
struct LanguageCase {
  const char* name;
  std::string json;
  const char* want;
};

// The companion file is the voice's: anything but a well-formed "espeak" →
// "voice" string gives no language, and the splitter keeps every table.
TEST(VoiceLanguageTest, TheCompanionsEspeakVoiceOrNone) {
  // A "voice" counts only inside "espeak"; at the top level or under "audio" it is passed over.
  // The two rows with a fault at the end name a good voice first, so the rest of the document has
  // to be checked before that voice may be returned.
  const LanguageCase cases[] = {
      {"piper's layout", R"({"audio": {"sample_rate": 22050}, "espeak": {"voice": "fr-fr"},
          "phoneme_id_map": {"a": [14], "b": [15]}, "num_speakers": 1})",
       "fr-fr"},
      {"espeak first, other members after", R"({"espeak": {"voice": "de"}, "x": [1, {"y": null}]})",
       "de"},
      {"no espeak", R"({"audio": {"sample_rate": 22050}})", ""},
      {"espeak not an object", R"({"espeak": "en-us"})", ""},
      {"voice not a string", R"({"espeak": {"voice": 1}})", ""},
      {"no voice", R"({"espeak": {"language": "en"}})", ""},
      {"voice elsewhere", R"({"voice": "en-us", "audio": {"voice": "en-gb"}})", ""},
      {"a longer tag than any language",
       R"({"espeak": {"voice": ")" + std::string(kLongestLanguage + 1, 'a') + R"("}})", ""},
      {"malformed after the member", R"({"espeak": {"voice": "en-us"}, })", ""},
      {"trailing text", R"({"espeak": {"voice": "en-us"}} x)", ""},
      {"not an object", R"(["espeak", {"voice": "en-us"}])", ""},
      {"empty", "", ""},
  };
  for (const LanguageCase& c : cases) {
    EXPECT_EQ(VoiceLanguageOf(c.json), c.want) << c.name;
  }
}

TEST(VoiceLanguageTest, ReadsTheModelsCompanionWithinItsBound) {
  testing::TempDir dir;
  const std::string model = dir.Write("v.onnx", "model");
  EXPECT_EQ(VoiceLanguage(model), "") << "no companion";
  dir.Write("v.onnx.json", R"({"espeak": {"voice": "en-gb"}})");
  EXPECT_EQ(VoiceLanguage(model), "en-gb");
  // Padded with white space past the bound: too large to be read whole.
  const std::string json = R"({"espeak": {"voice": "en-gb"}})";
  // The padding brings the file to exactly kMostVoiceConfig bytes, and white space after the
  // object leaves the JSON well-formed.
  dir.Write("v.onnx.json", json + std::string(kMostVoiceConfig - json.size(), ' '));
  EXPECT_EQ(VoiceLanguage(model), "en-gb") << "just within the bound";
  dir.Write("v.onnx.json", json + std::string(kMostVoiceConfig - json.size() + 1, ' '));
  EXPECT_EQ(VoiceLanguage(model), "") << "one byte past it";
}

}  // namespace
}  // namespace vellaro
