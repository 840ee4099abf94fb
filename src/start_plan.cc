#include "start_plan.h"

#include <algorithm>

namespace vellaro {

void EngineRate::Observe(size_t weight, double audioSeconds, double engineSeconds) {
  // NaN fails every comparison, so it is refused here too.
  if (weight == 0 || !(audioSeconds > 0) || !(engineSeconds >= 0)) return;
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

std::vector<PlannedPiece> PredictPieces(std::span<const PieceProgress> pieces, double now,
                                        const EngineRate& rate) {
  std::vector<PlannedPiece> out;
  out.reserve(pieces.size());
  const double perUnit = rate.AudioPerUnit();
  const double factor = rate.RealTimeFactor();
  double engineFree = 0;  // when the engine could start on the next piece
  bool first = true;      // the next outstanding piece is the first one
  for (const PieceProgress& p : pieces) {
    if (p.ready) {
      out.push_back({*p.ready, p.audio, true});
      // A piece from the cache is ready early without the engine: the engine
      // is still where the pieces it made left it.
      engineFree = std::max(engineFree, *p.ready);
      continue;
    }
    const double audio = perUnit * static_cast<double>(p.weight);
    double ready = engineFree + factor * audio;
    if (first) ready = std::max(ready, now);
    first = false;
    out.push_back({ready, audio, false});
    engineFree = ready;
  }
  return out;
}

double PlanStart(std::span<const PieceProgress> pieces, double now, const EngineRate& rate) {
  const std::vector<PlannedPiece> planned = PredictPieces(pieces, now, rate);
  return EarliestStart(planned, now);
}

}  // namespace vellaro
