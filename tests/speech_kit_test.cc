// SPDX-License-Identifier: MIT
// The voice's format as its companion file declares it, which the kit needs
// before the engine has made any audio.
#include "speech_kit.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace vellaro::testing {
namespace {

// Each case writes a model and a JSON companion beside it to a temporary directory, then checks
// the format or the error VoiceFormat gives for the model's path. A separate test writes neither
// file, which tells a failed open from refused content.
struct CompanionCase {
  const char* name;
  const char* json;
  uint32_t rate;  // 0: refused
};

class VoiceFormatTest : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(VoiceFormatTest, ReadsTheRateOrRefuses) {
  TempDir dir;
  const std::string model = dir.Write("v.onnx", "model");
  dir.Write("v.onnx.json", GetParam().json);
  const Result<WavFormat> f = VoiceFormat(model);
  if (GetParam().rate == 0) {
    ASSERT_FALSE(f.ok());
    // A match at position 0 pins the prefix and the companion's path but leaves the reason after
    // the colon free.
    EXPECT_EQ(f.text().rfind("voice config " + model + ".json: ", 0), 0u) << f.text();
    return;
  }
  ASSERT_TRUE(f.ok()) << f.text();
  EXPECT_EQ(f.value().sampleRate, GetParam().rate);
  // No accepted case's JSON states channels or sample width, so these values must hold without it.
  EXPECT_EQ(f.value().channels, 1);
  EXPECT_EQ(f.value().bitsPerSample, 16);
  EXPECT_EQ(f.value().formatTag, WavFormat::kPcm);
}

// RateOutsideAudio has a usable number in the wrong object, so finding the key anywhere is not
// enough. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Companions, VoiceFormatTest,
    ::testing::Values(
        CompanionCase{"Medium", R"({"audio": {"sample_rate": 22050}, "num_speakers": 1})", 22050},
        CompanionCase{
            "LowAfterOthers",
            R"({"espeak": {"voice": "en-us"}, "audio": {"quality": "low", "sample_rate": 16000}})",
            16000},
        CompanionCase{"NoAudio", R"({"espeak": {"voice": "en-us"}})", 0},
        CompanionCase{"RateOutsideAudio", R"({"sample_rate": 22050, "audio": {}})", 0},
        CompanionCase{"RateAsText", R"({"audio": {"sample_rate": "22050"}})", 0},
        CompanionCase{"RateWithFraction", R"({"audio": {"sample_rate": 22050.5}})", 0},
        CompanionCase{"RateTooLow", R"({"audio": {"sample_rate": 999}})", 0},
        CompanionCase{"NotJson", "sample_rate=22050", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceFormatTest, AMissingCompanionIsAReadFailure) {
  TempDir dir;
  const Result<WavFormat> f = VoiceFormat(dir / "none.onnx");
  ASSERT_FALSE(f.ok());
  // The whole text is compared, so this error carries no "voice config" prefix.
  EXPECT_EQ(f.text(), "open " + (dir / "none.onnx.json") + ": no such file or directory");
}

}  // namespace
}  // namespace vellaro::testing
