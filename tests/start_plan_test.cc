// SPDX-License-Identifier: MIT
#include "start_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace vellaro {
namespace {

// The margin EarliestStart puts on a piece predicted `ahead` seconds from now.
double margin(double ahead) {
  return kMarginSeconds + kMarginShare * ahead;
}

TEST(StartPlanTest, LearnsTheEngineFromItsPieces) {
  EngineRate rate;
  EXPECT_DOUBLE_EQ(rate.AudioPerUnit(), EngineRate::kPriorAudioPerUnit);
  EXPECT_DOUBLE_EQ(rate.RealTimeFactor(), EngineRate::kPriorRealTimeFactor);

  // A slow engine: one piece of 40 units, 3 s of audio, 15 s of work. The
  // first observation outweighs the priors.
  rate.Observe(40, 3.0, 15.0);
  EXPECT_GT(rate.RealTimeFactor(), 4.0);
  EXPECT_LT(rate.RealTimeFactor(), 5.0);
  EXPECT_NEAR(rate.AudioPerUnit(), 3.0 / 40, 0.005);
  // Steady pieces bring the estimate close to the engine.
  for (int i = 0; i < 40; ++i) rate.Observe(40, 3.0, 15.0);
  EXPECT_NEAR(rate.RealTimeFactor(), 5.0, 0.05);

  // The machine gets faster, then slower: the estimate follows the recent
  // pieces, not the whole history.
  for (int i = 0; i < 40; ++i) rate.Observe(40, 3.0, 1.5);
  EXPECT_NEAR(rate.RealTimeFactor(), 0.5, 0.1);
  for (int i = 0; i < 5; ++i) rate.Observe(40, 3.0, 6.0);
  EXPECT_GT(rate.RealTimeFactor(), 1.0);

  // Nonsense is ignored.
  const double before = rate.RealTimeFactor();
  rate.Observe(0, 3.0, 1.0);
  rate.Observe(10, 0.0, 1.0);
  rate.Observe(10, 1.0, -1.0);
  rate.Observe(10, 1.0, std::nan(""));
  EXPECT_DOUBLE_EQ(rate.RealTimeFactor(), before);
  EXPECT_EQ(rate.observations(), 86u);
}

TEST(StartPlanTest, StartsWhereNoPieceComesTooLate) {
  struct Case {
    const char* name;
    std::vector<PlannedPiece> pieces;
    double now;
    double want;
  };
  const Case cases[] = {
      {"no pieces", {}, 2.0, 2.0},
      {"one piece", {{1.5, 3.0, true}}, 1.5, 1.5},
      {"all known: the latest need",
       {{1.0, 1.0, true}, {4.0, 2.0, true}, {5.0, 1.0, true}},
       5.0,
       5.0},
      {"known, and never before now", {{1.0, 3.0, true}, {2.0, 3.0, true}}, 2.5, 2.5},
      // A factor of 0.8 and even pieces: the first piece's end.
      {"even pieces, factor 0.8",
       {{1.6, 2.0, true}, {3.2, 2.0}, {4.8, 2.0}, {6.4, 2.0}, {8.0, 2.0}},
       1.6,
       1.6},
      // A short first piece before long ones: the second one's need.
      {"short first piece",
       {{0.4, 0.5, true}, {3.6, 4.0}, {6.8, 4.0}},
       0.4,
       3.6 + margin(3.2) - 0.5},
      // A factor of 2: the last piece's need, most of the text.
      {"factor 2",
       {{4.0, 2.0, true}, {8.0, 2.0}, {12.0, 2.0}, {16.0, 2.0}, {20.0, 2.0}},
       4.0,
       20.0 + margin(16.0) - 8.0},
      // A predicted piece gets a margin that grows with how far ahead it is.
      {"predicted", {{1.0, 0.2, true}, {2.0, 1.0}}, 1.0, 2.0 + margin(1.0) - 0.2},
      {"all predicted", {{0.8, 0.2}, {2.0, 1.0}}, 0.0, 2.0 + margin(2.0) - 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(EarliestStart(c.pieces, c.now), c.want, 1e-9);
  }
}

// A rate that has seen one engine for long: the priors no longer count.
EngineRate steady(double perUnit, double factor) {
  EngineRate rate;
  for (int i = 0; i < 400; ++i) rate.Observe(100, 100 * perUnit, 100 * perUnit * factor);
  return rate;
}

TEST(StartPlanTest, PredictsOutstandingPiecesOneAfterAnother) {
  const EngineRate rate = steady(0.05, 0.8);
  // Piece 0 arrived at 1.0 with 2.5 s of audio; 1 and 2 are outstanding.
  const std::vector<PieceProgress> pieces = {{50, 1.0, 2.5}, {100, {}, 0}, {20, {}, 0}};
  const std::vector<PlannedPiece> got = PredictPieces(pieces, 1.2, rate);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].known);
  EXPECT_DOUBLE_EQ(got[0].ready, 1.0);
  EXPECT_DOUBLE_EQ(got[0].audio, 2.5);
  EXPECT_FALSE(got[1].known);
  EXPECT_NEAR(got[1].audio, 5.0, 1e-3);
  EXPECT_NEAR(got[1].ready, 1.0 + 4.0, 1e-3);
  EXPECT_NEAR(got[2].ready, 5.0 + 0.8, 1e-3);

