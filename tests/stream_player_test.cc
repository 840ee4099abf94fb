// SPDX-License-Identifier: MIT
#include "stream_player.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "command_lines.h"
#include "player_testing.h"
#include "speech_testing.h"
#include "start_thread.h"

namespace vellaro {
namespace {

using testing::CountOpenFds;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteScript;

// Runs each test with SIGPIPE at its default action, under which one unhandled signal from a write
// to a dead player would end the whole test program. Every test also has to give back each
// descriptor it opened.
class StreamPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // Counted once the temporary directory exists, so whatever that holds is already in the
    // baseline.
    fdsBefore = CountOpenFds();
    // A dying player must not take the test with it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &savedPipe);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &savedPipe, nullptr);
    // The test body's locals are destroyed by now, so a player held there has already let go of
    // its pipes.
    EXPECT_EQ(CountOpenFds(), fdsBefore) << "descriptor leak";
  }

  // A player whose body is `script`, started for 16-bit mono at 22050 Hz.
  std::unique_ptr<StreamPlayer> start(const std::string& script) {
    // The arguments go to `args` as one line before the body runs, so a body that exits at once
    // still leaves them to check.
    return StartScriptedPlayer(dir, "echo \"$@\" > '" + dir / "args" + "'\n" + script);
  }

  // Folds outcome and error into one string, so a single comparison covers "exit status 0" as well
  // as "wait: child already reaped".
  static std::string text(const Result<ChildOutcome>& r) {
    return r.ok() ? r.value().Text() : r.text();
  }

  TempDir dir;
  int fdsBefore = 0;
  struct sigaction savedPipe {};
};

// A player whose error-output thread the system refuses is no player: the
// request fails with the reason, and the child and its pipes are gone.
TEST_F(StreamPlayerTest, ARefusedThreadFailsTheStartAndLeavesNothing) {
  WriteScript(dir / "aplay", "exec cat > /dev/null");
  const char* old = std::getenv("PATH");
  // The script's directory comes first so that its aplay is the one found; the old PATH stays
  // behind it because the script itself needs cat.
  ScopedEnv path("PATH", dir.path() + ":" + (old != nullptr ? old : "/usr/bin:/bin"));
  Result<ChildSpec> command = PlayerCommand("", PlayerInput::Stream(WavFormat{}));
  ASSERT_TRUE(command.ok()) << command.text();
  Result<Child> child = Child::Start(command.value());
  ASSERT_TRUE(child.ok()) << child.text();
  // Read before the move below, which gives the child away.
  const pid_t pid = child.value().pid();
  // Set up only after the child runs, so the refusal meets Adopt and not Child::Start.
  ScopedThreadRefusal refuse;
  Result<std::unique_ptr<StreamPlayer>> player = StreamPlayer::Adopt(std::move(child.value()));
  ASSERT_FALSE(player.ok());
  EXPECT_EQ(player.text(), "drain: thread: resource temporarily unavailable");
  EXPECT_TRUE(testing::Reaped(pid));
}

TEST_F(StreamPlayerTest, CommandLines) {
  WriteScript(dir / "aplay", "exit 0");
  // With nothing else in PATH, an aplay installed on the system cannot be picked up.
  ScopedEnv path("PATH", dir.path());
  struct Case {
    std::string device;
    WavFormat format;
    std::string want;  // the arguments after argument zero, or the error
    int periodUs = 0;
  };
  // A format reads tag, channels, rate, bits: {1, 2, 48000, 24} gives S24_3LE, -r 48000 and -c 2,
  // while tag 3 with 32 bits gives FLOAT_LE. A period of 0 adds no --period-time.
  const Case cases[] = {
      {"", {1, 1, 22050, 16}, "-q --start-delay=1000 -t raw -f S16_LE -r 22050 -c 1 -"},
      {"plughw:1,0",
       {1, 2, 48000, 24},
       "-q -D plughw:1,0 --start-delay=1000 -t raw -f S24_3LE -r 48000 -c 2 -"},
      {"a b; c",
       {3, 1, 16000, 32},
       "-q -D a b; c --start-delay=1000 -t raw -f FLOAT_LE -r 16000 -c 1 -"},
      {"", {1, 1, 8000, 12}, "wav: unsupported sample format: tag 1, 12 bits"},
      {"",
       {1, 1, 22050, 16},
       "-q --start-delay=1000 --period-time=25000 -t raw -f S16_LE -r 22050 -c 1 -",
       25000},
  };
  for (const Case& c : cases) {
    Result<ChildSpec> command = PlayerCommand(c.device, PlayerInput::Stream(c.format, c.periodUs));
    std::string got;
    if (command.ok()) {
      EXPECT_EQ(command.value().argv[0], "aplay");
      EXPECT_EQ(command.value().path, dir / "aplay");
      for (size_t i = 1; i < command.value().argv.size(); ++i) {
        got += (i > 1 ? " " : "") + command.value().argv[i];
      }
    }
    EXPECT_EQ(command.ok() ? got : command.text(), c.want);
  }
  // Shadows the earlier setting with a directory that was never made, so the lookup has nowhere to
  // succeed.
  ScopedEnv none("PATH", dir / "nothing");
  EXPECT_EQ(PlayerCommand("", PlayerInput::Stream({})).text(),
            "exec: \"aplay\": executable file not found in $PATH");
}

