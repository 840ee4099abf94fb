// SPDX-License-Identifier: MIT
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "speech_testing.h"

namespace vellaro {
namespace {

using namespace std::string_literals;
using testing::CountOpenFds;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;

// Every test checks that it leaves no descriptor of ours behind.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    fdsBefore = CountOpenFds();
  }
  void TearDown() override { EXPECT_EQ(CountOpenFds(), fdsBefore) << "descriptor leak"; }

  // Runs `script` as a shell command line with `input` on stdin; returns its
  // error output and its outcome.
  static std::pair<std::string, Result<ChildOutcome>> RunShell(const std::string& script,
                                                               std::string_view input = {}) {
    ChildSpec launch;
    launch.path = "/bin/sh";
    launch.argv = {"sh", "-c", script};
    launch.env = currentEnvironment();
    launch.pipeStdin = true;
    launch.pipeStderr = true;
    Result<Child> child = Child::Start(launch);
    if (!child.ok()) return {child.text(), Error{child.text()}};
    std::string errOut = child.value().Communicate(input);
    return {errOut, child.value().Reap()};
  }

  TempDir dir;
  int fdsBefore = 0;
};

TEST_F(ChildTest, LookPathSearchesInOrderForExecutableRegularFiles) {
  // a: a directory of that name; b: a file without execute bit; c: the one.
  for (const char* sub : {"a", "b", "c", "d"}) ::mkdir((dir / sub).c_str(), 0755);
  ::mkdir((dir / "a/tool").c_str(), 0755);
  WriteFile(dir / "b/tool", "#!/bin/sh\n", 0644);
  WriteScript(dir / "c/tool", "exit 0");
  WriteScript(dir / "d/tool", "exit 0");
  ScopedEnv path("PATH", dir / "a" + ":" + dir / "b" + ":" + dir / "c" + ":" + dir / "d");

  Result<std::string> found = lookPath("tool");
  ASSERT_TRUE(found.ok()) << found.text();
  EXPECT_EQ(found.value(), dir / "c/tool");

  struct Case {
    std::string name;
    std::string want;  // the path, or the error text
  };
  const Case cases[] = {
      {"aplay", R"(exec: "aplay": executable file not found in $PATH)"},
      {"", R"(exec: "": executable file not found in $PATH)"},
      // Names with a slash are never searched for, and not checked either.
      {"./tool", "./tool"},
      {"/no/such/tool", "/no/such/tool"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = lookPath(c.name);
    EXPECT_EQ(r.ok() ? r.value() : r.text(), c.want) << c.name;
  }

  ScopedEnv noPath("PATH", std::nullopt);
  EXPECT_FALSE(lookPath("tool").ok());
}

TEST_F(ChildTest, FailedStartsReportTheirOwnError) {
  WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
  WriteFile(dir / "garbage", "\x7f\x01not an executable at all\n", 0755);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {dir / "missing", "fork/exec " + dir / "missing" + ": no such file or directory"},
      {dir / "plain", "fork/exec " + dir / "plain" + ": permission denied"},
      {dir / "garbage", "fork/exec " + dir / "garbage" + ": exec format error"},
      {dir.path(), "fork/exec " + dir.path() + ": permission denied"},
      {"/bin/s\0h"s, "fork/exec /bin/s\0h: invalid argument"s},
  };
  for (const Case& c : cases) {
    ChildSpec launch;
    launch.path = c.path;
    launch.argv = {"x"};
    launch.pipeStdin = launch.pipeStderr = true;
    Result<Child> child = Child::Start(launch);
    ASSERT_FALSE(child.ok()) << c.path;
    EXPECT_EQ(child.text(), c.want);
  }
}

