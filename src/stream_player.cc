// SPDX-License-Identifier: MIT
#include "stream_player.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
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

void StreamPlayer::Reserve(size_t bytes) {
  constexpr size_t kMost = 1 << 20;
  if (stdinFd_ < 0) return;
  const int now = ::fcntl(stdinFd_, F_GETPIPE_SZ);
  // The most an unprivileged process may ask for is a system setting: ask
  // for less until it is granted.
  for (size_t want = std::min(bytes, kMost); now >= 0 && want > static_cast<size_t>(now);
       want /= 2) {
    if (::fcntl(stdinFd_, F_SETPIPE_SZ, static_cast<int>(want)) >= 0) return;
  }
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

namespace {

// The length in "(at least N ms long)" that opens `rest`, in milliseconds;
// -1 when `rest` does not hold one.
double reportedMs(std::string_view rest) {
  constexpr std::string_view kOpen = " (at least ", kClose = " ms long)";
  constexpr double kMostMs = 3600.0 * 1000;
  if (rest.substr(0, kOpen.size()) != kOpen) return -1;
  rest.remove_prefix(kOpen.size());
  double ms = 0;
  size_t at = 0, digits = 0;
  for (; at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; ++at, ++digits) {
    ms = ms * 10 + (rest[at] - '0');
    if (ms > kMostMs) ms = kMostMs;
  }
  if (at < rest.size() && rest[at] == '.') {
    double scale = 0.1;
    for (++at; at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; ++at, ++digits) {
      ms += (rest[at] - '0') * scale;
      scale /= 10;
    }
  }
  if (digits == 0 || rest.substr(at, kClose.size()) != kClose) return -1;
  return std::min(ms, kMostMs);
}

}  // namespace

Underruns CountUnderruns(std::string_view errorOutput) {
  constexpr std::string_view kMark = "underrun!!!";
  Underruns out;
  double ms = 0;
  for (size_t line = 0; line < errorOutput.size();) {
    size_t end = errorOutput.find('\n', line);
    if (end == std::string_view::npos) end = errorOutput.size();
    const std::string_view text = errorOutput.substr(line, end - line);
    if (text.substr(0, kMark.size()) == kMark) {
      if (out.count < std::numeric_limits<int>::max()) ++out.count;
      const double one = reportedMs(text.substr(kMark.size()));
      if (one > 0) ms += one;
    }
    line = end + 1;
  }
  constexpr double kMost = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  out.ms = static_cast<int64_t>(std::llround(std::min(ms, kMost)));
  return out;
}

std::string DryRunLine(const Underruns& u) {
  if (u.count == 0) return {};
  return "[WARN] Playback ran dry " + std::to_string(u.count) +
         (u.count == 1 ? " time, " : " times, ") + std::to_string(u.ms) + " ms in all";
}

}  // namespace vellaro
