// Threads as values: a thread the system refuses is an error, never an
// exception, and the refusal seam acts on its own thread alone.
#include "start_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "pipe_io.h"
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
  Result<std::unique_ptr<PipeDrain>> drain = PipeDrain::Start(fds[0], 1024, PipeDrain::Keep::Head);
  ASSERT_FALSE(drain.ok());
  EXPECT_EQ(drain.text(), "drain: thread: resource temporarily unavailable");
  EXPECT_EQ(testing::CountOpenFds(), before - 1);  // the read end it took over
  ::close(fds[1]);
}

}  // namespace
}  // namespace vellaro