TEST_F(ChildTest, OutcomeTexts) {
  using K = ChildOutcome::Kind;
  struct Case {
    ChildOutcome outcome;
    std::string want;
  };
  const Case cases[] = {
      {{K::Exited, 3, false}, "exit status 3"},
      {{K::Exited, 255, false}, "exit status 255"},
      {{K::Signaled, SIGKILL, false}, "signal: killed"},
      {{K::Signaled, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{K::Signaled, SIGINT, false}, "signal: interrupt"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome.Text(), c.want);
  EXPECT_TRUE((ChildOutcome{K::Exited, 0, false}).ok());
  EXPECT_FALSE((ChildOutcome{K::Signaled, 0, false}).ok());

  auto [errOut, outcome] = RunShell("kill -TERM $$");
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_EQ(outcome.value().Text(), "signal: terminated");
  std::tie(errOut, outcome) = RunShell("exit 7");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().Text(), "exit status 7");
}

TEST_F(ChildTest, FeedsInputExactly) {
  const std::string input = "line one\n\0tail \xff\xfe without end"s;
  auto [errOut, outcome] = RunShell("cat > '" + dir / "in" + "'", input);
  ASSERT_TRUE(outcome.ok() && outcome.value().ok()) << errOut;
  EXPECT_EQ(ReadFile(dir / "in"), input);

  std::tie(errOut, outcome) = RunShell("cat > '" + dir / "empty" + "'", "");
  ASSERT_TRUE(outcome.ok() && outcome.value().ok()) << errOut;
  EXPECT_EQ(ReadFile(dir / "empty"), "");
}

TEST_F(ChildTest, ArgumentZeroIsPassedAsGiven) {
  ChildSpec launch;
  launch.path = "/bin/sh";
  launch.argv = {"custom-name", "-c", "tr '\\0' '\\n' < /proc/$$/cmdline >&2", "a b"};
  launch.pipeStderr = true;
  Result<Child> child = Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.text();
  EXPECT_EQ(child.value().Communicate({}),
            "custom-name\n-c\ntr '\\0' '\\n' < /proc/$$/cmdline >&2\na b\n");
  ASSERT_TRUE(child.value().Reap().ok());
}

// A child that fills its error pipe before it reads any input, and one that
// never reads its input at all, must both run to their end. SIGPIPE keeps its
// default action here: were it raised in this process, the test would die.
TEST_F(ChildTest, NeverDeadlocksOrDiesOnPipes) {
  struct sigaction dfl {
  }, saved{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &saved);

  const std::string input(4 << 20, 'x');
  auto [errOut, outcome] = RunShell(
      "head -c 1048576 /dev/zero | tr '\\0' e >&2; wc -c > '" + dir / "count" + "'", input);
  ASSERT_TRUE(outcome.ok() && outcome.value().ok());
  // Only the end of a flood is kept.
  EXPECT_EQ(errOut, "[... " + std::to_string((1 << 20) - kMaxErrorOutput) + " bytes cut] " +
                        std::string(kMaxErrorOutput, 'e'));
  EXPECT_EQ(ReadFile(dir / "count"), std::to_string(input.size()) + "\n");

  std::tie(errOut, outcome) = RunShell("echo bye >&2; exit 0", input);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().ok()) << outcome.value().Text();
  EXPECT_EQ(errOut, "bye\n");

  // Closing stdin early while running on is the same case seen from the pipe.
  std::tie(errOut, outcome) = RunShell("exec 0<&-; sleep 0.1; exit 4", input);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().Text(), "exit status 4");

  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
  ::sigaction(SIGPIPE, &saved, nullptr);
}

// The child must not inherit what the daemon set up for itself: blocked or
// ignored signals, or a descriptor that lacks close-on-exec.
TEST_F(ChildTest, ChildStartsClean) {
  sigset_t block, savedMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &savedMask);
  struct sigaction ign {
  }, savedInt{}, savedPipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &savedInt);
  ::sigaction(SIGPIPE, &ign, &savedPipe);
  // Stands in for a descriptor some library opened without close-on-exec.
  const int stray = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::fcntl(stray, F_SETFD, 0);

  // cp reads its own status: a shell would reset its mask on start-up.
  ChildSpec launch;
  launch.path = "/bin/cp";
  launch.argv = {"cp", "/proc/self/status", dir / "status"};
  Result<Child> cp = Child::Start(launch);
  Result<ChildOutcome> cpOutcome = cp.ok() ? cp.value().Reap() : Error{cp.text()};
  auto [errOut, outcome] =
      RunShell("if [ -e /proc/$$/fd/" + std::to_string(stray) + " ]; then echo leaked >&2; fi");

  ::close(stray);
  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);

  ASSERT_TRUE(cpOutcome.ok() && cpOutcome.value().ok())
      << (cpOutcome.ok() ? cpOutcome.value().Text() : cpOutcome.text());
  std::vector<std::string> sig;
  for (const std::string& line : testing::Lines(ReadFile(dir / "status"))) {
    if (line.starts_with("SigBlk") || line.starts_with("SigIgn")) sig.push_back(line);
  }
  EXPECT_EQ(sig,
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  ASSERT_TRUE(outcome.ok() && outcome.value().ok());
  EXPECT_EQ(errOut, "");
}

// What Communicate returns of a child's error output: all of it up to the
// limit, else its end after a mark, never starting inside a character.
TEST(OutputTailTest, KeepsTheEndWithinTheLimit) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 8, ""},
      {"exactly the limit", {"abcd", "efgh"}, 8, "abcdefgh"},
      {"one byte over", {"abcdefghi"}, 8, "[... 1 bytes cut] bcdefghi"},
      {"many small pieces", std::vector<std::string>(100, "xy"), 8, "[... 192 bytes cut] xyxyxyxy"},
      {"one piece far over",
       {std::string(1000, 'a') + "the end"},
       7,
       "[... 1000 bytes cut] the end"},
      // The cut would fall inside the euro sign: the whole sign goes.
      {"no half character", {"ab" + euro + "cdefg"}, 7, "[... 5 bytes cut] cdefg"},
      {"character at the cut kept",
       {"ab" + euro + "cdef"},
       7,
       "[... 2 bytes cut] " + euro + "cdef"},
      // Bytes that are not UTF-8 at all: at most three are skipped.
      {"continuation bytes only",
       {std::string(20, '\x80')},
       8,
       "[... 15 bytes cut] " + std::string(5, '\x80')},
  };
  for (const Case& c : cases) {
    OutputTail tail(c.limit);
    for (const std::string& p : c.pieces) tail.Append(p);
    EXPECT_EQ(tail.Text(), c.want) << c.name;
  }
}

