// SPDX-License-Identifier: MIT
// Silence that keeps a request's player fed between the end of its opening
// (lead-in and chime, speech_kit.h) and the start of its speech.
//
// The stream player starts playing as soon as the opening reaches it. When
// the speech is not ready by the time the opening has played out, aplay runs
// dry: it reports an underrun, a device may click, and aplay then waits for
// data again. Worse, aplay reads its input a whole period at a time, so the
// last part of the chime that does not fill a period is held back until more
// data comes and is heard only after the gap. Silence written just ahead of
// what the player plays keeps it running, so that the only gap a listener
// hears is the one the engine takes, and the chime is heard whole.
//
// The silence goes to the player alone: never to TmpWAV or the phrase cache.
//
// OpeningFill is the arithmetic: how much silence is due at a given moment,
// from the opening's length, the moment it went to the player and how far
// ahead of the player's position the written audio is kept. It reads no
// clock, so that it can be tested without timing. SilenceFeeder runs it on a
// thread of its own while the job thread waits for the speech (for the
// per-request engine), and stops it before the speech is written.
//
// Thread promises: an OpeningFill is used by one thread at a time. A
// SilenceFeeder is made, stopped and destroyed by one thread (the job
// thread); while it runs, its thread alone writes to the player, and the job
// thread must not touch the player until Stop has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "error.h"
#include "stream_player.h"
#include "wav.h"

namespace vellaro {

using FillClock = std::chrono::steady_clock;

// aplay moves its input to the device a whole period at a time, so once the
// opening has played the device runs dry unless more than a period waits in
// the pipe. A player that plays an opening is therefore asked for a short
// period (kFillPeriodUs; its buffer stays aplay's 500 ms), and the written
// audio is kept a period and a feeder's late wake-up ahead of it
// (kFillLead). Each top-up writes kFillStep beyond that. The speech may so
// follow up to kFillLead + kFillStep of silence already on its way, where a
// player started for it would have taken its own start-up.
inline constexpr int kFillPeriodUs = 25000;
inline constexpr FillClock::duration kFillLead = std::chrono::milliseconds(50);
inline constexpr FillClock::duration kFillStep = std::chrono::milliseconds(25);

class OpeningFill {
 public:
  // `openingBytes` of audio in `f` (whole frames) went to the player at
  // `start`, which is taken as the moment the player began to play it: it
  // cannot have begun earlier, so the position this assumes is never behind
  // the real one and the fill errs towards writing early. `f` must have a
  // rate and a frame size above 0.
  OpeningFill(const WavFormat& f, size_t openingBytes, FillClock::time_point start,
              FillClock::duration lead = kFillLead, FillClock::duration step = kFillStep);

  // The bytes of silence to write at `now` (whole frames): none while what
  // was written is more than `lead` ahead of the player's position, else
  // enough to bring it to `lead` + `step` ahead.
  size_t Due(FillClock::time_point now) const;
  // Records that `bytes` of the silence Due asked for went to the player.
  void Wrote(size_t bytes) { filled_ += bytes; }
  // The moment Due turns non-zero, if nothing more is written.
  FillClock::time_point NextAt() const;
  // The silence written so far, in bytes.
  size_t filled() const { return filled_; }

 private:
  // Frames of audio the player plays in `d`, rounded down.
  int64_t framesIn(FillClock::duration d) const;

  const uint32_t rate_;
  const size_t frameBytes_;
  const size_t openingBytes_;
  const FillClock::time_point start_;
  const FillClock::duration lead_;
  const FillClock::duration step_;
  size_t filled_ = 0;
};

// Writes an OpeningFill's silence to `player` on a thread of its own until
// Stop. The silence is zero samples of `f` (signed 16-bit: the voices' and
// the chime's format after conversion).
class SilenceFeeder {
 public:
  // Starts the thread. Fails with "thread: ..." or "eventfd: ..."; nothing
  // runs then, and the request goes on without the fill.
  static Result<std::unique_ptr<SilenceFeeder>> Start(StreamPlayer& player, const WavFormat& f,
                                                      size_t openingBytes,
                                                      FillClock::time_point start);
  SilenceFeeder(const SilenceFeeder&) = delete;
  SilenceFeeder& operator=(const SilenceFeeder&) = delete;
  ~SilenceFeeder();  // stops

  // Ends the thread (a write under way ends at once) and returns the bytes
  // of silence written. A write that failed (the player ended or was
  // killed) ended the thread early; the job's own next write to the player
  // then meets the same end. Later calls return the same count.
  size_t Stop();

 private:
  SilenceFeeder(StreamPlayer& player, const WavFormat& f, size_t openingBytes,
                FillClock::time_point start, int stopFd);
  void run();

  StreamPlayer& player_;
  const WavFormat format_;
  OpeningFill fill_;  // the feeder thread's alone until Stop has joined it
  const int stopFd_;  // an eventfd, owned; readable once Stop has begun
  std::thread thread_;
  size_t written_ = 0;
};

}  // namespace vellaro