  // Overdue: the engine is still at it now, and the next follows from there.
  const std::vector<PlannedPiece> late = PredictPieces(pieces, 7.0, rate);
  EXPECT_DOUBLE_EQ(late[1].ready, 7.0);
  EXPECT_NEAR(late[2].ready, 7.8, 1e-3);

  // Nothing arrived yet: from the request's start.
  const std::vector<PieceProgress> none = {{50, {}, 0}};
  EXPECT_NEAR(PredictPieces(none, 0.5, rate)[0].ready, 2.0, 1e-3);
}

// Pieces from the cache are known at once; the engine makes only the others,
// one after another, whatever stands between them.
TEST(StartPlanTest, CachedPiecesAreReadyAtOnceAndLeaveTheEngineAlone) {
  const EngineRate rate = steady(0.05, 0.8);
  // Cached (3 s), made by the engine (5 s), cached (2 s), made (1 s).
  const std::vector<PieceProgress> pieces = {
      {60, 0.0, 3.0}, {100, {}, 0}, {40, 0.0, 2.0}, {20, {}, 0}};
  const std::vector<PlannedPiece> got = PredictPieces(pieces, 0.1, rate);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].known);
  EXPECT_TRUE(got[2].known);
  EXPECT_NEAR(got[1].ready, 4.0, 1e-3);
  EXPECT_NEAR(got[3].ready, 4.0 + 0.8, 1e-3) << "the engine starts on it after piece 1";
  // Piece 1 must be ready 3 s after playback starts: it is ready at 4.0
  // plus its margin.
  EXPECT_NEAR(PlanStart(pieces, 0.1, rate), 4.0 + kMarginSeconds + kMarginShare * 3.9 - 3.0, 1e-3);

  // A cached opening long enough to cover the engine's work: sound now.
  const std::vector<PieceProgress> opening = {{60, 0.0, 3.0}, {40, {}, 0}};
  EXPECT_DOUBLE_EQ(PlanStart(opening, 0.002, rate), 0.002);
  // Everything cached: sound now, whatever the engine's pace.
  const std::vector<PieceProgress> all = {{60, 0.0, 0.5}, {300, 0.0, 9.0}};
  EXPECT_DOUBLE_EQ(PlanStart(all, 0.001, steady(0.05, 5.0)), 0.001);
}

// Audio the player began with (a lead-in, a chime): a start it covers lets
// the pieces go at once, behind it; a later start is kept, as the pieces
// must not reach the player before it.
TEST(StartPlanTest, AudioAheadLetsThePiecesGoAtOnceWhenItCoversTheStart) {
  const EngineRate rate = steady(0.05, 0.8);
  // One outstanding piece of 2 s, ready at 1.6 s: the plain start is 1.6
  // plus its margin.
  const std::vector<PieceProgress> pieces = {{40, {}, 0}};
  const double plain = PlanStart(pieces, 0.0, rate);
  EXPECT_NEAR(plain, 1.6 + kMarginSeconds + kMarginShare * 1.6, 1e-3);
  struct Case {
    double ahead;
    double now;
    double want;
  };
  for (const Case& c : {Case{0, 0.0, plain}, Case{1.0, 0.0, plain}, Case{plain, 0.0, 0.0},
                        Case{3.0, 0.0, 0.0}, Case{3.0, 0.4, 0.4}}) {
    SCOPED_TRACE(c.ahead);
    EXPECT_NEAR(PlanStart(pieces, c.now, rate, c.ahead), c.want, 1e-9);
  }
}

