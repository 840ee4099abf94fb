// SPDX-License-Identifier: MIT
#include "clause_silence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vellaro {
namespace {

// 16-bit little-endian samples as bytes.
std::string pcm16(const std::vector<int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// `sound` samples of speech followed by `zeros` zero samples.
std::string speechThenZeros(size_t sound, size_t zeros) {
  std::vector<int16_t> s(sound, 1200);
  if (sound > 0) s.back() = -1;  // a quiet sample is speech too
  s.resize(sound + zeros, 0);
  return pcm16(s);
}

WavFormat mono16(uint32_t rate = 22050) {
  return WavFormat{WavFormat::kPcm, 1, rate, 16};
}

struct SilenceCase {
  const char* name;
  std::string tail;
  WavFormat format;
  bool endsClause;
  double silence;
  uint64_t want;  // bytes
};

TEST(ClauseSilenceTest, TakesTheEnginesSilenceOffClausesOnly) {
  const SilenceCase cases[] = {
      // piper's 0.2 s at 22050 Hz is 4410 samples; its own pause before it
      // stays.
      {"clause: the silence and no more", speechThenZeros(100, 6000), mono16(), true, 0.2,
       4410 * 2},
      {"clause: exactly the silence", speechThenZeros(100, 4410), mono16(), true, 0.2, 4410 * 2},
      {"clause: fewer zeros than the silence", speechThenZeros(100, 300), mono16(), true, 0.2,
       300 * 2},
      {"clause: no zeros at the end", speechThenZeros(100, 0), mono16(), true, 0.2, 0},
      {"sentence: the silence stays", speechThenZeros(100, 6000), mono16(), false, 0.2, 0},
      {"no silence configured", speechThenZeros(100, 6000), mono16(), true, 0, 0},
      {"negative silence", speechThenZeros(100, 6000), mono16(), true, -0.2, 0},
      {"not a number", speechThenZeros(100, 6000), mono16(), true,
       std::numeric_limits<double>::quiet_NaN(), 0},
      {"infinite", speechThenZeros(100, 6000), mono16(), true,
       std::numeric_limits<double>::infinity(), 0},
      {"at 16000 Hz", speechThenZeros(10, 5000), mono16(16000), true, 0.2, 3200 * 2},
      {"other length", speechThenZeros(10, 30000), mono16(), true, 0.75, 16538 * 2},
      // A tail shorter than the silence bounds what is taken: all of it
      // when it is all zeros.
      {"tail of zeros only", speechThenZeros(0, 1000), mono16(), true, 0.2, 1000 * 2},
      {"empty tail", "", mono16(), true, 0.2, 0},
      // Whole frames only; a partial frame at the tail's front is passed over.
      {"partial frame in front", std::string(1, '\x05') + speechThenZeros(0, 10), mono16(), true,
       0.2, 10 * 2},
      {"stereo: a frame with one channel sounding ends the run", pcm16({0, 0, 0, 7, 0, 0, 0, 0}),
       WavFormat{WavFormat::kPcm, 2, 22050, 16}, true, 0.2, 2 * 4},
      {"8-bit: zero is 0x80", std::string("\x10\x80\x80\x80", 4),
       WavFormat{WavFormat::kPcm, 1, 22050, 8}, true, 0.2, 3},
      {"8-bit: a zero byte is sound", std::string("\x80\x00", 2),
       WavFormat{WavFormat::kPcm, 1, 22050, 8}, true, 0.2, 0},
      {"float: zero bytes", std::string("\x00\x00\x80\x3f", 4) + std::string(8, '\0'),
       WavFormat{WavFormat::kFloat, 1, 22050, 32}, true, 0.2, 8},
  };
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClauseSilenceBytes(c.tail, c.format, c.endsClause, c.silence), c.want);
  }
}

TEST(ClauseSilenceTest, CountsTheSilenceInFramesOfTheRate) {
  EXPECT_EQ(SilenceFrames(kPiperSentenceSilence, mono16()), 4410u);
  EXPECT_EQ(SilenceFrames(kPiperSentenceSilence, mono16(16000)), 3200u);
  EXPECT_EQ(SilenceFrames(0.0001, mono16()), 2u);
  EXPECT_EQ(SilenceFrames(0, mono16()), 0u);
  EXPECT_EQ(SilenceFrames(1e300, mono16()), 0u);
}

}  // namespace
}  // namespace vellaro
