#include "stream_player.h"

#include <unistd.h>

#include <utility>

namespace vellaro {

Result<std::unique_ptr<StreamPlayer>> StreamPlayer::Adopt(Child child) {
  const int in = child.TakeStdin();
  Result<std::unique_ptr<PipeDrain>> drain = PipeDrain::Start(child.TakeStderr());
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
