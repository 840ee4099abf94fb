// SPDX-License-Identifier: MIT
#include "wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.h"

namespace vellaro {
namespace {

constexpr uint16_t kExtensible = 0xFFFE;
// ReadWavLayout reads no more than this much of the file, so the chunk walk finds a data chunk
// only if its 8-byte header ends within the first 65536 bytes.
constexpr size_t kMaxHead = 64 * 1024;
constexpr uint64_t kHeaderBytes = 44;
// The part of an extensible format's sub-format GUID after its format tag.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian, whatever the host's byte order: 0x22 0x56 gives 0x5622, or 22050. The casts to
// unsigned char keep a byte of 0x80 or more from being sign-extended over the other one. Nothing
// is bounds-checked here, so callers first make sure that s holds at + 2 bytes.
uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

uint32_t le32(std::string_view s, size_t at) {
  return uint32_t{le16(s, at)} | uint32_t{le16(s, at + 2)} << 16;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

Error wavError(const std::string& detail) {
  return Error{"wav: " + detail};
}

// `body` is the chunk's content without its 8-byte header. Bytes past the fields read here are
// ignored, so a plain PCM chunk of 18 bytes passes.
Result<WavFormat> parseFmt(std::string_view body) {
  if (body.size() < 16) {
    return wavError("fmt chunk of " + std::to_string(body.size()) + " bytes is too short");
  }
  WavFormat f;
  f.formatTag = le16(body, 0);
  f.channels = le16(body, 2);
  f.sampleRate = le32(body, 4);
  const uint32_t byteRate = le32(body, 8);
  const uint16_t blockAlign = le16(body, 12);
  f.bitsPerSample = le16(body, 14);
  if (f.formatTag == kExtensible) {
    // The size test comes first because the others read up to byte 39: the extension's length at
    // 16, the real format tag at 24 and the rest of the GUID at 26 to 39.
    if (body.size() < 40 || le16(body, 16) < 22 ||
        std::memcmp(body.data() + 26, kGuidTail, sizeof kGuidTail) != 0) {
      return wavError("extensible fmt chunk without a known sub-format");
    }
    f.formatTag = le16(body, 24);
  }
  // A zero in channels or bits would make FrameBytes() 0, which a block align of 0 would match,
  // and ParseWav would then divide by zero in its whole-frame test.
  if (f.channels == 0) return wavError("no channels");
  if (f.sampleRate == 0) return wavError("sample rate 0");
  if (f.bitsPerSample == 0) return wavError("0 bits per sample");
  // This also settles how samples are packed: 24-bit stereo must have 6-byte frames, so 24-bit
  // samples held in 4 bytes each (block align 8) are refused.
  if (blockAlign != f.FrameBytes()) {
    return wavError("block align " + std::to_string(blockAlign) + " does not match " +
                    std::to_string(f.channels) + " channels of " + std::to_string(f.bitsPerSample) +
                    " bits");
  }
  // Multiplied in 64 bits, since in 32 bits a rate of 2147483648 with 2-byte frames would wrap to
  // 0 and agree with a byte rate of 0.
  if (byteRate != uint64_t{f.sampleRate} * blockAlign) {
    return wavError("byte rate " + std::to_string(byteRate) + " does not match " +
                    std::to_string(f.sampleRate) + " frames of " + std::to_string(blockAlign) +
                    " bytes a second");
  }
  return f;
}

}  // namespace

Result<std::string> AplayFormatName(const WavFormat& f) {
  if (f.formatTag == WavFormat::kPcm) {
    switch (f.bitsPerSample) {
      case 8:
        return std::string("U8");
      case 16:
        return std::string("S16_LE");
      case 24:
        return std::string("S24_3LE");
      case 32:
        return std::string("S32_LE");
      default:
        break;
    }
  }
  if (f.formatTag == WavFormat::kFloat && f.bitsPerSample == 32) return std::string("FLOAT_LE");
  return wavError("unsupported sample format: tag " + std::to_string(f.formatTag) + ", " +
                  std::to_string(f.bitsPerSample) + " bits");
}

Result<WavLayout> ParseWav(std::string_view head, uint64_t fileSize) {
  // From here on head is never longer than the file, so an offset inside head is inside the file
  // too.
  if (head.size() > fileSize) head = head.substr(0, fileSize);
  if (fileSize < 12 || head.size() < 12) {
    return wavError("file of " + std::to_string(fileSize) + " bytes is too short for a header");
  }
  if (head.substr(0, 4) != "RIFF") return wavError("not a RIFF file");
  if (head.substr(8, 4) != "WAVE") return wavError("RIFF file is not WAVE");
  const uint64_t riffSize = le32(head, 4);
  // The sum is 64-bit and cannot wrap. A file whose header still has the provisional data size 0
  // fails here once samples follow: its RIFF size 36 stands for 44 bytes, not for 1044.
  if (riffSize + 8 != fileSize) {
    return wavError("RIFF size " + std::to_string(riffSize) + " does not match the file size " +
                    std::to_string(fileSize));
  }

  bool haveFmt = false;
  WavLayout layout;
  // In a canonical file the walk goes from 12 ("fmt ", 16 bytes, body at 20) to 36 ("data", body
  // at 44). Each turn moves on by at least 8 bytes, so the loop ends even on chunks of size 0.
  uint64_t at = 12;
  while (true) {
    // Tested before the length of head, to tell a file that has ended from one whose data chunk
    // lies beyond the bytes supplied.
    if (at + 8 > fileSize) return wavError("no data chunk");
    if (at + 8 > head.size()) {
      return wavError("no data chunk in the first " + std::to_string(head.size()) + " bytes");
    }
    const std::string_view id = head.substr(at, 4);
    const uint64_t size = le32(head, at + 4);
    const uint64_t body = at + 8;
    if (body + size > fileSize) {
      return wavError("chunk " + Quote(id) + " of " + std::to_string(size) +
                      " bytes runs past the end of the file");
    }
    if (id == "data") {
      // Without this the frame test below would use WavFormat's defaults, 2 bytes a frame, instead
      // of the file's own format.
      if (!haveFmt) return wavError("data chunk before the fmt chunk");
      const uint32_t frame = layout.format.FrameBytes();
      if (size % frame != 0) {
        return wavError("data of " + std::to_string(size) +
                        " bytes is not a whole number of frames of " + std::to_string(frame) +
                        " bytes");
      }
      layout.dataOffset = body;
      layout.dataSize = size;
      return layout;
    }
    if (id == "fmt ") {
      if (haveFmt) return wavError("second fmt chunk");
      // Only the fmt chunk's body must be in head; other chunks, the data included, are judged by
      // their headers alone.
      if (body + size > head.size()) return wavError("fmt chunk beyond the bytes read");
      Result<WavFormat> f = parseFmt(head.substr(body, size));
      // The text already begins with "wav: ", so wavError would double the prefix.
      if (!f.ok()) return Error{f.text()};
      layout.format = f.value();
      // Chunks with other ids fall through to the step below and are skipped unread. For one of 5
      // bytes at 12, the next header is at 12 + 8 + 5 + 1 = 26.
      haveFmt = true;
    }
    // Chunks are word-aligned: an odd-sized one is followed by a pad byte.
    at = body + size + (size & 1);
  }
}

Result<WavLayout> ReadWavLayout(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return wavError("stat: " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return wavError("not a regular file");
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  std::string head(fileSize < kMaxHead ? fileSize : kMaxHead, '\0');
  size_t got = 0;
  while (got < head.size()) {
    // A read may return less than asked, so each turn continues at offset `got` until head is
    // full.
    const ssize_t r = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return wavError("read: " + ErrnoText(errno));
    if (r == 0) break;  // shrunk meanwhile: the parse finds what is missing
    got += static_cast<size_t>(r);
  }
  head.resize(got);
  return ParseWav(head, fileSize);
}

Result<std::string> WavHeader(const WavFormat& f, uint64_t dataSize) {
  // The RIFF size field counts the samples and the 36 header bytes after it, and must fit in 32
  // bits: 4294967259 bytes of samples is the most.
  if (dataSize > UINT32_MAX - (kHeaderBytes - 8)) {
    return wavError(std::to_string(dataSize) + " bytes of samples do not fit in a WAV file");
  }
  const uint32_t frame = f.FrameBytes();
  std::string h;
  h.reserve(kHeaderBytes);
  h.append("RIFF");
  put32(h, static_cast<uint32_t>(dataSize + kHeaderBytes - 8));
  h.append("WAVEfmt ");
  put32(h, 16);
  put16(h, f.formatTag);
  put16(h, f.channels);
  put32(h, f.sampleRate);
  // The byte rate and block align follow parseFmt's rules: 16-bit mono at 22050 gives frames of 2
  // bytes and a byte rate of 44100.
  put32(h, f.sampleRate * frame);
  put16(h, static_cast<uint16_t>(frame));
  put16(h, f.bitsPerSample);
  h.append("data");
  put32(h, static_cast<uint32_t>(dataSize));
  return h;
}

Status WriteWavHeader(int fd, const WavFormat& f, uint64_t dataSize) {
  Result<std::string> h = WavHeader(f, dataSize);
  if (!h.ok()) return Error{h.text()};
  size_t done = 0;
  while (done < h.value().size()) {
    const ssize_t w =
        ::pwrite(fd, h.value().data() + done, h.value().size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO; retrying it could loop for ever.
    if (w <= 0) return wavError("write header: " + ErrnoText(w < 0 ? errno : EIO));
    done += static_cast<size_t>(w);
  }
  return Status::Ok();
}

}  // namespace vellaro
