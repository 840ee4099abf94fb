// SPDX-License-Identifier: MIT
#include "command_lines.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace vellaro {
namespace {

constexpr std::string_view kLibraryPathVar = "LD_LIBRARY_PATH=";
const std::string kPlayer = "aplay";
// A stream's start threshold: 1 ms of audio, below any period aplay chooses,
// so the card starts on the first period aplay writes. The daemon decides
// when sound starts by when it writes (start_plan.h).
constexpr const char* kPlayerStartArgs[] = {"--start-delay=1000"};

}  // namespace

std::string formatScale(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // Room for the largest double written out in full.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  return std::string(buf, res.ptr);
}

std::vector<std::string> engineEnvironment(std::vector<std::string> env, std::string_view libDir) {
  std::string value(libDir);
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool seen = false;
  size_t at = 0;
  for (std::string& entry : env) {
    if (!std::string_view(entry).starts_with(kLibraryPathVar)) {
      out.push_back(std::move(entry));
      continue;
    }
    if (!seen) {
      seen = true;
      at = out.size();
      const std::string_view old = std::string_view(entry).substr(kLibraryPathVar.size());
      if (!old.empty()) value.append(":").append(old);
    }
  }
  if (!seen) at = out.size();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::string(kLibraryPathVar) + value);
  return out;
}

std::vector<std::string> scaleArguments(const Scales& scales) {
  std::vector<std::string> args;
  if (scales.rate > 0) {
    args.push_back("--length_scale");
    args.push_back(formatScale(scales.rate));
  }
  if (scales.noise > 0) {
    args.push_back("--noise_scale");
    args.push_back(formatScale(scales.noise));
  }
  return args;
}

Result<ChildSpec> EngineCommand(const Config& cfg, const std::string& voicePath,
                                const std::vector<std::string>& scaleArgs,
                                const EngineOutput& output) {
  Result<std::string> path = lookPath(cfg.PiperBin);
  if (!path.ok()) return Error{path.text()};
  const bool resident = output.file.empty();
  ChildSpec launch;
  launch.path = std::move(path.value());
  launch.argv = {cfg.PiperBin, "--model", voicePath, "--espeak_data", cfg.EspeakData};
  launch.argv.push_back(resident ? "--output_dir" : "--output_file");
  launch.argv.push_back(resident ? output.dir : output.file);
  // Resident, each line is a JSON object that names its own output file, so
  // that every answer can be matched to the line it answers.
  if (resident) launch.argv.push_back("--json-input");
  for (const std::string& arg : scaleArgs) launch.argv.push_back(arg);
  launch.env = engineEnvironment(currentEnvironment(), cfg.PiperLibDir);
  launch.pipeStdin = true;
  launch.pipeStderr = true;
  // A resident engine answers each line with a path on standard output.
  launch.pipeStdout = resident;
  return launch;
}

Result<ChildSpec> PlayerCommand(const std::string& audioDevice, const PlayerInput& input) {
  std::string formatName;
  if (input.stream) {
    Result<std::string> name = AplayFormatName(*input.stream);
    if (!name.ok()) return Error{name.text()};
    formatName = std::move(name.value());
  }
  Result<std::string> path = lookPath(kPlayer);
  if (!path.ok()) return Error{path.text()};
  ChildSpec launch;
  launch.path = std::move(path.value());
  launch.argv = {kPlayer, "-q"};
  if (!audioDevice.empty()) {
    launch.argv.push_back("-D");
    launch.argv.push_back(audioDevice);
  }
  if (input.stream) {
    const WavFormat& f = *input.stream;
    for (const char* arg : kPlayerStartArgs) launch.argv.push_back(arg);
    if (input.periodUs > 0)
      launch.argv.push_back("--period-time=" + std::to_string(input.periodUs));
    for (std::string arg : {std::string("-t"), std::string("raw"), std::string("-f"), formatName,
                            std::string("-r"), std::to_string(f.sampleRate), std::string("-c"),
                            std::to_string(f.channels), std::string("-")}) {
      launch.argv.push_back(std::move(arg));
    }
    launch.pipeStdin = true;
  } else {
    launch.argv.push_back(input.file);
  }
  launch.env = currentEnvironment();
  launch.pipeStderr = true;
  return launch;
}

}  // namespace vellaro
