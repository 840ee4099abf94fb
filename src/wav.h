// SPDX-License-Identifier: MIT
// WAV headers: reading the layout of one whole WAV file, and writing the
// canonical 44-byte header for a stream of samples.
//
// The reader trusts nothing in the file: it walks the RIFF chunks, requires a
// "fmt " chunk before the "data" chunk, and checks every size against the
// file's real size, so that a truncated or padded file, or one whose data
// would split a frame, is refused before a single sample is used. Pieces of
// one utterance are appended to one raw stream, and a partial frame would
// shift every sample after it; hence the whole-frame rule.
//
// Every error reads "wav: " and a one-line detail. ParseWav is a pure
// function of its arguments (the fuzz target drives it); everything here is
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace vellaro {

// The sample format of a WAV file's data.
struct WavFormat {
  static constexpr uint16_t kPcm = 1;
  static constexpr uint16_t kFloat = 3;

  uint16_t formatTag = kPcm;  // WAVE_FORMAT_EXTENSIBLE is resolved to its sub-format
  uint16_t channels = 1;
  uint32_t sampleRate = 22050;
  uint16_t bitsPerSample = 16;

  // Bytes of one frame (one sample of every channel).
  uint32_t FrameBytes() const { return uint32_t{channels} * ((bitsPerSample + 7u) / 8u); }
  bool operator==(const WavFormat&) const = default;
};

// The name aplay's -f option has for `f`: "U8", "S16_LE", "S24_3LE" and
// "S32_LE" for integer PCM of 8, 16, 24 and 32 bits, "FLOAT_LE" for 32-bit
// floats. Any other format fails with
// "wav: unsupported sample format: tag T, B bits".
Result<std::string> AplayFormatName(const WavFormat& f);

// Where the samples of one WAV file lie.
struct WavLayout {
  WavFormat format;
  uint64_t dataOffset = 0;  // from the start of the file
  uint64_t dataSize = 0;    // a whole number of frames
};

// The layout of a WAV file of `fileSize` bytes whose first bytes are `head`
// (the whole file, or at least every chunk header up to the data chunk's).
// Checks: "RIFF" and "WAVE"; the RIFF size equals the file size less 8; every
// chunk before the data lies inside the file; one "fmt " chunk of at least 16
// bytes before the "data" chunk, with channels and sample rate above zero and
// block align and byte rate that agree with them; the data inside the file
// and a whole number of frames. Chunks after the data chunk are not walked.
// The format itself is not judged here (see AplayFormatName).
Result<WavLayout> ParseWav(std::string_view head, uint64_t fileSize);

// ParseWav for the file open at `fd`, which the caller opened without
// following links; it must be a regular file. Reads (with pread, leaving the
// file offset alone) as much of the start of the file as the chunk walk can
// need, at most 64 KiB: a data chunk that begins later is refused.
Result<WavLayout> ReadWavLayout(int fd);

// The canonical 44-byte header (RIFF, WAVE, a 16-byte "fmt " chunk, the
// "data" chunk header) for `dataSize` bytes of samples in format `f`. Fails
// with "wav: N bytes of samples do not fit in a WAV file" beyond 4 GiB less
// the header.
Result<std::string> WavHeader(const WavFormat& f, uint64_t dataSize);

// Writes WavHeader(f, dataSize) at offset 0 of `fd` with pwrite, the file
// offset left alone: first with the size unknown (0), then once more when
// all samples have been appended, so that the sizes match what was written.
// On failure the text is "wav: write header: " and the reason.
Status WriteWavHeader(int fd, const WavFormat& f, uint64_t dataSize);

}  // namespace vellaro