TEST_F(StreamPlayerTest, PlaysEverythingWrittenThenEnds) {
  auto player = start("cat > '" + dir / "out" + "'");
  ASSERT_TRUE(player);
  std::string all;
  for (int piece = 0; piece < 3; ++piece) {
    // A different letter for each piece makes a lost or swapped piece show up in the comparison.
    const std::string bytes(400 * 1024, static_cast<char>('a' + piece));  // beyond a pipe's room
    Result<Flow> w = player->Write(bytes, -1);
    ASSERT_TRUE(w.ok() && w.value() == Flow::Done) << (w.ok() ? "" : w.text());
    all += bytes;
  }
  EXPECT_EQ(text(player->Finish()), "exit status 0");
  // Read only after Finish has reported the exit, when cat has written all it will write.
  EXPECT_EQ(ReadFile(dir / "out"), all);
  EXPECT_EQ(ReadFile(dir / "args"), "-q --start-delay=1000 -t raw -f S16_LE -r 22050 -c 1 -\n");
  EXPECT_EQ(text(player->Finish()), "wait: child already reaped");
}

TEST_F(StreamPlayerTest, APlayerThatDiesEarlyIsAnEndNotASignal) {
  auto player = start("head -c 10 > /dev/null; exit 2");
  ASSERT_TRUE(player);
  // 1048576 bytes are far more than the pipe and the script's small read can take, so the write is
  // still under way when the reader goes.
  Result<Flow> w = player->Write(std::string(1 << 20, 's'), -1);
  ASSERT_TRUE(w.ok()) << w.text();
  // An early end is a value, not an error; the reason comes from Finish.
  EXPECT_EQ(w.value(), Flow::Ended);
  EXPECT_EQ(text(player->Finish()), "exit status 2");
  sigset_t pending;
  ::sigpending(&pending);
  // If SIGPIPE were blocked around the write and not consumed, it would stay pending and strike
  // once unblocked.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
}

TEST_F(StreamPlayerTest, ErrorOutputIsDrainedAndBounded) {
  // 300000 bytes overfill a pipe, so the script reaches its exit only if its error output is read
  // while it runs.
  auto player = start(
      "echo 'aplay: main:831: audio open error: No such file or directory' >&2\n"
      "head -c 300000 /dev/zero | tr '\\0' u >&2\n"
      "exit 1");
  ASSERT_TRUE(player);
  EXPECT_EQ(text(player->Finish()), "exit status 1");
  // Bounded by the one rule for every child's error output: the end, after
  // a mark that says how much was cut.
  const std::string err = player->ErrorOutput();
  // 61 is the aplay line, 60 characters and its line end. It comes first, so it falls in the part
  // cut off and only u's remain.
  const std::string cut = std::to_string(61 + 300000 - kMaxErrorOutput);
  EXPECT_EQ(err, "[... " + cut + " bytes cut] " + std::string(kMaxErrorOutput, 'u'));
}

