#include "stream_player.h"

#include <unistd.h>

#include <utility>

namespace vellaro {
namespace {

constexpr size_t kStderrHead = 64 * 1024;

}  // namespace

Result<ChildSpec> StreamPlayer::Command(const std::string& audioDevice, const WavFormat& format) {
  static const std::string kPlayer = "aplay";
  Result<std::string> name = AplayFormatName(format);
  if (!name.ok()) return Error{name.text()};
  Result<std::string> path = lookPath(kPlayer);
  if (!path.ok()) return Error{path.text()};
  ChildSpec launch;
  launch.path = std::move(path.value());
  launch.argv = {kPlayer, "-q"};
  if (!audioDevice.empty()) {
    // One argument, never through a shell, whatever the name holds.
    launch.argv.push_back("-D");
    launch.argv.push_back(audioDevice);
  }
  for (std::string arg : {std::string("-t"), std::string("raw"), std::string("-f"), name.value(),
                          std::string("-r"), std::to_string(format.sampleRate), std::string("-c"),
                          std::to_string(format.channels), std::string("-")}) {
    launch.argv.push_back(std::move(arg));
  }
  launch.env = currentEnvironment();
  launch.pipeStdin = true;
  launch.pipeStderr = true;
  return launch;
}

Result<std::unique_ptr<StreamPlayer>> StreamPlayer::Adopt(Child child) {
  const int in = child.TakeStdin();
  Result<std::unique_ptr<PipeDrain>> drain =
      PipeDrain::Start(child.TakeStderr(), kStderrHead, PipeDrain::Keep::Head);
  if (!drain.ok()) {
    if (in >= 0) ::close(in);
    return Error{drain.text()};  // dropping `child` kills and reaps it
  }
  return std::unique_ptr<StreamPlayer>(
      new StreamPlayer(std::move(child), in, std::move(drain.value())));
}

StreamPlayer::StreamPlayer(Child child, int stdinFd, std::unique_ptr<PipeDrain> drain)
    : child_(std::move(child)), stdinFd_(stdinFd), stderr_(std::move(drain)) {}

StreamPlayer::~StreamPlayer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (child_.pidfd() >= 0) killChild(child_.pidfd());
  // The drain thread is stopped before the Child member reaps the killed player.
  stderr_.reset();
}

Result<Flow> StreamPlayer::Write(std::string_view bytes, int wakeFd) {
  if (stdinFd_ < 0) return Flow::Ended;
  return WriteWatching(stdinFd_, bytes, child_.pidfd(), wakeFd);
}

Result<ChildOutcome> StreamPlayer::Finish() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  Result<ChildOutcome> outcome = child_.Reap();
  // The player has ended: everything it wrote is in the pipe.
  stderr_->Finish();
  return outcome;
}

std::string StreamPlayer::ErrorOutput() const {
  return stderr_->Text();
}

}  // namespace vellaro
