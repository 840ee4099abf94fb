// SPDX-License-Identifier: MIT
// When a streamed request's playback may start: late enough that the player
// never runs dry while the engine makes the rest, and no later.
//
// The engine makes a request's pieces one after another, so piece k is ready
// at the time the engine finishes piece k-1 plus its own synthesis time.
// Playback that starts at S reaches piece k at S plus the audio of pieces
// 0..k-1, and runs dry there unless piece k is ready by then. So the earliest
// start that never runs dry is the largest of ready(k) - audio(0..k-1) over
// all pieces (k = 0 gives the first piece's ready time). Pieces still being
// made have ready times and durations that are predictions, from an
// EngineRate learnt from the pieces the engine has already made; each such
// term gets a margin that grows with how far ahead it predicts. At a real-time
// factor below 1 with even pieces the first term is the largest: playback
// starts when the first piece is ready. A short first piece before long ones
// starts a little later, so that the long ones are ready in time. At a factor
// above 1 the last pieces set the start, and playback waits for most of the
// text.
//
// Driving the player. aplay starts the sound card only once its buffer holds
// its start threshold (500 ms by default) or its input ends, so a first piece
// shorter than that would wait for the second. The planner supports one
// approach: aplay runs with a start threshold below one period (the stream
// form of PlayerCommand, command_lines.h), so that it starts as soon as it has any
// audio, and the daemon decides when sound starts by when it writes: it holds
// every sample back until the planned start, then writes all it has. A threshold handed to
// aplay cannot do this: it counts buffered audio, not time, cannot exceed
// aplay's buffer (500 ms), and is fixed when aplay starts, before the plan
// is known. A small threshold also makes aplay restart at once after an
// underrun instead of waiting for a full buffer.
//
// Driving the plan. On each piece that arrives before playback has started,
// the job feeds EngineRate::Observe (a request's first line as such), then
// calls PlanStartWithSpread with the pieces' progress and the time since the
// request began; playback starts at once when the plan is not later than
// now, else when the plan comes due, or at the next arrival when a new plan
// says so (a late piece moves the start later; an early one, earlier). Once
// playback has started the plan is settled; later pieces still feed the
// EngineRate for the next request.
//
// All of this is pure arithmetic on seconds: no clock, no thread. An
// EngineRate belongs to one loaded engine (a new voice or a restarted engine
// starts a new one); it is not synchronised, so it is used by one thread at a
// time, or guarded by its owner's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vellaro {

// What one loaded engine gives and costs: seconds of audio per unit of
// SpokenWeight (sentences.h), and seconds of synthesis per second of audio
// (its real-time factor). Before any observation, the priors: 0.068 s per
// unit (English at length scale 1: espeak-ng gives 0.061, and piper's medium
// voices speak a little slower), and a factor of 1.0 (between a medium voice
// on a Raspberry Pi 4 at 0.8 and a high-quality one at 5.3; a first
// observation outweighs it).
// The priors count as one observation of kPriorSeconds of audio. Recent
// pieces weigh most: each observation discounts the earlier ones (and the
// priors) by kForget, so the estimate follows the last ten pieces or so,
// or jumps to a piece that shows the engine slowed down (kShift); the
// factor is their mean weighted by audio, so that long pieces, whose fixed
// costs matter least, count most.
class EngineRate {
 public:
  static constexpr double kPriorAudioPerUnit = 0.068;
  static constexpr double kPriorRealTimeFactor = 1.0;
  // The priors weigh as much as a piece with this much audio.
  static constexpr double kPriorSeconds = 0.5;
  static constexpr double kForget = 0.9;

  // One piece the engine made: its SpokenWeight, the seconds of audio it
  // gave, and the seconds the engine spent on it (from when it could start on
  // the piece, the later of the line's sending and the previous piece's
  // answer, to the answer). The first piece of an engine started for the
  // request includes the voice's load time: leave it out. Observations with
  // no audio or negative times are ignored.
  //
  // `firstLine`: the piece was the first line of a request. An engine may be
  // slow on it (caches gone cold while it waited), and that must not make
  // every later piece look slow: such a piece feeds FirstLineFactor only, not
  // the rate nor the spread. But a first line slower by kShift than both the
  // rate and the first lines seen before is an engine that slowed down while
  // it waited (a board that throttles between two requests): it moves the
  // rate as a slow piece does, so that the rest of its request is planned
  // for the slow engine before playback starts, not after.
  void Observe(size_t weight, double audioSeconds, double engineSeconds, bool firstLine = false);

  double AudioPerUnit() const;
  double RealTimeFactor() const;
  // The factor of a request's first line, once one was observed as such;
  // RealTimeFactor until then.
  double FirstLineFactor() const;
  // How far the engine's time on a piece strays from what was foretold for
  // it: the spread (root mean square, weighted by audio and discounted as
  // the rate is) of each piece's engine seconds relative to the rate and
  // audio per unit known before it times its weight, never below
  // kLeastSpread. So it holds both an uneven engine and the weights' error
  // on the audio, the two things a predicted ready time can be wrong by.
  // Before any observation, kPriorSpread.
  double Spread() const;
  // How far the rate itself may be off, as a share, the same for every piece
  // still to come: while the engine has shown only first lines (a fresh
  // engine's first request), its pace for the rest rests on one line, and
  // may be off by as much as one line strays: Spread. Once it has shown the
  // pace of the rest, 0: the rate is then learnt from pieces enough that
  // the spread of each piece holds it.
  double RateSpread() const { return observations_ == 0 ? Spread() : 0; }
  size_t observations() const { return observations_; }