// Starts from many threads at once: the clone borrows the caller's stack and
// shares its memory until the exec, so parallel starts must not disturb each
// other or the callers' state (errno included).
TEST_F(ChildTest, ParallelStartsStayApart) {
  constexpr int kThreads = 4;
  constexpr int kStartsEach = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStartsEach; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        ChildSpec launch;
        launch.path = "/bin/sh";
        launch.argv = {"sh", "-c", "echo \"$0\" >&2", word};
        launch.pipeStderr = true;
        Result<Child> child = Child::Start(launch);
        if (!child.ok()) {
          failures[t] += child.text() + "; ";
          continue;
        }
        const std::string got = child.value().Communicate({});
        Result<ChildOutcome> outcome = child.value().Reap();
        if (got != word + "\n" || !outcome.ok() || !outcome.value().ok()) {
          failures[t] += word + " gave " + got + "; ";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// A start must not copy the daemon: a fork marks every writable page of the
// parent copy-on-write, so each page written after the start faults once
// more; a vfork-style start shares the memory until the exec and leaves the
// parent's pages alone. Counted in faults, not timed.
TEST_F(ChildTest, StartCopiesNoMemory) {
  if (VELLARO_EMULATOR[0] != '\0') GTEST_SKIP() << "the emulator turns the clone into a fork";
  constexpr size_t kPages = 8192;  // 32 MiB of 4 KiB pages
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = kPages * page;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // Huge pages would make a fork's copies too few to count.
  ::madvise(mem, size, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<unsigned char*>(mem);
  const auto touchAll = [&] {
    for (size_t i = 0; i < size; i += page) bytes[i] = static_cast<unsigned char>(bytes[i] + 1);
  };
  const auto minorFaults = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
  };
  touchAll();  // every page present and private before the start

  ChildSpec launch;
  launch.path = "/bin/true";
  launch.argv = {"true"};
  Result<Child> child = Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.text();
  const long before = minorFaults();
  touchAll();
  const long faults = minorFaults() - before;
  ASSERT_TRUE(child.value().Reap().ok());
  ::munmap(mem, size);
  EXPECT_LT(faults, static_cast<long>(kPages / 4)) << "the start copied the parent's memory";
}

TEST_F(ChildTest, KilledAndDroppedChildrenAreReaped) {
  ChildSpec launch;
  launch.path = "/bin/sleep";
  launch.argv = {"sleep", "600"};
  launch.pipeStdin = launch.pipeStderr = true;

  Result<Child> killed = Child::Start(launch);
  ASSERT_TRUE(killed.ok()) << killed.text();
  const pid_t pid = killed.value().pid();
  killChild(killed.value().pidfd());
  EXPECT_EQ(killed.value().Communicate("unread"), "");
  Result<ChildOutcome> outcome = killed.value().Reap();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().Text(), "signal: killed");
  EXPECT_TRUE(testing::Reaped(pid));

  pid_t droppedPid;
  {
    Result<Child> dropped = Child::Start(launch);
    ASSERT_TRUE(dropped.ok()) << dropped.text();
    droppedPid = dropped.value().pid();
  }
  EXPECT_TRUE(testing::Reaped(droppedPid));
}

// An owner that drives the child itself takes the pipe ends over: they are
// its own from then on, and the Child neither closes nor reads them.
TEST_F(ChildTest, HandsItsPipeEndsOver) {
  ChildSpec launch;
  launch.path = "/bin/sh";
  launch.argv = {"sh", "-c", "read -r line; echo \"out:$line\"; echo \"err:$line\" >&2"};
  launch.pipeStdin = launch.pipeStdout = launch.pipeStderr = true;
  Result<Child> child = Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.text();
  const int in = child.value().TakeStdin();
  const int out = child.value().TakeStdout();
  const int err = child.value().TakeStderr();
  ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
  EXPECT_EQ(child.value().TakeStdout(), -1) << "taken twice";
  for (int fd : {in, out, err}) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_EQ(::write(in, "hi\n", 3), 3);
  ::close(in);
  Result<ChildOutcome> outcome = child.value().Reap();
  ASSERT_TRUE(outcome.ok() && outcome.value().ok());
  // Reap closed nothing of the caller's: both pipes still hold the output.
  char buf[64];
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(0, ::read(out, buf, sizeof buf))), "out:hi\n");
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(0, ::read(err, buf, sizeof buf))), "err:hi\n");
  ::close(out);
  ::close(err);

  // Without the option standard output stays on /dev/null.
  launch.pipeStdout = false;
  Result<Child> quiet = Child::Start(launch);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet.value().TakeStdout(), -1);
  EXPECT_EQ(quiet.value().Communicate("x\n"), "err:x\n");
  ASSERT_TRUE(quiet.value().Reap().ok());
}

}  // namespace
}  // namespace vellaro
