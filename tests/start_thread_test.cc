// SPDX-License-Identifier: MIT
// Threads as values: a thread the system refuses is an error, never an
// exception, and the refusal seam acts on its own thread alone.
#include "start_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "pipe_io.h"
#include "speaker.h"
#include "speech_testing.h"

namespace vellaro {
namespace {

TEST(StartThread, RunsTheFunctionWithItsArguments) {
  std::atomic<int> got{0};
  Result<std::thread> t = StartThread([&got](int a, int b) { got = a + b; }, 40, 2);
  ASSERT_TRUE(t.ok()) << t.text();
  t.value().join();
  EXPECT_EQ(got, 42);
}

TEST(StartThread, ARefusalIsAnErrorAndRunsNothing) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {EAGAIN, "thread: resource temporarily unavailable"},
      {ENOMEM, "thread: cannot allocate memory"},
  };
  for (const Case& c : cases) {
    bool ran = false;
    {
      ScopedThreadRefusal refuse(c.err);
      Result<std::thread> t = StartThread([&ran] { ran = true; });
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.text(), c.want);
    }
    EXPECT_FALSE(ran);
  }
}

TEST(StartThread, TheRefusalHoldsForItsOwnThreadAndScopeOnly) {
  ScopedThreadRefusal outer;
  {
    ScopedThreadRefusal inner(ENOMEM);
    EXPECT_EQ(StartThread([] {}).text(), "thread: cannot allocate memory");
  }
  EXPECT_EQ(StartThread([] {}).text(), "thread: resource temporarily unavailable");
  // Another thread starts its own threads as usual; it is started without
  // StartThread, which refuses on this one.
  bool othersStarted = false;
  std::thread other([&othersStarted] {
    Result<std::thread> t = StartThread([] {});
    othersStarted = t.ok();
    if (t.ok()) t.value().join();
  });
  other.join();
  EXPECT_TRUE(othersStarted);
}

TEST(StartThread, ADrainWithoutAThreadFailsAndClosesItsPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int before = testing::CountOpenFds();
  ScopedThreadRefusal refuse;
  Result<std::unique_ptr<PipeDrain>> drain = PipeDrain::Start(fds[0], 1024);
  ASSERT_FALSE(drain.ok());
  EXPECT_EQ(drain.text(), "drain: thread: resource temporarily unavailable");
  EXPECT_EQ(testing::CountOpenFds(), before - 1);  // the read end it took over
  ::close(fds[1]);
}

// A request whose threads the system refuses fails with an ERROR status and
// its log line; nothing escapes the job. With the resident engine on, every
// request starts a thread for the engine's (and the player's) error output.
TEST(StartThread, ARequestWithoutItsThreadsEndsInAnError) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", dir / "bin" + ":/usr/bin:/bin");
  ::mkdir((dir / "bin").c_str(), 0755);
  testing::WriteScript(dir / "bin/aplay", "exec cat > /dev/null");
  testing::WriteScript(dir / "piper", "echo started >> '" + dir / "starts" + "'\nexec cat");
  Config cfg;
  cfg.PiperBin = dir / "piper";
  cfg.PiperLibDir = dir / "lib";
  cfg.EspeakData = dir / "espeak-ng-data";
  cfg.TmpWAV = dir / "speech.wav";
  cfg.Voices = {dir / "v1.onnx"};
  cfg.ResidentEngine = true;
  testing::WriteFile(cfg.Voices[0], "");
  testing::WriteFile(cfg.Voices[0] + ".json", "{}");
  const int fdsBefore = testing::CountOpenFds();
  {
    Speaker speaker(cfg);
    StatusQueue statusCh(16);
    Request req;
    req.Type = "SPEAK";
    req.From = Endpoint{"127.0.0.1", 40000};
    req.Voice = 1;
    req.Text = "Good morning";
    testing::LogCapture log(dir / "log");
    {
      ScopedThreadRefusal refuse;
      speaker.Speak(req, statusCh);
    }
    log.Restore();
    std::vector<std::string> statuses;
    while (std::optional<StatusMsg> m = statusCh.TryTake()) statuses.push_back(m->Message);
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(statuses.back().starts_with("ERROR:")) << statuses.back();
    EXPECT_NE(statuses.back().find("thread: resource temporarily unavailable"), std::string::npos)
        << statuses.back();
    bool logged = false;
    for (const std::string& line : log.Messages()) {
      logged =
          logged || (line.starts_with("[ERROR] ") &&
                     line.find("thread: resource temporarily unavailable") != std::string::npos);
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(testing::CountOpenFds(), fdsBefore);
}

}  // namespace
}  // namespace vellaro
