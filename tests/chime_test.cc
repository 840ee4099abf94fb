// SPDX-License-Identifier: MIT
#include "chime.h"

#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "demo_chime.h"
#include "testutil.h"

namespace vellaro {
namespace {

// Builds WAV files in memory from sine tones, runs them through the chime code and checks the
// resulting bytes, lengths, pitches and error texts. The tone helpers write samples behind a
// header from WavHeader, and the analysis helpers go the other way, turning converted 16-bit
// samples into numbers and measuring how much of their energy sits at one frequency. Pitch is
// therefore judged by energy share, while copies, silence and failures are compared exactly. Later
// tests move from plain conversion to loading from disk, reuse across calls and the opening put
// before speech.
WavFormat formatOf(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  WavFormat f;
  f.formatTag = tag;
  f.channels = channels;
  f.sampleRate = rate;
  f.bitsPerSample = bits;
  return f;
}

// Many literal sizes below rest on this format: one frame is two bytes, so a second is 44100
// bytes. Changing it means working those numbers out again.
const WavFormat kVoice = formatOf(WavFormat::kPcm, 1, 22050, 16);

// Appends one sample, with v expected in -1 to 1. A float sample takes four bytes whatever
// f.bitsPerSample says, so the float_64 case has a header that claims 64 bits over 4-byte samples;
// that case only expects a refusal of the format.
void putSample(std::string& out, float v, const WavFormat& f) {
  if (f.formatTag == WavFormat::kFloat) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
    return;
  }
  // The factor is the largest positive value of the width, 32767 for 16 bits, so v = 1 still fits:
  // 0.5 gives 16383.5, which rounds to 16384.
  const double scaled = v * (std::ldexp(1.0, f.bitsPerSample - 1) - 1);
  if (f.bitsPerSample == 8) {
    // 8-bit WAV samples are unsigned with their zero at 128: 0.5 scales to 63.5, rounds to 64 and
    // is stored as 192.
    out.push_back(static_cast<char>(static_cast<int>(std::lround(scaled)) + 128));
    return;
  }
  const auto i = static_cast<uint32_t>(static_cast<int32_t>(std::lround(scaled)));
  // Low byte first, as WAV wants it. For 24 bits the loop stops after three bytes, which drops
  // only the sign extension of the 32-bit value.
  for (int b = 0; b < f.bitsPerSample / 8; ++b) out.push_back(static_cast<char>(i >> (8 * b)));
}

// A WAV file in `f` holding a sine of `hz` at half scale for `seconds`, the
// same on every channel.
std::string toneWav(const WavFormat& f, double hz, double seconds) {
  std::string data;
  // Rounded rather than cut, halves going up: 0.25 seconds at 22050 Hz is 5512.5 frames and
  // becomes 5513.
  const auto frames = static_cast<size_t>(std::lround(seconds * f.sampleRate));
  for (size_t i = 0; i < frames; ++i) {
    // The product is already a double when it is divided by the rate, so no integer division
    // flattens the phase.
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / f.sampleRate));
    for (int c = 0; c < f.channels; ++c) putSample(data, v, f);
  }
  Result<std::string> header = WavHeader(f, data.size());
  EXPECT_TRUE(header.ok());
  return header.value() + data;
}

// Channel `channel` of 16-bit samples.
std::vector<double> channelOf(const Pcm& pcm, uint16_t channel) {
  std::vector<double> out;
  const size_t step = 2u * pcm.format.channels;
  // The bound needs both bytes of a sample to be present, so a lone byte at the end is left out.
  for (size_t at = 2u * channel; at + 1 < pcm.samples.size(); at += step) {
    const auto lo = static_cast<unsigned char>(pcm.samples[at]);
    const auto hi = static_cast<unsigned char>(pcm.samples[at + 1]);
    // The cast to int16_t brings the sign back: bytes 00 80 join to 32768, become -32768 and yield
    // -1.0.
    out.push_back(static_cast<int16_t>(lo | hi << 8) / 32768.0);
  }
  return out;
}

