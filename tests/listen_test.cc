// SPDX-License-Identifier: MIT
// The listening benchmark's ear: if it finds pauses where there are none, or
// matches a new pause to an old one, its figures say nothing. WAVs built from
// tones and silences of known lengths, in 10 ms steps so that each edge falls
// on a window's edge.
#include "listen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace vellaro::bench::listen {
namespace {

constexpr uint32_t kListenRate = 8000;

// A stretch of a test WAV: `seconds` of a 400 Hz tone at `dbfs`, or silence.
struct Stretch {
  double seconds;
  double dbfs;  // -200 or less: digital silence
};

constexpr double kSilence = -200;

void putLe(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 16-bit PCM WAV of `stretches`; in every channel but the first, a loud
// tone throughout, which the ear must ignore.
std::string listenWav(const std::vector<Stretch>& stretches, uint16_t channels = 1,
                      uint32_t claimedExtra = 0) {
  std::string data;
  for (const Stretch& st : stretches) {
    const auto frames = static_cast<size_t>(std::lround(st.seconds * kListenRate));
    const double amp = st.dbfs <= kSilence ? 0 : 32767 * std::pow(10, st.dbfs / 20);
    for (size_t i = 0; i < frames; ++i) {
      const double phase = 2 * std::numbers::pi * 400 * static_cast<double>(i) / kListenRate;
      putLe(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(amp * std::sin(phase)))),
            2);
      for (uint16_t c = 1; c < channels; ++c) putLe(data, static_cast<uint16_t>(20000), 2);
    }
  }
  std::string w = "RIFF";
  putLe(w, static_cast<uint32_t>(36 + data.size()), 4);
  w += "WAVEfmt ";
  putLe(w, 16, 4);
  putLe(w, 1, 2);
  putLe(w, channels, 2);
  putLe(w, kListenRate, 4);
  putLe(w, kListenRate * 2 * channels, 4);
  putLe(w, 2 * channels, 2);
  putLe(w, 16, 2);
  w += "data";
  putLe(w, static_cast<uint32_t>(data.size() + claimedExtra), 4);
  return w + data;
}

TEST(ListenTest, FindsPausesBetweenTheFirstAndTheLastSound) {
  // Leading and trailing silence are no pauses; 100 ms is quiet but no gap;
  // -40 dBFS is sound and -60 dBFS quiet.
  const Heard h = hear(listenWav({{0.30, kSilence},
                                  {0.50, -10},
                                  {0.20, kSilence},
                                  {0.30, -40},
                                  {0.10, kSilence},
                                  {0.40, -10},
                                  {0.25, -60},
                                  {0.20, -10},
                                  {0.50, kSilence}}));
  ASSERT_TRUE(h.ok);
  EXPECT_NEAR(h.duration, 2.75, 1e-9);
  EXPECT_NEAR(h.speechFrom, 0.30, 1e-9);
  EXPECT_NEAR(h.speechTo, 2.25, 1e-9);
  ASSERT_EQ(h.quiet.size(), 3u);
  ASSERT_EQ(h.gaps.size(), 2u);
  EXPECT_NEAR(h.gaps[0].start, 0.80, 1e-9);
  EXPECT_NEAR(h.gaps[0].length, 0.20, 1e-9);
  EXPECT_NEAR(h.gaps[0].speechBefore, 0.50, 1e-9);
  EXPECT_NEAR(h.gaps[1].start, 1.80, 1e-9);
  EXPECT_NEAR(h.gaps[1].length, 0.25, 1e-9);
  EXPECT_NEAR(h.gaps[1].speechBefore, 1.20, 1e-9);
  EXPECT_NEAR(h.gapTotal(), 0.45, 1e-9);
  EXPECT_NEAR(h.quietTotal(), 0.55, 1e-9);
}

TEST(ListenTest, HearsTheFirstChannelAndAFileCutShort) {
  // The second channel's constant tone would hide every pause.
  const Heard stereo = hear(listenWav({{0.3, -10}, {0.2, kSilence}, {0.3, -10}}, 2));
  ASSERT_TRUE(stereo.ok);
  ASSERT_EQ(stereo.gaps.size(), 1u);
  EXPECT_NEAR(stereo.gaps[0].length, 0.2, 1e-9);
  // A header that claims more than the file holds is read to the file's end.
  const Heard cut = hear(listenWav({{0.3, -10}, {0.2, kSilence}, {0.3, -10}}, 1, 4096));
  ASSERT_TRUE(cut.ok);
  EXPECT_NEAR(cut.duration, 0.8, 1e-9);
  EXPECT_EQ(cut.gaps.size(), 1u);
}

