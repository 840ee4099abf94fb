// SPDX-License-Identifier: MIT
// The command lines of the two outside programs, built in one place for every
// way they are run: the piper engine (once per request, writing one WAV file,
// or resident, answering line after line) and ALSA's aplay (playing a WAV
// file, or raw samples from a pipe). Each argument is one argv entry, never
// passed through a shell, whatever a configured path or device name holds.
//
// Pure functions of their arguments and the process's environment (PATH for
// the search, LD_LIBRARY_PATH for the engine): safe from any thread as long
// as nobody changes the environment meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "config.h"
#include "error.h"
#include "scales.h"
#include "wav.h"

namespace vellaro {

// Where the engine puts its audio: one WAV file for the whole standard input
// (`file`), or, resident, one file per input line inside the private
// directory `dir`.
struct EngineOutput {
  std::string file;
  std::string dir;
  static EngineOutput File(std::string path) { return {std::move(path), {}}; }
  static EngineOutput Directory(std::string path) { return {{}, std::move(path)}; }
};

// `<PiperBin> --model <voicePath> --espeak_data <EspeakData>`, then
// "--output_file <file>" or "--output_dir <dir> --json-input", then
// `scaleArgs`, with the
// daemon's environment whose LD_LIBRARY_PATH starts with PiperLibDir. The
// per-request engine gets pipes on standard input and error; the resident one
// on all three streams. Fails with lookPath's text when PiperBin cannot be
// found.
Result<ChildSpec> EngineCommand(const Config& cfg, const std::string& voicePath,
                                const std::vector<std::string>& scaleArgs,
                                const EngineOutput& output);

// What the player plays: a WAV file, or raw samples in `stream`'s format on
// its standard input.
// A stream may ask aplay for a period of `periodUs` microseconds (0: aplay's
// own, a quarter of its buffer).
struct PlayerInput {
  std::string file;
  std::optional<WavFormat> stream;
  int periodUs = 0;
  static PlayerInput File(std::string path) { return {std::move(path), std::nullopt}; }
  static PlayerInput Stream(const WavFormat& format, int periodUs = 0) {
    return {{}, format, periodUs};
  }
};

// `aplay -q [-D <device>] <file>`, or for a stream `aplay -q [-D <device>]
// --start-delay=1000 [--period-time=<periodUs>] -t raw -f <format> -r <rate> -c <channels> -`
// (aplay starts as soon as it has audio: the daemon decides when that is), with the daemon's
// environment; standard error is piped (ALSA says its reasons only there),
// and a stream's standard input. Fails with lookPath's text when there is no
// aplay in PATH, or with AplayFormatName's text for a format aplay is not
// given here.
Result<ChildSpec> PlayerCommand(const std::string& audioDevice, const PlayerInput& input);

// The engine's optional arguments for `scales`: "--length_scale" and
// "--noise_scale", each with its value, for the scales above zero.
std::vector<std::string> scaleArguments(const Scales& scales);

// `value` in the "%.3f" form: fixed-point with three decimals, "+Inf" for
// positive infinity.
std::string formatScale(double value);

// `env` with LD_LIBRARY_PATH set, in a single entry, to `libDir` followed by
// ":" and the old value when that was non-empty. The old value is the first
// entry's, as getenv would read it.
std::vector<std::string> engineEnvironment(std::vector<std::string> env, std::string_view libDir);

}  // namespace vellaro