// The share of the signal's energy at `hz` (Goertzel): near 1 for a pure
// tone of that frequency, near 0 for a tone elsewhere.
double shareAt(const std::vector<double>& x, double rate, double hz) {
  const double w = 2 * M_PI * hz / rate;
  double s1 = 0, s2 = 0, energy = 0;
  for (const double v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += v * v;
  }
  // For a sine of amplitude A over N samples this is about (A*N/2)^2 and the energy about A^2*N/2,
  // so dividing by energy * N / 2 gives 1 whatever the loudness or length.
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // Silence and an empty vector have no energy and yield 0 instead of dividing zero by zero.
  return energy == 0 ? 0 : power / (energy * x.size() / 2);
}

struct ConvertCase {
  const char* name;
  WavFormat from;
  WavFormat to;
};

// googletest prints a parameter through this operator; without it a failing case would show up as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const ConvertCase& c) {
  return os << c.name;
}

class ChimeConvert : public ::testing::TestWithParam<ConvertCase> {};

// A second of 440 Hz stays a second of 440 Hz, on every channel.
TEST_P(ChimeConvert, KeepsLengthAndPitch) {
  const ConvertCase& c = GetParam();
  Result<Pcm> pcm = ConvertWav(toneWav(c.from, 440, 1.0), c.to);
  ASSERT_TRUE(pcm.ok()) << pcm.text();
  EXPECT_EQ(pcm.value().format, c.to);
  const size_t frames = pcm.value().samples.size() / c.to.FrameBytes();
  EXPECT_EQ(pcm.value().samples.size() % c.to.FrameBytes(), 0u);
  // The input lasts one second, so the frame count must equal the target rate exactly, with no
  // frame lost or added by resampling.
  EXPECT_EQ(frames, c.to.sampleRate);
  for (uint16_t ch = 0; ch < c.to.channels; ++ch) {
    const std::vector<double> x = channelOf(pcm.value(), ch);
    // One second holds whole cycles of 440, 880 and 300 Hz, so a clean tone leaks almost nothing
    // into the other two. Samples read at twice their proper speed would move the energy to 880.
    EXPECT_GT(shareAt(x, c.to.sampleRate, 440), 0.9) << "channel " << ch;
    EXPECT_LT(shareAt(x, c.to.sampleRate, 880), 0.01) << "channel " << ch;
    EXPECT_LT(shareAt(x, c.to.sampleRate, 300), 0.01) << "channel " << ch;
  }
}

// Most rows vary the source and convert to kVoice; the last two start from kVoice and spread one
// channel over two. Each name also becomes the test's name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ChimeConvert,
    ::testing::Values(ConvertCase{"up_16000_to_22050", formatOf(1, 1, 16000, 16), kVoice},
                      ConvertCase{"stereo_44100_to_mono_22050", formatOf(1, 2, 44100, 16), kVoice},
                      ConvertCase{"float_stereo_48000", formatOf(3, 2, 48000, 32), kVoice},
                      ConvertCase{"u8_8000", formatOf(1, 1, 8000, 8), kVoice},
                      ConvertCase{"s24_96000", formatOf(1, 1, 96000, 24), kVoice},
                      ConvertCase{"s32_six_channels", formatOf(1, 6, 22050, 32), kVoice},
                      ConvertCase{"mono_to_stereo_same_rate", kVoice, formatOf(1, 2, 22050, 16)},
                      ConvertCase{"mono_to_stereo_16000", kVoice, formatOf(1, 2, 16000, 16)}),
    [](const ::testing::TestParamInfo<ConvertCase>& info) { return std::string(info.param.name); });

TEST(ChimeConvert, SameFormatIsCopiedExactly) {
  const std::string wav = toneWav(kVoice, 440, 0.1);
  Result<Pcm> pcm = ConvertWav(wav, kVoice);
  ASSERT_TRUE(pcm.ok()) << pcm.text();
  // The header takes 44 bytes here, so the rest of the file is the sample data, compared byte for
  // byte.
  EXPECT_EQ(pcm.value().samples, wav.substr(44));
}