  static constexpr double kPriorSpread = 0.15;
  static constexpr double kLeastSpread = 0.05;
  // A piece whose factor exceeds the rate by more than this share, once the
  // engine has shown a pace of its own, means the engine slowed down: the
  // rate moves to it at once instead of over ten pieces, and the piece
  // feeds no spread. An engine uneven by ±30 % never strays this far (its
  // slowest piece takes 1.86 times its fastest, and a rate learnt from one
  // fast piece must not take the next slow one for a change); one that
  // slows 2.5× is noticed on its first slow piece, so the next plan already
  // knows.
  static constexpr double kShift = 0.9;

 private:
  // Discounted sums over the priors and the observations.
  double weight_ = kPriorSeconds / kPriorAudioPerUnit;
  double audio_ = kPriorSeconds;
  double engine_ = kPriorSeconds * kPriorRealTimeFactor;
  double squares_ = kPriorSeconds * kPriorSpread * kPriorSpread;  // audio-weighted
  double firstAudio_ = 0;
  double firstEngine_ = 0;
  size_t observations_ = 0;
};

// Margin on a predicted ready time: kMarginSeconds, plus kMarginShare of the
// time from now to the prediction. The fixed part covers the work around a
// synthesis (the answer's path, reading the file, the pipe to the player);
// the share covers an estimate that is off, whose error grows with the
// synthesis still ahead. Replayed against espeak-ng's real durations for 9
// announcement texts at factors 0.8, 0.95 and 2.0, with an EngineRate that
// knew only the request's own pieces, a share of 0.1 never ran dry; 0.05 ran
// dry once (0.14 s), and 0.15 started up to 0.8 s later than 0.1.
inline constexpr double kMarginSeconds = 0.1;
inline constexpr double kMarginShare = 0.1;

// One piece as the planner sees it, in seconds since the request began.
struct PlannedPiece {
  double ready = 0;      // when its audio is, or is predicted to be, ready
  double audio = 0;      // how long its audio lasts
  bool known = false;    // ready and audio are facts, not predictions
  double synthesis = 0;  // predicted: the engine's seconds on it alone
};

// A margin that fits the engine, for EarliestStartWithSpread: the error of a
// predicted ready time is the sum of the errors of the syntheses still
// ahead of it, each a share of its own synthesis time. So piece k gets
// kMarginSeconds plus kSpreadDeviations times the engine's spread times the
// root of the sum of squares of the predicted synthesis times up to it: a
// long line gets a long margin, and many short lines, whose errors partly
// cancel, do not add up to seconds of waiting.
inline constexpr double kSpreadDeviations = 2.0;

// The earliest start, in seconds since the request began, from which
// playback of `pieces` (in playing order) never runs dry: the largest of
// ready(k) + margin(k) - audio(0..k-1), where a known piece has no margin and
// a predicted one gets kMarginSeconds + kMarginShare * (ready(k) - now). Never
// earlier than `now`; `now` for no pieces.
double EarliestStart(std::span<const PlannedPiece> pieces, double now);

// A piece of the request as the job knows it. A piece found in the phrase
// cache is ready when it was looked up (at once) with its exact length; the
// engine never makes it, so it moves no prediction of the engine's pieces,
// and the first line the engine takes up for the request is the first piece
// not cached, wherever it stands.
struct PieceProgress {
  size_t weight = 0;            // SpokenWeight of its text
  std::optional<double> ready;  // when its audio arrived, once it has
  double audio = 0;             // then: its audio's length
  bool cached = false;          // found in the cache: ready, and not the engine's
};

// The pieces' ready times and lengths: facts for those that arrived, and for
// the others predictions by `rate`, the engine taking them in order, each
// after the one before (the first outstanding one from the arrival of the
// piece before it, or from the request's start), and none before `now`.
std::vector<PlannedPiece> PredictPieces(std::span<const PieceProgress> pieces, double now,
                                        const EngineRate& rate);

// EarliestStart of PredictPieces: the start to aim for, in seconds since the
// request began. `ahead`: seconds of audio the player began to play when the
// request began, before the pieces (a lead-in, a chime). Pieces written while
// that plays follow it without a gap, so a start that falls within it is
// `now`: the pieces may go to the player as soon as they come.
double PlanStart(std::span<const PieceProgress> pieces, double now, const EngineRate& rate,
                 double ahead = 0);

// EarliestStart with the margin of kSpreadDeviations above, for an engine of
// `spread` (EngineRate::Spread). `rateSpread` (EngineRate::RateSpread) is an
// error common to every piece ahead, so it adds up with their synthesis
// times rather than with the root of their squares: piece k's margin is
// kMarginSeconds plus kSpreadDeviations times the root of spread² times the
// sum of the squares and rateSpread² times the square of the sum.
double EarliestStartWithSpread(std::span<const PlannedPiece> pieces, double now, double spread,
                               double rateSpread = 0);

// PlanStart with that margin, for the rate's Spread and RateSpread: the
// request's first line to the engine (its first piece not cached), while
// outstanding, predicted with the rate's FirstLineFactor; `ahead` as for
// PlanStart.
double PlanStartWithSpread(std::span<const PieceProgress> pieces, double now,
                           const EngineRate& rate, double ahead = 0);

}  // namespace vellaro