// The plan of a whole request, re-made at each arrival, against what the
// engine really does: playback from the plan never runs dry.
TEST(StartPlanTest, PlansNeverRunDryWhenTheEngineKeepsItsRate) {
  struct Case {
    const char* name;
    double factor;
    std::vector<size_t> weights;
  };
  const Case cases[] = {
      {"even, 0.8", 0.8, {60, 60, 60, 60, 60}},
      {"short first, 0.8", 0.8, {5, 120, 150, 200}},
      {"short first, 0.95", 0.95, {8, 60, 90, 200, 40}},
      {"even, 2.0", 2.0, {60, 60, 60, 60}},
      {"long first, 0.5", 0.5, {200, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double perUnit = 0.06;
    const EngineRate rate = steady(perUnit, c.factor);
    // What the engine really does.
    std::vector<double> ready;
    double t = 0;
    for (size_t w : c.weights) ready.push_back(t += c.factor * perUnit * static_cast<double>(w));
    // Re-plan at each arrival until the plan is due.
    std::vector<PieceProgress> progress;
    for (size_t w : c.weights) progress.push_back({w, {}, 0});
    double start = 0;
    for (size_t k = 0; k < ready.size(); ++k) {
      progress[k].ready = ready[k];
      progress[k].audio = perUnit * static_cast<double>(c.weights[k]);
      start = PlanStart(progress, ready[k], rate);
      if (k + 1 == ready.size() || start < ready[k + 1]) break;
    }
    double at = start;
    for (size_t k = 0; k < ready.size(); ++k) {
      EXPECT_GE(at, ready[k]) << "runs dry before piece " << k;
      at += perUnit * static_cast<double>(c.weights[k]);
    }
    // And no later than needed plus the margins.
    double need = 0;
    double before = 0;
    for (size_t k = 0; k < ready.size(); ++k) {
      need = std::max(need, ready[k] - before);
      before += perUnit * static_cast<double>(c.weights[k]);
    }
    EXPECT_LE(start, need + kMarginSeconds + kMarginShare * ready.back());
  }
}

// An uneven engine shows in its spread; a cold first line, flagged as
// such, leaves the rate and the spread alone.
TEST(StartPlanTest, LearnsHowUnevenTheEngineIsAndSetsItsFirstLineApart) {
  EngineRate steady, uneven, cold, coldUnflagged;
  EXPECT_DOUBLE_EQ(steady.Spread(), EngineRate::kPriorSpread);
  for (int i = 0; i < 30; ++i) {
    steady.Observe(40, 3.0, 2.4);
    uneven.Observe(40, 3.0, i % 2 == 0 ? 2.4 * 0.7 : 2.4 * 1.3);
  }
  EXPECT_DOUBLE_EQ(steady.Spread(), EngineRate::kLeastSpread);
  EXPECT_NEAR(uneven.Spread(), 0.3, 0.05);
  EXPECT_NEAR(uneven.RealTimeFactor(), 0.8, 0.05);

  // Each request's first line at 2.4, the rest at 0.8.
  for (int request = 0; request < 4; ++request) {
    cold.Observe(40, 3.0, 3.0 * 2.4, true);
    coldUnflagged.Observe(40, 3.0, 3.0 * 2.4);
    for (int i = 0; i < 3; ++i) {
      cold.Observe(40, 3.0, 2.4);
      coldUnflagged.Observe(40, 3.0, 2.4);
    }
  }
  EXPECT_NEAR(cold.RealTimeFactor(), 0.8, 0.05);
  EXPECT_NEAR(cold.FirstLineFactor(), 2.4, 0.01);
  EXPECT_LT(cold.Spread(), 0.1);
  EXPECT_GT(coldUnflagged.RealTimeFactor(), 1.0);  // the fault a flag avoids
  EXPECT_GT(coldUnflagged.Spread(), 0.5);
  EXPECT_DOUBLE_EQ(steady.FirstLineFactor(), steady.RealTimeFactor());
}

// Predicted ready times and a spread in, start out: a long line gets a long
// margin, many short ones do not add up.
TEST(StartPlanTest, SizesEachMarginFromItsOwnSynthesisAndTheSpread) {
  const double spread = 0.2;
  const struct {
    const char* name;
    std::vector<PlannedPiece> pieces;
    double want;
  } cases[] = {
      {"no pieces", {}, 1.0},
      {"known only", {{2.0, 1.0, true}, {2.5, 1.0, true}}, 2.0},
      // A short greeting made, then 8 s of synthesis for 8.4 s of audio: the
      // long line's margin is 0.1 + 2 * 0.2 * 8 = 3.3 s.
      {"one long line after a greeting",
       {{1.0, 0.8, true}, {9.0, 8.4, false, 8.0}},
       9.0 + 0.1 + 2 * spread * 8.0 - 0.8},
      // Ten lines of 0.8 s synthesis each for 1 s of audio: the last one's
      // margin grows with the root of ten, not with ten.
      {"ten short lines",
       [] {
         std::vector<PlannedPiece> v;
         for (int i = 1; i <= 10; ++i) v.push_back({1.0 + 0.8 * i, 1.0, false, 0.8});
         return v;
       }(),
       1.8 + 0.1 + 2 * spread * 0.8},
      // A slow engine: the last line sets the start.
      {"slow engine",
       {{3.0, 1.0, false, 2.0}, {5.0, 1.0, false, 2.0}, {7.0, 1.0, false, 2.0}},
       7.0 + 0.1 + 2 * spread * std::sqrt(12.0) - 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(EarliestStartWithSpread(c.pieces, 1.0, spread), c.want, 1e-9);
  }
  // Against the margin by time ahead, the long line gets more; twenty short
  // lines at a factor of 1 from an engine of spread 0.1 get less (0.99 s on
  // the last against 2.1 s).
  EXPECT_GT(EarliestStartWithSpread(cases[2].pieces, 1.0, spread),
            EarliestStart(cases[2].pieces, 1.0));
  std::vector<PlannedPiece> even;
  for (int i = 1; i <= 20; ++i) even.push_back({1.0 + i, 1.0, false, 1.0});
  EXPECT_NEAR(EarliestStartWithSpread(even, 1.0, 0.1), 2.0 + 0.1 + 0.2 * std::sqrt(20.0), 1e-9);
  EXPECT_NEAR(EarliestStart(even, 1.0), 2.0 + 0.1 + 0.1 * 20, 1e-9);
  // A rate that may itself be off errs the same way on every piece ahead:
  // that part of the margin grows with the sum of their synthesis, here 6 s
  // on the slow engine's last line, against the root of 12 for the spread.
  EXPECT_NEAR(EarliestStartWithSpread(cases[4].pieces, 1.0, spread, spread),
              7.0 + 0.1 + 2 * spread * std::sqrt(12.0 + 36.0) - 2.0, 1e-9);
}

// A request's first line as the engine's pace: each engine as its lines show
// it, {factor, first line of a request}, 3 s of audio and 40 units each.
TEST(StartPlanTest, AFirstLineSlowerThanEveryLineBeforeItIsASlowdown) {
  using Line = std::pair<double, bool>;
  const struct {
    const char* name;
    std::vector<Line> lines;
    double pace;  // the rate after the last line
    double tolerance;
  } cases[] = {
      // Slowed while idle: the next request's first line shows it, and the
      // rest of that request is planned for it.
      {"slows between two requests", {{0.6, true}, {0.6, false}, {1.5, true}}, 1.5, 0.01},
      // Cold on every first line: that is the first line's own pace.
      {"cold first lines",
       {{2.4, true}, {0.8, false}, {0.8, false}, {2.4, true}, {0.8, false}, {2.4, true}},
       0.8,
       0.05},
      // A fresh engine has no pace of its own to compare its first line to.
      {"a fresh engine's cold first line", {{2.4, true}, {0.8, false}, {0.8, false}}, 0.8, 0.2},
      // A first line as slow as the first lines before it is no change.
      {"first lines slower than the rest",
       {{1.2, true}, {0.6, false}, {1.3, true}, {0.6, false}},
       0.6,
       0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRate rate;
    for (const auto& [factor, first] : c.lines) rate.Observe(40, 3.0, 3.0 * factor, first);
    EXPECT_NEAR(rate.RealTimeFactor(), c.pace, c.tolerance);
  }
}

// The first piece, while outstanding, is foretold with the first line's
// factor; the rest with the rate.
TEST(StartPlanTest, PlansTheFirstLineWithItsOwnFactor) {
  EngineRate rate;
  for (int i = 0; i < 20; ++i) {
    rate.Observe(40, 3.0, 3.0 * 2.0, true);
    rate.Observe(40, 3.0, 3.0 * 0.5);
  }
  const double perUnit = rate.AudioPerUnit();
  const std::vector<PieceProgress> pieces = {{40, {}, 0}, {40, {}, 0}};
  const double first = 2.0 * perUnit * 40, second = 0.5 * perUnit * 40;
  const double spread = rate.Spread();
  const double want = std::max(
      first + kMarginSeconds + kSpreadDeviations * spread * first,
      first + second + kMarginSeconds +
          kSpreadDeviations * spread * std::sqrt(first * first + second * second) - perUnit * 40);
  EXPECT_NEAR(PlanStartWithSpread(pieces, 0, rate), want, 1e-6);
  // The old plan knows no first line: the same piece is foretold at 0.5.
  EXPECT_LT(PlanStart(pieces, 0, rate), want);
}

// Each engine as the pieces show it (40 units, 3 s of audio each, the
// factors in order): how far the rate is from the engine's pace after the
// last piece, and whether it ever took the engine for one that changed pace.
TEST(StartPlanTest, NoticesAnEngineThatSlowsDownOnItsFirstSlowPiece) {
  const struct {
    const char* name;
    std::vector<double> factors;
    double pace;       // the engine's pace after the last piece
    double tolerance;  // the rate's distance from it
    double highest;    // no rate on the way above this
  } cases[] = {
      {"steady", {0.8, 0.8, 0.8, 0.8, 0.8, 0.8}, 0.8, 0.02, 0.83},
      // A board that throttles: the first slow piece moves the rate to it.
      {"slows 2.5x after two lines", {0.6, 0.6, 1.5}, 1.5, 0.01, 1.5},
      {"slows after a long steady run",
       [] {
         std::vector<double> v(30, 0.6);
         v.push_back(1.5);
         return v;
       }(),
       1.5, 0.01, 1.5},
      // ±30 % around 0.8 is unevenness, never a change of pace.
      {"uneven", {0.56, 1.04, 0.56, 1.04, 1.04, 0.56, 1.04, 0.56}, 0.8, 0.1, 0.9},
      // Faster is learnt over pieces: a slow estimate only waits longer.
      {"speeds up", {1.5, 1.5, 0.6}, 0.6, 1.0, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRate rate;
    double highest = 0;  // after the first piece, which the priors blur
    for (size_t i = 0; i < c.factors.size(); ++i) {
      rate.Observe(40, 3.0, 3.0 * c.factors[i]);
      if (i > 0) highest = std::max(highest, rate.RealTimeFactor());
    }
    EXPECT_NEAR(rate.RealTimeFactor(), c.pace, c.tolerance);
    EXPECT_LE(highest, c.highest);
  }
  // After thirty pieces at 0.6, one at 1.5: the very next plan allows for
  // the slow engine, where it had run the player dry by seconds.
  EngineRate rate;
  for (int i = 0; i < 30; ++i) rate.Observe(40, 3.0, 3.0 * 0.6);
  const std::vector<PieceProgress> pieces = {{40, 1.5 * 3.0, 3.0}, {40, {}, 0}, {40, {}, 0}};
  const double before = PlanStartWithSpread(pieces, 1.5 * 3.0, rate);
  rate.Observe(40, 3.0, 3.0 * 1.5);
  const double after = PlanStartWithSpread(pieces, 1.5 * 3.0, rate);
  // Made at 1.5, the third piece is ready at 13.5 s and plays after 6 s of
  // audio: no start before 7.5 s keeps the player fed.
  EXPECT_LT(before, 7.5);
  EXPECT_GE(after, 7.5);
  EXPECT_LT(rate.Spread(), 0.1);  // a change of pace is no unevenness
}

// The margin is for a predicted ready time, which is wrong by the engine's
// unevenness and by the weights' error on the audio alike: a steady engine
// whose pieces last 20 % more or less than their weights foretell is as
// uneven to the planner as an engine uneven by 20 %.
TEST(StartPlanTest, TheSpreadHoldsTheWeightsErrorToo) {
  EngineRate steady, misweighed;
  for (int i = 0; i < 30; ++i) {
    steady.Observe(40, 3.0, 3.0 * 0.8);
    const double audio = i % 2 == 0 ? 3.0 * 0.8 : 3.0 * 1.2;
    misweighed.Observe(40, audio, audio * 0.8);
  }
  EXPECT_DOUBLE_EQ(steady.Spread(), EngineRate::kLeastSpread);
  EXPECT_NEAR(misweighed.Spread(), 0.2, 0.03);
  EXPECT_NEAR(misweighed.RealTimeFactor(), 0.8, 0.01);  // the factor is true
}

// A fresh engine's first request: its first line is all that is known of
// it, and an engine at twice real time must not be foretold at the priors'
// pace for the lines after it. Nor is one line's pace sure: every later
// piece may be off by that line's error, so the margin holds the rate's
// spread besides the piece's own (the root of two of them, for one piece).
TEST(StartPlanTest, AFreshEnginesFirstLineStandsInForTheRest) {
  const std::vector<PieceProgress> pieces = {{40, 2.0, 1.0}, {200, {}, 0}};
  EngineRate slow, prior;
  slow.Observe(40, 1.0, 2.0, true);
  prior.Observe(40, 1.0, 1.0, true);
  EXPECT_DOUBLE_EQ(slow.RateSpread(), slow.Spread());
  const double second = slow.AudioPerUnit() * 200;
  EXPECT_NEAR(PlanStartWithSpread(pieces, 2.0, slow),
              2.0 + 2.0 * second + kMarginSeconds +
                  kSpreadDeviations * slow.Spread() * std::sqrt(2.0) * 2.0 * second - 1.0,
              1e-6);
  EXPECT_GT(PlanStartWithSpread(pieces, 2.0, slow), PlanStartWithSpread(pieces, 2.0, prior) + 1);
  // Once the rest has been seen, a slow first line foretells only itself,
  // and the rate is no longer one line's.
  slow.Observe(40, 1.0, 0.5);
  EXPECT_DOUBLE_EQ(slow.RateSpread(), 0);
  EXPECT_LT(PlanStartWithSpread(pieces, 2.0, slow), PlanStartWithSpread(pieces, 2.0, prior));
}

// The request's first line to the engine is its first piece not found in the
// cache: an engine slow on first lines is slow on that one, wherever it
// stands, and a cached opening before it must not hide that. Progress in,
// predicted ready times and the start out.
TEST(StartPlanTest, TheFirstLineAfterACachedOpeningKeepsItsOwnFactor) {
  EngineRate rate;
  for (int i = 0; i < 20; ++i) {
    rate.Observe(40, 3.0, 3.0 * 2.0, true);
    rate.Observe(40, 3.0, 3.0 * 0.5);
  }
  const double a = rate.AudioPerUnit() * 40;  // audio of a piece of weight 40
  const double cold = rate.FirstLineFactor() * a, warm = rate.RealTimeFactor() * a;
  ASSERT_NEAR(rate.FirstLineFactor(), 2.0, 0.01);
  ASSERT_NEAR(rate.RealTimeFactor(), 0.5, 0.01);
  const PieceProgress cached{60, 0.0, 3.0, true};
  const PieceProgress made{60, 1.0, 3.0, false};
  const PieceProgress outstanding{40, {}, 0};
  const struct {
    const char* name;
    std::vector<PieceProgress> progress;
    double now;
    std::vector<PlannedPiece> want;  // as the planner should foresee them
  } cases[] = {
      {"nothing arrived", {outstanding}, 0.0, {{cold, a, false, cold}}},
      {"a cached opening", {cached, outstanding}, 0.01, {{0.0, 3.0, true}, {cold, a, false, cold}}},
      {"two cached pieces, then two lines",
       {cached, cached, outstanding, outstanding},
       0.01,
       {{0.0, 3.0, true}, {0.0, 3.0, true}, {cold, a, false, cold}, {cold + warm, a, false, warm}}},
      {"an opening the engine made",
       {made, outstanding},
       1.0,
       {{1.0, 3.0, true}, {1.0 + warm, a, false, warm}}},
      {"a cached piece after a line the engine made",
       {made, {60, 1.0, 3.0, true}, outstanding},
       1.0,
       {{1.0, 3.0, true}, {1.0, 3.0, true}, {1.0 + warm, a, false, warm}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(PlanStartWithSpread(c.progress, c.now, rate),
                EarliestStartWithSpread(c.want, c.now, rate.Spread()), 1e-9);
  }
  // The fault it keeps away: the line after a cached opening foretold at the
  // warm pace, a start too early for an engine that is slow on it.
  const std::vector<PieceProgress> opening = {{60, 0.0, 1.0, true}, outstanding};
  EXPECT_GT(PlanStartWithSpread(opening, 0.01, rate), cold - 1.0);
}

}  // namespace
}  // namespace vellaro
