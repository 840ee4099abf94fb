// SPDX-License-Identifier: MIT
#include "clause_silence.h"

#include <cmath>

namespace vellaro {

uint64_t SilenceFrames(double seconds, const WavFormat& format) {
  // Written as a negated comparison so that NaN, which compares false with everything, is caught
  // as well.
  if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
  const double frames = std::round(seconds * format.sampleRate);
  // Beyond any piece's length: a day of audio at any rate a WAV holds.
  if (frames > 86400.0 * 4294967295.0) return 0;
  return static_cast<uint64_t>(frames);
}

uint64_t ClauseSilenceBytes(std::string_view tail, const WavFormat& format, bool endsClause,
                            double silenceSeconds) {
  const uint64_t frameBytes = format.FrameBytes();
  // A frame of no bytes would count as silent in every round below.
  if (!endsClause || frameBytes == 0) return 0;
  const uint64_t most = SilenceFrames(silenceSeconds, format);
  const char zero = format.formatTag == WavFormat::kPcm && format.bitsPerSample <= 8
                        ? static_cast<char>(0x80)
                        : '\0';
  uint64_t frames = 0;
  // Frames are counted back from the end, so alignment follows the end of the data: a 10-byte tail
  // with 4-byte frames is checked at 6 and 2, and bytes 0 and 1 are left. The test on `end` also
  // keeps the unsigned subtraction from wrapping.
  for (uint64_t end = tail.size(); frames < most && end >= frameBytes; end -= frameBytes) {
    const std::string_view frame = tail.substr(end - frameBytes, frameBytes);
    if (frame.find_first_not_of(zero) != std::string_view::npos) break;
    ++frames;
  }
  return frames * frameBytes;
}

}  // namespace vellaro
