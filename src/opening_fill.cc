// SPDX-License-Identifier: MIT
#include "opening_fill.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <utility>

#include "start_thread.h"
#include "text.h"

namespace vellaro {

OpeningFill::OpeningFill(const WavFormat& f, size_t openingBytes, FillClock::time_point start,
                         FillClock::duration lead, FillClock::duration step)
    : rate_(f.sampleRate),
      frameBytes_(f.FrameBytes()),
      openingBytes_(openingBytes),
      start_(start),
      lead_(lead),
      step_(step) {}

int64_t OpeningFill::framesIn(FillClock::duration d) const {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  // Whole seconds first: ns * rate alone would overflow after some hours.
  return ns / 1'000'000'000 * rate_ + ns % 1'000'000'000 * rate_ / 1'000'000'000;
}

size_t OpeningFill::Due(FillClock::time_point now) const {
  const int64_t written = static_cast<int64_t>((openingBytes_ + filled_) / frameBytes_);
  const int64_t played = framesIn(now - start_);
  if (written - played > framesIn(lead_)) return 0;
  const int64_t wanted = played + framesIn(lead_ + step_);
  return static_cast<size_t>(wanted - written) * frameBytes_;
}

FillClock::time_point OpeningFill::NextAt() const {
  const int64_t written = static_cast<int64_t>((openingBytes_ + filled_) / frameBytes_);
  const int64_t ns = (written - framesIn(lead_)) * 1'000'000'000 / rate_;
  // Due turns non-zero once the position has passed this moment, rounding
  // down included: a nanosecond later is never too early.
  return start_ + std::chrono::nanoseconds(ns + 1);
}

SilenceFeeder::SilenceFeeder(StreamPlayer& player, const WavFormat& f, size_t openingBytes,
                             FillClock::time_point start, int stopFd)
    : player_(player), format_(f), fill_(f, openingBytes, start), stopFd_(stopFd) {}

Result<std::unique_ptr<SilenceFeeder>> SilenceFeeder::Start(StreamPlayer& player,
                                                            const WavFormat& f, size_t openingBytes,
                                                            FillClock::time_point start) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error{"eventfd: " + ErrnoText(errno)};
  std::unique_ptr<SilenceFeeder> feeder(new SilenceFeeder(player, f, openingBytes, start, fd));
  Result<std::thread> t = StartThread([raw = feeder.get()] { raw->run(); });
  if (!t.ok()) return Error{t.text()};  // the destructor closes the eventfd
  feeder->thread_ = std::move(t.value());
  return feeder;
}

SilenceFeeder::~SilenceFeeder() {
  Stop();
  ::close(stopFd_);
}

size_t SilenceFeeder::Stop() {
  if (!thread_.joinable()) return written_;
  const uint64_t one = 1;
  ssize_t ignored = ::write(stopFd_, &one, sizeof one);
  (void)ignored;
  thread_.join();
  written_ = fill_.filled();
  return written_;
}

void SilenceFeeder::run() {
  // A pipe takes a write of up to PIPE_BUF bytes whole or not at all, so
  // writing whole frames in pieces of at most that size means a stop in the
  // middle of a top-up can never leave half a frame in front of the speech.
  const size_t piece = std::max<size_t>(PIPE_BUF - PIPE_BUF % format_.FrameBytes(), 1);
  const std::string silence(piece, format_.bitsPerSample == 8 ? '\x80' : '\0');
  for (;;) {
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(fill_.NextAt() - FillClock::now());
    pollfd p{stopFd_, POLLIN, 0};
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) return;  // Stop
    for (size_t due = fill_.Due(FillClock::now()); due > 0;) {
      const size_t n = std::min(due, piece);
      // The stop descriptor ends a write that waits on a full pipe; a player
      // that has ended (or was killed by a STOP) ends it too.
      const Result<Flow> flow = player_.Write(std::string_view(silence).substr(0, n), stopFd_);
      if (!flow.ok() || flow.value() != Flow::Done) return;
      fill_.Wrote(n);
      due -= n;
    }
  }
}

}  // namespace vellaro