TEST_F(StreamPlayerTest, AWakeOrAKillEndsAWriteThatCannotGoOn) {
  const std::string big(1 << 20, 's');
  {
    auto player = start("exec sleep 600");  // never reads
    ASSERT_TRUE(player);
    const pid_t pid = player->pid();
    // Starting at 1 makes the descriptor readable from the outset, so no second thread is needed
    // to wake the write.
    const int wake = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    Result<Flow> w = player->Write(big, wake);
    ::close(wake);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), Flow::Woken);
    player.reset();  // dropped without Finish: killed and reaped
    EXPECT_TRUE(testing::Reaped(pid));
  }
  // STOP kills through the pidfd while the job is blocked in Write.
  auto player = start("exec sleep 600");
  ASSERT_TRUE(player);
  // Holds an error until the thread assigns it, so a write that never ran cannot pass for one that
  // ended.
  Result<Flow> w = Error{"not run"};
  std::thread writer([&] { w = player->Write(big, -1); });
  killChild(player->pidfd());
  // The join must come before `w` is read, since the other thread writes it.
  writer.join();
  ASSERT_TRUE(w.ok()) << w.text();
  EXPECT_EQ(w.value(), Flow::Ended);
  EXPECT_EQ(text(player->Finish()), "signal: killed");
}

}  // namespace
}  // namespace vellaro

namespace vellaro {
namespace {

// aplay's reports of running dry, counted from whatever its error output
// holds.
TEST(UnderrunReportTest, CountsEachReportAndAddsItsLength) {
  const struct {
    const char* name;
    // A std::string, because the last case holds NUL bytes that would cut a C string short.
    std::string text;
    // Count, then milliseconds rounded to the nearest: 212.437 gives 212, 5.5 gives 6, and 100.4
    // with 349.7 gives 450.
    Underruns want;
  } cases[] = {
      {"nothing", "", {0, 0}},
      {"one", "underrun!!! (at least 212.437 ms long)\n", {1, 212}},
      {"two, no final line end",
       "underrun!!! (at least 100.400 ms long)\nunderrun!!! (at least 349.700 ms long)",
       {2, 450}},
      {"among other lines",
       "aplay: pcm_write:2146: write error\nunderrun!!! (at least 5.5 ms long)\nPlaying raw\n",
       {1, 6}},
      {"whole milliseconds", "underrun!!! (at least 7 ms long)\n", {1, 7}},
      // Reports that cannot be read count, with no length.
      {"no length", "underrun!!!\n", {1, 0}},
      {"garbled length", "underrun!!! (at least lots ms long)\n", {1, 0}},
      {"unclosed", "underrun!!! (at least 12.000", {1, 0}},
      {"wrong unit", "underrun!!! (at least 12 s long)\n", {1, 0}},
      // Only at a line's start: a cut-off tail or a quote is no report.
      {"inside a line", "said underrun!!! (at least 9 ms long)\n", {0, 0}},
      {"cut-off start", "run!!! (at least 9 ms long)\nunderrun!!! (at least 1 ms long)\n", {1, 1}},
      {"overrun is not playback", "overrun!!! (at least 9 ms long)\n", {0, 0}},
      // A length beyond belief counts as an hour.
      {"huge", "underrun!!! (at least 99999999999999999999999999 ms long)\n", {1, 3600000}},
      {"nul bytes",
       std::string("underrun!!! (at least 3") + '\0' + " ms long)\nunderrun!!!" + '\0' + "\n",
       {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Underruns got = CountUnderruns(c.text);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.ms, c.want.ms);
  }
  std::string many;
  // The hour's limit holds for each report, not for the sum: 1000 times 3600000 is 3600000000,
  // beyond a signed 32-bit integer.
  for (int i = 0; i < 1000; ++i) many += "underrun!!! (at least 3600000 ms long)\n";
  EXPECT_EQ(CountUnderruns(many), (Underruns{1000, 3600000000LL}));
}

TEST(UnderrunReportTest, SaysOnceHowOftenAndHowLong) {
  // No underruns give an empty line, so there is nothing to log.
  EXPECT_EQ(DryRunLine({}), "");
  EXPECT_EQ(DryRunLine({1, 212}), "[WARN] Playback ran dry 1 time, 212 ms in all");
  EXPECT_EQ(DryRunLine({2, 450}), "[WARN] Playback ran dry 2 times, 450 ms in all");
}

}  // namespace
}  // namespace vellaro