TEST(ChimeConvert, RefusesWhatItCannotUse) {
  const std::string good = toneWav(kVoice, 440, 0.1);
  std::string badRiff = good;
  badRiff[0] = 'X';
  struct Case {
    const char* name;
    std::string wav;
    WavFormat to;
    std::string want;
  };
  // The sizes in truncated follow from 2205 frames: 4410 bytes of data and 44 of header make 4454,
  // the RIFF size is 8 less at 4446, and cutting 3 bytes leaves 4451. In 12_bit, offset 34 is the
  // low byte of the header's bits per sample. The last row has a good source and fails on the
  // target format alone.
  const Case cases[] = {
      {"empty", "", kVoice, "wav: file of 0 bytes is too short for a header"},
      {"not_riff", badRiff, kVoice, "wav: not a RIFF file"},
      {"truncated", good.substr(0, good.size() - 3), kVoice,
       "wav: RIFF size 4446 does not match the file size 4451"},
      {"12_bit", toneWav(formatOf(1, 1, 22050, 16), 440, 0.01).replace(34, 1, "\x0c"), kVoice,
       "wav: unsupported sample format: tag 1, 12 bits"},
      {"float_64", toneWav(formatOf(3, 1, 8000, 64), 440, 0.01), kVoice,
       "wav: unsupported sample format: tag 3, 64 bits"},
      {"nine_channels", toneWav(formatOf(1, 9, 8000, 16), 440, 0.01), kVoice,
       "chime: 9 channels, more than 8"},
      {"too_long", toneWav(formatOf(1, 1, 1000, 8), 440, 31), kVoice,
       "chime: longer than 30 seconds"},
      {"rate_too_low", toneWav(formatOf(1, 1, 500, 8), 100, 0.1), kVoice,
       "chime: sample rate 500 Hz outside 1000 to 384000"},
      {"voice_not_16_bit", good, formatOf(1, 1, 22050, 8),
       "chime: the voice's format is not 16-bit PCM"},
  };
  for (const Case& c : cases) {
    Result<Pcm> pcm = ConvertWav(c.wav, c.to);
    ASSERT_FALSE(pcm.ok()) << c.name;
    EXPECT_EQ(pcm.text(), c.want) << c.name;
  }
}

TEST(ChimeLoad, FilesThatCannotBeRead) {
  testing::TempDir dir;
  dir.Mkdir("adir");
  const std::string fake = dir.Write("fake.wav", "not a wav at all");
  EXPECT_EQ(LoadChime(dir / "missing.wav", kVoice).text(),
            "open " + (dir / "missing.wav") + ": no such file or directory");
  // A directory can be opened for reading and fails only at the first read, hence "read" here and
  // "open" for the missing file.
  EXPECT_EQ(LoadChime(dir / "adir", kVoice).text(), "read " + (dir / "adir") + ": is a directory");
  EXPECT_EQ(LoadChime(fake, kVoice).text(), "wav: not a RIFF file");
  EXPECT_EQ(CheckChime(fake).text(), "wav: not a RIFF file");
  const std::string fine = dir.Write("fine.wav", toneWav(formatOf(1, 2, 44100, 16), 440, 0.2));
  EXPECT_TRUE(CheckChime(fine).ok());
}

TEST(ChimeFile, ConvertedOnceAndAgainWhenTheFileOrFormatChanges) {
  testing::TempDir dir;
  const std::string path = dir.Write("chime.wav", toneWav(formatOf(1, 1, 44100, 16), 440, 0.5));
  ChimeFile chime(path);
  ASSERT_TRUE(chime.on());
  Result<const Pcm*> first = chime.For(kVoice);
  ASSERT_TRUE(first.ok()) << first.text();
  // 11025 frames of two bytes.
  EXPECT_EQ(first.value()->samples.size(), 22050u);  // half a second, two bytes a frame
  // Unchanged: the same conversion, not a new one.
  Result<const Pcm*> again = chime.For(kVoice);
  ASSERT_TRUE(again.ok());
  // Compares pointers, not contents: an equal but fresh conversion at another address would fail.
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(again.value()->samples.size(), 22050u);

  // Another voice format: converted for it.
  Result<const Pcm*> stereo = chime.For(formatOf(1, 2, 16000, 16));
  ASSERT_TRUE(stereo.ok()) << stereo.text();
  // 8000 frames of four bytes, two channels of 16 bits.
  EXPECT_EQ(stereo.value()->samples.size(), 32000u);

  // The file replaced by a broken one: the failure, until it is fixed.
  dir.Write("chime.new", "broken");
  // The new content is written under another name and renamed over the path, so the path goes from
  // one complete file to the other.
  ASSERT_EQ(::rename((dir / "chime.new").c_str(), path.c_str()), 0);
  EXPECT_EQ(chime.For(kVoice).text(), "wav: file of 6 bytes is too short for a header");
  // Asked again with the file untouched, it must repeat the failure and not fall back to the
  // earlier good conversion.
  EXPECT_EQ(chime.For(kVoice).text(), "wav: file of 6 bytes is too short for a header");
  dir.Write("chime.new", toneWav(formatOf(1, 1, 22050, 16), 440, 0.25));
  ASSERT_EQ(::rename((dir / "chime.new").c_str(), path.c_str()), 0);
  Result<const Pcm*> fixed = chime.For(kVoice);
  ASSERT_TRUE(fixed.ok()) << fixed.text();
  EXPECT_EQ(fixed.value()->samples.size(), 11026u);  // 5512.5 frames, rounded to 5513
}