TEST(ListenTest, RefusesWhatIsNoSixteenBitWav) {
  std::string eightBit = listenWav({{0.1, -10}});
  eightBit[34] = 8;
  std::string noData = listenWav({{0.1, -10}});
  noData.replace(36, 4, "junk");
  const std::string cases[] = {"", "RIFF", std::string(64, '\0'), eightBit, noData};
  for (const std::string& bytes : cases) EXPECT_FALSE(hear(bytes).ok) << bytes.size();
}

// A sentence cut in two and each half scaled on its own: the step in level
// at the cut, against the whole text's, in dB. Quiet at the cut does not
// count as the level of either side.
TEST(ListenTest, MeasuresTheLevelStepAtACut) {
  const Heard whole = hear(listenWav({{1.0, -10}, {0.1, kSilence}, {1.0, -20}}));
  struct Case {
    const char* what;
    std::vector<Stretch> streamed;
    double at;  // the cut, in seconds of the streamed audio
    double step;
  };
  const Case cases[] = {
      {"the same levels", {{1.0, -10}, {0.1, kSilence}, {1.0, -20}}, 1.05, 0},
      {"the second half raised", {{1.0, -10}, {0.3, kSilence}, {1.0, -14}}, 1.0, 6},
      {"the first half raised", {{1.0, -4}, {0.1, kSilence}, {1.0, -20}}, 1.1, -6},
  };
  for (const Case& c : cases) {
    const Heard streamed = hear(listenWav(c.streamed));
    ASSERT_TRUE(streamed.ok) << c.what;
    EXPECT_NEAR(levelStep(whole, streamed, c.at), c.step, 0.3) << c.what;
  }
}

TEST(ListenTest, MatchesPausesBySoundBeforeThem) {
  // The whole text: sound, a 200 ms pause after 1 s of sound, more sound.
  const Heard whole = hear(listenWav({{1.0, -10}, {0.2, kSilence}, {1.0, -10}}));
  struct Case {
    const char* what;
    std::vector<Stretch> streamed;
    size_t extra;
    int missing;
    double silenceAdded;
  };
  const Case cases[] = {
      {"the same audio", {{1.0, -10}, {0.2, kSilence}, {1.0, -10}}, 0, 0, 0},
      // Later in time after a slow start, and longer: still the same pause.
      {"the pause longer", {{0.5, kSilence}, {1.0, -10}, {0.35, kSilence}, {1.0, -10}}, 0, 0, 0.15},
      {"within the tolerance", {{1.2, -10}, {0.2, kSilence}, {0.8, -10}}, 0, 0, 0},
      {"a pause in mid-phrase",
       {{0.5, -10}, {0.3, kSilence}, {0.5, -10}, {0.2, kSilence}, {1.0, -10}},
       1,
       0,
       0.3},
      {"the pause lost", {{2.0, -10}}, 0, 1, -0.2},
      {"the pause moved", {{1.5, -10}, {0.2, kSilence}, {0.5, -10}}, 1, 1, 0},
  };
  for (const Case& c : cases) {
    const Heard streamed = hear(listenWav(c.streamed));
    ASSERT_TRUE(streamed.ok) << c.what;
    const Comparison got = compare(whole, streamed);
    EXPECT_EQ(got.extra.size(), c.extra) << c.what;
    EXPECT_EQ(got.missing, c.missing) << c.what;
    EXPECT_NEAR(got.silenceAdded, c.silenceAdded, 1e-9) << c.what;
    EXPECT_NEAR(got.ratio, streamed.span() / whole.span(), 1e-12) << c.what;
  }
  // A lost pause reports the quiet the streamed audio has in its place.
  const Heard shortened = hear(listenWav({{1.0, -10}, {0.1, kSilence}, {1.0, -10}}));
  const Comparison got = compare(whole, shortened);
  ASSERT_EQ(got.missingAs.size(), 1u);
  EXPECT_NEAR(got.missingAs[0].first, 0.2, 1e-9);
  EXPECT_NEAR(got.missingAs[0].second, 0.1, 1e-9);
  EXPECT_NEAR(got.quietAdded, -0.1, 1e-9);
}

}  // namespace
}  // namespace vellaro::bench::listen
