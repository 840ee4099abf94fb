// SPDX-License-Identifier: MIT
// The demo's attention chime, made by the project rather than downloaded:
// two sine tones, a fifth apart and falling (G5, then C5), each with a soft
// start and a decay, as a public-address "ding-dong". Written at 44100 Hz
// in stereo, unlike the demo's voices (22050 Hz mono), so that the demo
// shows the chime converted to the voice's format.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "wav.h"

namespace vellaro {

struct DemoTone {
  double hz;
  double seconds;
};
inline constexpr DemoTone kDemoTones[] = {{784.0, 0.35}, {523.25, 0.65}};

// The whole WAV file.
inline std::string DemoChimeWav() {
  WavFormat f;
  f.formatTag = WavFormat::kPcm;
  f.channels = 2;
  f.sampleRate = 44100;
  f.bitsPerSample = 16;
  std::string data;
  for (const DemoTone& tone : kDemoTones) {
    const auto frames = static_cast<size_t>(tone.seconds * f.sampleRate);
    for (size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / f.sampleRate;
      // 10 ms to full level (no click), then a bell's decay to silence.
      const double envelope = std::min(1.0, t / 0.01) * std::exp(-4.0 * t / tone.seconds) *
                              (1.0 - static_cast<double>(i) / frames);
      const double v = 0.4 * envelope * std::sin(2 * M_PI * tone.hz * t);
      const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767)));
      for (int c = 0; c < f.channels; ++c) {
        data.push_back(static_cast<char>(s & 0xFF));
        data.push_back(static_cast<char>(s >> 8));
      }
    }
  }
  const Result<std::string> header = WavHeader(f, data.size());
  return header.ok() ? header.value() + data : std::string();
}

}  // namespace vellaro