TEST(ChimeSilence, WholeFramesOfTheFormatsZero) {
  EXPECT_EQ(Silence(kVoice, 0), "");
  EXPECT_EQ(Silence(kVoice, -5), "");
  EXPECT_EQ(Silence(kVoice, 1000), std::string(44100, '\0'));
  // 250 ms at 16000 Hz is 4000 frames of four bytes.
  EXPECT_EQ(Silence(formatOf(1, 2, 16000, 16), 250), std::string(16000, '\0'));
  EXPECT_EQ(Silence(kVoice, 1).size(), 44u);  // 22.05 frames: 22 whole ones
  // Unsigned 8-bit samples rest at 0x80; zero bytes would be the lowest level, not silence.
  EXPECT_EQ(Silence(formatOf(1, 1, 8000, 8), 10), std::string(80, '\x80'));
  EXPECT_EQ(Silence(kVoice, 2000).size(), 88200u);
}

TEST(ChimeOpening, LeadInThenChime) {
  testing::TempDir dir;
  // Already in the voice's format, so the chime passes through unchanged and the opening can be
  // compared with the file's own bytes after the header.
  const std::string wav = toneWav(kVoice, 440, 0.1);
  const std::string path = dir.Write("chime.wav", wav);
  ChimeFile chime(path);
  ChimeFile none("");
  ChimeFile broken(dir / "missing.wav");

  EXPECT_EQ(SpeechOpening(kVoice, 0, nullptr).pcm, "");
  EXPECT_EQ(SpeechOpening(kVoice, 0, &none).pcm, "");
  EXPECT_EQ(SpeechOpening(kVoice, 100, &none).pcm, Silence(kVoice, 100));
  const Opening o = SpeechOpening(kVoice, 100, &chime);
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.pcm, Silence(kVoice, 100) + wav.substr(44));
  // A chime that cannot be had leaves the lead-in, and says why.
  const Opening b = SpeechOpening(kVoice, 100, &broken);
  EXPECT_EQ(b.pcm, Silence(kVoice, 100));
  EXPECT_EQ(b.problem, "open " + (dir / "missing.wav") + ": no such file or directory");
}

// The demo's chime: a file the daemon takes, converted to the demo voices'
// format with its two tones where they were, one after the other. The tones
// decay, which spreads their energy, so the share at each is well below 1
// but far above the share at the other.
TEST(DemoChime, TwoTonesTheDaemonTakes) {
  Result<Pcm> pcm = ConvertWav(DemoChimeWav(), kVoice);
  ASSERT_TRUE(pcm.ok()) << pcm.text();
  const std::vector<double> x = channelOf(pcm.value(), 0);
  const auto split = static_cast<size_t>(kDemoTones[0].seconds * kVoice.sampleRate);
  // Keeps the second part from being empty and the iterators below within the vector.
  ASSERT_GT(x.size(), split);
  const std::vector<double> first(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(split));
  const std::vector<double> second(x.begin() + static_cast<std::ptrdiff_t>(split), x.end());
  EXPECT_GT(shareAt(first, kVoice.sampleRate, kDemoTones[0].hz), 0.25);
  EXPECT_LT(shareAt(first, kVoice.sampleRate, kDemoTones[1].hz), 0.05);
  EXPECT_GT(shareAt(second, kVoice.sampleRate, kDemoTones[1].hz), 0.25);
  EXPECT_LT(shareAt(second, kVoice.sampleRate, kDemoTones[0].hz), 0.05);
}

}  // namespace
}  // namespace vellaro
