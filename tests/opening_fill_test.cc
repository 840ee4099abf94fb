// SPDX-License-Identifier: MIT
// The silence that keeps a player fed between the opening and the speech:
// the arithmetic with moments given as values, and the feeder against a real
// child that records what it gets.
#include "opening_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "command_lines.h"
#include "player_testing.h"
#include "speech_testing.h"

namespace vellaro {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteScript;

const FillClock::time_point kStart = FillClock::time_point{} + 1000s;

WavFormat Mono22k() {
  return WavFormat{};
}

WavFormat Stereo48k() {
  WavFormat f;
  f.channels = 2;
  f.sampleRate = 48000;
  return f;
}

// 1.2 s of opening at 22050 Hz mono: 26460 frames.
constexpr size_t kChimeBytes = 26460 * 2;

struct DueCase {
  const char* name;
  WavFormat format;
  size_t openingBytes;
  size_t filledBefore;
  FillClock::duration at;  // after the opening went to the player
  size_t due;
};

std::ostream& operator<<(std::ostream& os, const DueCase& c) {
  return os << c.name;
}

class OpeningFillDueTest : public ::testing::TestWithParam<DueCase> {};

TEST_P(OpeningFillDueTest, KeepsTheLeadAheadOfThePlayer) {
  const DueCase& c = GetParam();
  OpeningFill fill(c.format, c.openingBytes, kStart, 150ms, 50ms);
  fill.Wrote(c.filledBefore);
  const size_t due = fill.Due(kStart + c.at);
  EXPECT_EQ(due, c.due);
  EXPECT_EQ(due % c.format.FrameBytes(), 0u) << "whole frames only";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, OpeningFillDueTest,
    ::testing::Values(
        // While the chime plays with more than the lead left, nothing is due:
        // silence written now would only delay the speech.
        DueCase{"AtTheStart", Mono22k(), kChimeBytes, 0, 0s, 0},
        DueCase{"ClockBeforeTheStart", Mono22k(), kChimeBytes, 0, -5s, 0},
        DueCase{"MoreThanTheLeadLeft", Mono22k(), kChimeBytes, 0, 1049ms, 0},
        // Just under 150 ms left: topped up to 200 ms ahead (played 23174
        // frames, so 27584 are wanted).
        DueCase{"TheLeadLeft", Mono22k(), kChimeBytes, 0, 1051ms, (27584 - 26460) * 2},
        DueCase{"LessThanTheLeadLeft", Mono22k(), kChimeBytes, 0, 1100ms, 2205 * 2},
        DueCase{"ToppedUpAlready", Mono22k(), kChimeBytes, 2205 * 2, 1100ms, 0},
        // A feeder that woke late catches up at once rather than by steps.
        DueCase{"LongPastTheEnd", Mono22k(), kChimeBytes, 0, 3s, (66150 + 4410 - 26460) * 2},
        DueCase{"StereoFrames", Stereo48k(), 48000 * 4, 0, 900ms, (43200 + 9600 - 48000) * 4},
        // Half a frame already filled is never filled again (a count of
        // whole frames is kept).
        DueCase{"OddOpeningRoundsDown", Mono22k(), kChimeBytes + 1, 0, 1100ms, 2205 * 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Due turns non-zero exactly at NextAt, and a top-up moves NextAt by the
// step.
TEST(OpeningFillTest, NextAtIsWhenTheFillFallsDue) {
  OpeningFill fill(Mono22k(), kChimeBytes, kStart, 150ms, 50ms);
  const FillClock::time_point next = fill.NextAt();
  EXPECT_EQ(fill.Due(next - 1ms), 0u);
  EXPECT_GT(fill.Due(next), 0u);
  EXPECT_LE(next - kStart, 1051ms);
  EXPECT_GE(next - kStart, 1049ms);
  fill.Wrote(fill.Due(next));
  EXPECT_EQ(fill.filled(), (23153 + 4410 - 26460) * 2u);
  EXPECT_NEAR(std::chrono::duration<double>(fill.NextAt() - next).count(), 0.05, 0.0001);
}

// A feeder that wakes at NextAt, or late by up to a wake-up's slack, never
// lets the written audio fall behind the player's position, and never runs
// more than the lead, the step and its lateness ahead: the speech waits
// behind no more silence than that.
TEST(OpeningFillTest, AFeederWakingAtNextAtNeverRunsDry) {
  for (const FillClock::duration late : {0ms, 7ms, 24ms}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(late).count());
    OpeningFill fill(Mono22k(), kChimeBytes, kStart, 150ms, 50ms);
    const auto ahead = [&](FillClock::time_point now) {
      const double written = static_cast<double>(kChimeBytes + fill.filled()) / (22050 * 2);
      return written - std::chrono::duration<double>(now - kStart).count();
    };
    double least = 10, most = 0;
    for (FillClock::time_point now = kStart; now < kStart + 20s;) {
      now = std::max(now, fill.NextAt() + late);
      least = std::min(least, ahead(now));
      fill.Wrote(fill.Due(now));
      most = std::max(most, ahead(now));
    }
    EXPECT_GT(least, 0.150 - 0.025) << "the player would have run dry";
    EXPECT_LE(most, 0.200 + 0.0001);
    EXPECT_GT(fill.filled(), 0u);
  }
}

// The feeder against a player that appends what it gets to a file.
class SilenceFeederTest : public ::testing::Test {
 protected:
  std::unique_ptr<StreamPlayer> start() {
    return StartScriptedPlayer(dir, "exec cat > '" + dir / "got" + "'\n");
  }
  std::string got() const { return ReadFile(dir / "got"); }

  TempDir dir;
};

// An opening that has long played out: the silence goes out at once, in
// whole frames of zeros, and what Stop counts is what the player got; the
// speech written after Stop follows it directly.
TEST_F(SilenceFeederTest, FillsAfterTheOpeningAndStopsBeforeTheSpeech) {
  std::unique_ptr<StreamPlayer> player = start();
  ASSERT_TRUE(player);
  Result<std::unique_ptr<SilenceFeeder>> feeder =
      SilenceFeeder::Start(*player, WavFormat{}, 2, FillClock::now() - 2s);
  ASSERT_TRUE(feeder.ok()) << feeder.text();
  ASSERT_TRUE(WaitUntil([&] { return got().size() >= 2 * 22050 * 2; })) << got().size();
  const size_t filled = feeder.value()->Stop();
  EXPECT_EQ(feeder.value()->Stop(), filled) << "a second Stop changes nothing";
  ASSERT_TRUE(player->Write("\x11\x11", -1).ok());
  ASSERT_TRUE(player->Finish().ok());
  const std::string all = got();
  ASSERT_EQ(all.size(), filled + 2);
  EXPECT_EQ(filled % 2, 0u);
  EXPECT_EQ(all.find_first_not_of('\0'), filled) << "zeros, then the speech";
}

// An opening still playing: Stop comes before anything is due, and the
// player gets nothing from the feeder.
TEST_F(SilenceFeederTest, NothingWhileTheOpeningPlays) {
  std::unique_ptr<StreamPlayer> player = start();
  ASSERT_TRUE(player);
  Result<std::unique_ptr<SilenceFeeder>> feeder =
      SilenceFeeder::Start(*player, WavFormat{}, 60 * 22050 * 2, FillClock::now());
  ASSERT_TRUE(feeder.ok()) << feeder.text();
  EXPECT_EQ(feeder.value()->Stop(), 0u);
  ASSERT_TRUE(player->Finish().ok());
  EXPECT_EQ(got(), "");
}

// A player that ends (a STOP kills it) ends the feeder's writes; Stop then
// returns at once with what went out before.
TEST_F(SilenceFeederTest, APlayerThatEndsEndsTheFill) {
  WriteScript(dir / "aplay", "head -c 100 > '" + dir / "got" + "'\n");
  const char* old = std::getenv("PATH");
  ScopedEnv path("PATH", dir.path() + ":" + (old != nullptr ? old : "/usr/bin:/bin"));
  Result<ChildSpec> command = PlayerCommand("", PlayerInput::Stream(WavFormat{}));
  ASSERT_TRUE(command.ok());
  Result<Child> child = Child::Start(command.value());
  ASSERT_TRUE(child.ok());
  Result<std::unique_ptr<StreamPlayer>> player = StreamPlayer::Adopt(std::move(child.value()));
  ASSERT_TRUE(player.ok());
  Result<std::unique_ptr<SilenceFeeder>> feeder =
      SilenceFeeder::Start(*player.value(), WavFormat{}, 2, FillClock::now() - 600s);
  ASSERT_TRUE(feeder.ok()) << feeder.text();
  ASSERT_TRUE(WaitUntil([&] { return got().size() == 100; }));
  feeder.value()->Stop();
  const Result<ChildOutcome> outcome = player.value()->Finish();
  ASSERT_TRUE(outcome.ok()) << outcome.text();
}

}  // namespace
}  // namespace vellaro
