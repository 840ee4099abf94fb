// SPDX-License-Identifier: MIT
#include "start_plan.h"

#include <algorithm>
#include <cmath>

namespace vellaro {

void EngineRate::Observe(size_t weight, double audioSeconds, double engineSeconds, bool firstLine) {
  // NaN fails every comparison, so it is refused here too.
  if (weight == 0 || !(audioSeconds > 0) || !(engineSeconds >= 0)) return;
  if (firstLine) {
    const double factor = engineSeconds / audioSeconds;
    if (observations_ > 0 && firstAudio_ > 0 &&
        factor > (1 + kShift) * std::max(RealTimeFactor(), FirstLineFactor())) {
      // Slower than any line the engine gave of late, cold or warm: what
      // came before tells the pace of neither.
      engine_ = audio_ * factor;
      firstEngine_ = firstAudio_ * factor;
    }
    firstAudio_ = firstAudio_ * kForget + audioSeconds;
    firstEngine_ = firstEngine_ * kForget + engineSeconds;
    return;
  }
  const double factor = engineSeconds / audioSeconds;
  if (observations_ > 0 && factor > (1 + kShift) * RealTimeFactor()) {
    // The engine slowed down (a board that throttles): what came before no
    // longer tells its pace, and a change of pace is no unevenness. The audio
    // per unit stays, and with it what the weights foretell.
    engine_ = audio_ * factor;
  } else {
    // The error of what the planner foretold for the piece, from the weight
    // and the rate together: the margin is there for both.
    const double foretold = RealTimeFactor() * AudioPerUnit() * static_cast<double>(weight);
    const double off = engineSeconds / foretold - 1;
    squares_ = squares_ * kForget + audioSeconds * off * off;
  }
  weight_ = weight_ * kForget + static_cast<double>(weight);
  audio_ = audio_ * kForget + audioSeconds;
  engine_ = engine_ * kForget + engineSeconds;
  ++observations_;
}

double EngineRate::AudioPerUnit() const {
  return audio_ / weight_;
}

double EngineRate::RealTimeFactor() const {
  return engine_ / audio_;
}

double EngineRate::FirstLineFactor() const {
  return firstAudio_ > 0 ? firstEngine_ / firstAudio_ : RealTimeFactor();
}

double EngineRate::Spread() const {
  return std::max(kLeastSpread, std::sqrt(squares_ / audio_));
}

double EarliestStart(std::span<const PlannedPiece> pieces, double now) {
  double start = now;
  double before = 0;  // audio of the pieces before
  for (const PlannedPiece& p : pieces) {
    const double margin =
        p.known ? 0 : kMarginSeconds + kMarginShare * std::max(0.0, p.ready - now);
    start = std::max(start, p.ready + margin - before);
    before += p.audio;
  }
  return start;
}

namespace {

std::vector<PlannedPiece> predict(std::span<const PieceProgress> pieces, double now,
                                  const EngineRate& rate, double firstFactor) {
  std::vector<PlannedPiece> out;
  out.reserve(pieces.size());
  const double perUnit = rate.AudioPerUnit();
  // An engine whose only observation is a first line (a fresh engine's first
  // request) has shown no other pace: the priors would foretell a slow engine
  // as fast as speech. A first line is no faster than the rest, so it stands
  // in for them until they are seen.
  const double factor = rate.observations() > 0
                            ? rate.RealTimeFactor()
                            : std::max(rate.RealTimeFactor(), rate.FirstLineFactor());
  double engineFree = 0;  // when the engine could start on the next piece
  bool first = true;      // the next outstanding piece is the first one
  bool firstLine = true;  // the engine has answered no line of the request
  for (const PieceProgress& p : pieces) {
    if (p.ready) {
      out.push_back({*p.ready, p.audio, true});
      // A piece from the cache is ready early without the engine: the engine
      // is still where the pieces it made left it.
      engineFree = std::max(engineFree, *p.ready);
      if (!p.cached) firstLine = false;
      continue;
    }
    const double audio = perUnit * static_cast<double>(p.weight);
    const double synthesis = (firstLine ? firstFactor : factor) * audio;
    firstLine = false;
    double ready = engineFree + synthesis;
    if (first) ready = std::max(ready, now);
    first = false;
    out.push_back({ready, audio, false, synthesis});
    engineFree = ready;
  }
  return out;
}

}  // namespace

std::vector<PlannedPiece> PredictPieces(std::span<const PieceProgress> pieces, double now,
                                        const EngineRate& rate) {
  return predict(pieces, now, rate, rate.RealTimeFactor());
}

double PlanStart(std::span<const PieceProgress> pieces, double now, const EngineRate& rate,
                 double ahead) {
  const std::vector<PlannedPiece> planned = PredictPieces(pieces, now, rate);
  const double start = EarliestStart(planned, now);
  return start <= ahead ? now : start;
}

double EarliestStartWithSpread(std::span<const PlannedPiece> pieces, double now, double spread,
                               double rateSpread) {
  double start = now;
  double before = 0;   // audio of the pieces before
  double squares = 0;  // of the predicted synthesis times so far
  double sum = 0;      // of the same
  for (const PlannedPiece& p : pieces) {
    double margin = 0;
    if (!p.known) {
      squares += p.synthesis * p.synthesis;
      sum += p.synthesis;
      margin = kMarginSeconds + kSpreadDeviations * std::sqrt(spread * spread * squares +
                                                              rateSpread * rateSpread * sum * sum);
    }
    start = std::max(start, p.ready + margin - before);
    before += p.audio;
  }
  return start;
}

double PlanStartWithSpread(std::span<const PieceProgress> pieces, double now,
                           const EngineRate& rate, double ahead) {
  const std::vector<PlannedPiece> planned = predict(pieces, now, rate, rate.FirstLineFactor());
  const double start = EarliestStartWithSpread(planned, now, rate.Spread(), rate.RateSpread());
  return start <= ahead ? now : start;
}

}  // namespace vellaro
