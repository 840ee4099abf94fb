// SPDX-License-Identifier: MIT
// The attention chime and the silences around an announcement: PCM samples
// made ready, in the voice's own format, to go to the player before and
// after the speech.
//
// A chime is a WAV file in any of the formats aplay plays (8, 16, 24 or 32-bit
// integer PCM, 32-bit float) at any rate and with any channel count. It is
// converted to 16-bit PCM at the voice's rate and channel count: channels
// first (several to one by averaging, one to several by copying), then the
// rate, with speexdsp's resampler (the one sound servers use). The file is
// trusted for nothing: its header is checked by ParseWav, and its size and
// length are bounded.
//
// Thread safety: the functions are pure; a ChimeFile is used by one thread
// (the job thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "file_identity.h"
#include "wav.h"

namespace vellaro {

// Samples with their format; `samples` holds whole frames.
class ChimeFile;

struct Pcm {
  WavFormat format;
  std::string samples;
};

// Bounds on what a chime may be: a file of at most 16 MiB, at most 30 seconds
// of audio, at most 8 channels.
inline constexpr uint64_t kMaxChimeBytes = 16 << 20;
inline constexpr uint64_t kMaxChimeSeconds = 30;
inline constexpr uint16_t kMaxChimeChannels = 8;

// The WAV file's content `wav` converted to `target`, which must be 16-bit
// integer PCM with 1 to 8 channels and a rate from 1,000 to 384,000 Hz.
// Fails with "wav: ..." for a file ParseWav refuses, and "chime: ..." for a
// format, size or length out of bounds or a resampler that cannot be made.
Result<Pcm> ConvertWav(std::string_view wav, const WavFormat& target);

// ConvertWav of the regular file at `path` (links followed). Fails with
// "open PATH: reason" and the like when it cannot be read.
Result<Pcm> LoadChime(const std::string& path, const WavFormat& target);

// What a configured chime must pass at start-up: that it reads and converts
// to 22050 Hz mono, the format of most voices (the voice's own is known
// only when a request uses it). Fails as LoadChime does.
Status CheckChime(const std::string& path);

// `ms` milliseconds of silence in `f`: whole frames, rounded down; U8 silence
// is 0x80, every other format's is zero. Empty for `ms` of 0 or less.
std::string Silence(const WavFormat& f, int64_t ms);

// What goes to the player before a request's speech, in the voice's format
// `f`: `leadInMs` of silence, then the chime (when `chime` is given and on).
// `problem` is empty, or says why the chime was left out ("chime: ..." or a
// read failure): the announcement is then spoken without it.
struct Opening {
  std::string pcm;
  std::string problem;
};
Opening SpeechOpening(const WavFormat& f, int64_t leadInMs, ChimeFile* chime);

// The configured chime, converted once for each voice format it is asked
// for, and again whenever the file changes (its FileIdentity, looked at with
// one stat on each call).
class ChimeFile {
 public:
  // `path` as the configuration anchored it; empty: no chime.
  explicit ChimeFile(std::string path);

  bool on() const { return !path_.empty(); }

  // The chime's samples in `target`. Fails as LoadChime does; a failure is
  // remembered for the file as it is, so a broken file costs one read until
  // it changes.
  Result<const Pcm*> For(const WavFormat& target);

 private:
  const std::string path_;
  std::optional<FileIdentity> seen_;
  WavFormat target_;
  std::optional<Pcm> pcm_;
  std::string error_;  // the failure for seen_ and target_, when pcm_ is empty
};

}  // namespace vellaro
