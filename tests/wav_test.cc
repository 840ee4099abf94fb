// SPDX-License-Identifier: MIT
#include "wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech_testing.h"

namespace vellaro {
namespace {

using namespace std::string_literals;
using testing::TempDir;

// Builds WAV files byte by byte and checks the parser, the header writer and the aplay format
// names. The helpers nest: little-endian numbers go into chunk bodies, chunks go into a RIFF file
// whose size is right, and most broken files are then a good one with a field changed or a part
// cut, added or misplaced. Writer and parser are also played against each other, first in memory
// and then on a file descriptor.
std::string le16(uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}
std::string chunk(const std::string& id, const std::string& body) {
  // The size field holds the length without padding, while an odd body is followed by a zero byte:
  // "abc" is written with size 3 but takes 8 + 4 = 12 bytes.
  return id + le32(static_cast<uint32_t>(body.size())) + body + std::string(body.size() % 2, '\0');
}
std::string fmtBody(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits) {
  // Bits are rounded up to whole bytes per sample, so 24-bit stereo gives 2 * 3 = 6 bytes a frame.
  const uint16_t align = static_cast<uint16_t>(ch * ((bits + 7) / 8));
  return le16(tag) + le16(ch) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
// A RIFF/WAVE file of the given chunks, its RIFF size right.
std::string riff(const std::string& chunks) {
  // The 4 added bytes are the word WAVE; the first 8 bytes of the file are not counted. With 100
  // bytes of data the size is 4 + 24 + 108 = 136 in a file of 144 bytes.
  return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}
const std::string kFmt16 = chunk("fmt ", fmtBody(1, 1, 22050, 16));

std::string extensibleFmt(uint16_t subTag, uint16_t ch, uint32_t rate, uint16_t bits) {
  // The length is given because the bytes hold NULs. With the 2 bytes of the tag in front they
  // make the 16 of a GUID.
  std::string guid = le16(subTag) + std::string("\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 14);
  // The 22 counts the bytes after it, 2 + 4 + 16, which brings the whole body to 40.
  return chunk("fmt ", fmtBody(0xFFFE, ch, rate, bits) + le16(22) + le16(bits) + le32(3) + guid);
}

TEST(WavTest, ParsesTheLayoutOfValidFiles) {
  struct Case {
    const char* name;
    std::string file;
    WavFormat want;
    // The offset is where the samples start: the RIFF head of 12, the fmt chunk of 8 + 16 and the
    // data chunk's own head of 8 make 44. A longer fmt body or a chunk in between moves it on.
    uint64_t offset, size;
  };
  const std::string oddList = chunk("LIST", "abc");  // padded to 4
  const Case cases[] = {
      {"canonical",
       riff(kFmt16 + chunk("data", std::string(100, 'x'))),
       {1, 1, 22050, 16},
       44,
       100},
      {"empty data", riff(kFmt16 + chunk("data", "")), {1, 1, 22050, 16}, 44, 0},
      {"odd chunk before data",
       riff(kFmt16 + oddList + chunk("data", std::string(8, 'x'))),
       {1, 1, 22050, 16},
       44 + 12,
       8},
      {"chunk after data",
       riff(kFmt16 + chunk("data", "xxxx") + chunk("LIST", "tail")),
       {1, 1, 22050, 16},
       44,
       4},
      {"fmt of 18 bytes",
       riff(chunk("fmt ", fmtBody(1, 2, 8000, 8) + le16(0)) + chunk("data", "xxxx")),
       {1, 2, 8000, 8},
       46,
       4},
      {"extensible 24-bit stereo",
       riff(extensibleFmt(1, 2, 48000, 24) + chunk("data", std::string(12, 'x'))),
       {1, 2, 48000, 24},
       12 + 8 + 40 + 8,
       12},
      {"float",
       riff(chunk("fmt ", fmtBody(3, 1, 16000, 32)) + chunk("data", "12345678")),
       {3, 1, 16000, 32},
       44,
       8},
  };
  for (const Case& c : cases) {
    Result<WavLayout> r = ParseWav(c.file, c.file.size());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.text();
    // For the extensible file this expects tag 1, taken from the sub-format, and not the 0xFFFE
    // that the fmt chunk starts with.
    EXPECT_EQ(r.value().format, c.want) << c.name;
    EXPECT_EQ(r.value().dataOffset, c.offset) << c.name;
    EXPECT_EQ(r.value().dataSize, c.size) << c.name;
  }
}

TEST(WavTest, RefusesBrokenFilesWithOneLine) {
  const std::string good = riff(kFmt16 + chunk("data", std::string(100, 'x')));
  std::string bigData = good;
  bigData.replace(40, 4, le32(102));  // RIFF size still says the file is whole
  std::string wrongRate = riff(chunk("fmt ", fmtBody(1, 1, 22050, 16)) + chunk("data", "xx"));
  // Byte 28 is the byte rate: 12 for the RIFF head, 8 for the chunk head, then 8 for tag, channels
  // and rate. The right value would be 22050 * 2 = 44100.
  wrongRate.replace(28, 4, le32(1234));
  std::string wrongAlign = riff(chunk("fmt ", fmtBody(1, 2, 22050, 16)) + chunk("data", "xx"));
  // Byte 32 is the block align, which would have to be 4 for two channels of 16 bits.
  wrongAlign.replace(32, 2, le16(2));
  std::string unknownGuid = riff(extensibleFmt(1, 1, 8000, 16) + chunk("data", "xx"));
  // The GUID starts 24 bytes into the fmt body. Its byte 10 lies behind the tag, so the tag still
  // reads as 1 and only the rest fails to match.
  unknownGuid[12 + 8 + 24 + 10] = 'Z';
  struct Case {
    std::string file;
    std::string want;
  };
  // The last row guards the bounds check against overflow: the LIST body starts at byte 44, and 44
  // + 4294967280 cut to 32 bits would be 28, which lies inside the file.
  const Case cases[] = {
      {"", "wav: file of 0 bytes is too short for a header"},
      {"RIFF\x04\0\0\0WAV"s, "wav: file of 11 bytes is too short for a header"},
      {"RIFX" + good.substr(4), "wav: not a RIFF file"},
      {good.substr(0, 8) + "AVI " + good.substr(12), "wav: RIFF file is not WAVE"},
      {good.substr(0, 100), "wav: RIFF size 136 does not match the file size 100"},
      {good + "junk", "wav: RIFF size 136 does not match the file size 148"},
      {bigData.substr(0, 44) + std::string(100, 'x'),
       "wav: chunk \"data\" of 102 bytes runs past the end of the file"},
      {riff(kFmt16), "wav: no data chunk"},
      {riff(kFmt16 + "dat"), "wav: no data chunk"},
      {riff(chunk("data", "xx") + kFmt16), "wav: data chunk before the fmt chunk"},
      {riff(kFmt16 + kFmt16 + chunk("data", "xx")), "wav: second fmt chunk"},
      {riff(chunk("fmt ", fmtBody(1, 1, 8000, 16).substr(0, 14)) + chunk("data", "xx")),
       "wav: fmt chunk of 14 bytes is too short"},
      {riff(chunk("fmt ", fmtBody(1, 0, 8000, 16)) + chunk("data", "")), "wav: no channels"},
      {riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", "")), "wav: sample rate 0"},
      {riff(chunk("fmt ", fmtBody(1, 1, 8000, 0)) + chunk("data", "")), "wav: 0 bits per sample"},
      {wrongAlign, "wav: block align 2 does not match 2 channels of 16 bits"},
      {wrongRate, "wav: byte rate 1234 does not match 22050 frames of 2 bytes a second"},
      {riff(kFmt16 + chunk("data", "xxx")),
       "wav: data of 3 bytes is not a whole number of frames of 2 bytes"},
      {unknownGuid, "wav: extensible fmt chunk without a known sub-format"},
      {riff(kFmt16 + "LIST" + le32(0xFFFFFFF0) + "x"),
       "wav: chunk \"LIST\" of 4294967280 bytes runs past the end of the file"},
  };
  for (const Case& c : cases) {
    Result<WavLayout> r = ParseWav(c.file, c.file.size());
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.text(), c.want);
  }
  // Only the head of a longer file at hand: the walk must not guess past it.
  Result<WavLayout> cut = ParseWav(good.substr(0, 30), good.size());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.text(), "wav: fmt chunk beyond the bytes read");
}

TEST(WavTest, AplayFormatNames) {
  struct Case {
    WavFormat f;
    std::string want;
  };
  // 24-bit samples take the packed name S24_3LE, because they lie in 3 bytes each; in ALSA, S24_LE
  // means 24 bits held in 4 bytes.
  const Case cases[] = {
      {{1, 1, 8000, 8}, "U8"},
      {{1, 1, 22050, 16}, "S16_LE"},
      {{1, 2, 48000, 24}, "S24_3LE"},
      {{1, 2, 48000, 32}, "S32_LE"},
      {{3, 1, 16000, 32}, "FLOAT_LE"},
      {{1, 1, 8000, 12}, "wav: unsupported sample format: tag 1, 12 bits"},
      {{3, 1, 8000, 64}, "wav: unsupported sample format: tag 3, 64 bits"},
      {{2, 1, 8000, 4}, "wav: unsupported sample format: tag 2, 4 bits"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = AplayFormatName(c.f);
    // For a refused format the message is compared instead of the name, so one column serves both
    // outcomes.
    EXPECT_EQ(r.ok() ? r.value() : r.text(), c.want);
  }
}

TEST(WavTest, HeaderRoundTripsAndRefusesOversizedData) {
  for (const WavFormat& f :
       {WavFormat{1, 1, 22050, 16}, WavFormat{1, 2, 44100, 24}, WavFormat{3, 1, 16000, 32}}) {
    // Ten whole frames, 20, 60 and 40 bytes, because ParseWav refuses data that ends within a
    // frame.
    const uint64_t size = f.FrameBytes() * 10ull;
    Result<std::string> h = WavHeader(f, size);
    ASSERT_TRUE(h.ok()) << h.text();
    ASSERT_EQ(h.value().size(), 44u);
    const std::string file = h.value() + std::string(size, 's');
    Result<WavLayout> r = ParseWav(file, file.size());
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.value().format, f);
    EXPECT_EQ(r.value().dataOffset, 44u);
    EXPECT_EQ(r.value().dataSize, size);
  }
  // The RIFF size is 36 plus the data and has to fit in 32 bits, so 4294967259 bytes is the most
  // that can be described, and one more is refused.
  EXPECT_TRUE(WavHeader({}, 0xFFFFFFFFull - 36).ok());
  Result<std::string> big = WavHeader({}, 0xFFFFFFFFull - 35);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.text(), "wav: 4294967260 bytes of samples do not fit in a WAV file");
}

// The utterance file: header first with no size, samples appended, sizes
// patched at the end; the file offset stays where the appending left it.
TEST(WavTest, ReadsFilesAndPatchesHeadersInPlace) {
  TempDir dir;
  const std::string path = dir / "all.wav";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const WavFormat f{1, 1, 16000, 16};
  ASSERT_TRUE(WriteWavHeader(fd, f, 0).ok());
  // Writing the header does not move the file offset, as the check for 50 below shows, so this
  // step is needed to put the samples after the 44 header bytes.
  ASSERT_EQ(::lseek(fd, 44, SEEK_SET), 44);
  ASSERT_EQ(::write(fd, "abcdef", 6), 6);
  // Until the sizes are patched the file does not parse: its RIFF size says 36, while 50 bytes on
  // disk call for 42.
  Result<WavLayout> early = ReadWavLayout(fd);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.text(), "wav: RIFF size 36 does not match the file size 50");
  ASSERT_TRUE(WriteWavHeader(fd, f, 6).ok());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 50);
  Result<WavLayout> r = ReadWavLayout(fd);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.value().dataSize, 6u);
  ::close(fd);

  // A data chunk that starts beyond what the reader looks at.
  testing::WriteFile(dir / "late.wav",
                     riff(kFmt16 + chunk("LIST", std::string(70000, 'l')) + chunk("data", "xx")));
  // The LIST body of 70000 bytes puts the head of the data chunk at 12 + 24 + 8 + 70000 = 70044,
  // past the 65536 bytes looked at.
  const int late = ::open((dir / "late.wav").c_str(), O_RDONLY | O_CLOEXEC);
  Result<WavLayout> lr = ReadWavLayout(late);
  ::close(late);
  ASSERT_FALSE(lr.ok());
  EXPECT_EQ(lr.text(), "wav: no data chunk in the first 65536 bytes");

  // Opening a directory for reading succeeds, so the refusal has to come from ReadWavLayout
  // itself.
  const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Result<WavLayout> dr = ReadWavLayout(d);
  ::close(d);
  ASSERT_FALSE(dr.ok());
  EXPECT_EQ(dr.text(), "wav: not a regular file");
}

}  // namespace
}  // namespace vellaro
