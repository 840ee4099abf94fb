#include "resident_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "speech_testing.h"

namespace vellaro {
namespace {

using namespace std::chrono_literals;
using testing::CountOpenFds;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitForLine;
using testing::WriteFile;
using testing::WriteScript;

// A stand-in for piper's output-directory mode. Per input line it writes the
// line into <dir>/<n>.wav, closes it and prints the path; some lines ask for
// a fault instead. $T is the test's directory (markers and a fifo).
constexpr const char* kResidentEngine = R"(T=$(dirname "$0")
while [ $# -gt 0 ]; do [ "$1" = --output_dir ] && dir=$2; shift; done
echo "Loaded voice" >&2
n=0
while IFS= read -r line; do
  n=$((n+1)); f="$dir/$n.wav"
  case "$line" in
    abort*) echo "cannot speak: $line" >&2; kill -ABRT $$ ;;
    outside) echo "$T/elsewhere.wav"; continue ;;
    link) ln -s "$T/elsewhere.wav" "$f"; echo "$f"; continue ;;
    missing) echo "$dir/none.wav"; continue ;;
    subdir) mkdir "$dir/sub"; echo x > "$dir/sub/a.wav"; echo "$dir/sub/a.wav"; continue ;;
    noisy*) head -c 1048576 /dev/zero | tr '\0' 'e' >&2; printf '\nnoise line\n' >&2 ;;
    hold) echo held > "$T/held"; read -r go < "$T/fifo" ;;
    late) exec 3>"$f"; printf early >&3; echo "$f"; echo printed > "$T/printed"
          read -r go < "$T/fifo"; printf ' late' >&3; exec 3>&-; continue ;;
    bye) printf '%s' "$line" > "$f"; echo "$f"; exit 3 ;;
  esac
  printf '%s' "$line" > "$f"; echo "$f"
done
echo "Terminated piper" >&2
[ -e "$T/stubborn" ] && exec sleep 600
exit 0)";

class ResidentEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    fdsBefore = CountOpenFds();
    WriteScript(dir / "piper", kResidentEngine);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    cfg.PiperBin = dir / "piper";
    cfg.PiperLibDir = dir / "lib";
    cfg.EspeakData = dir / "espeak-ng-data";
    cfg.TmpWAV = dir / "speech.wav";
  }
  void TearDown() override { EXPECT_EQ(CountOpenFds(), fdsBefore) << "descriptor leak"; }

  // A prepared and started engine, or a failure of the test.
  std::unique_ptr<ResidentEngine> startEngine(const Request& req = {}) {
    Result<std::unique_ptr<ResidentEngine>> engine =
        ResidentEngine::Prepare(cfg, KeyFor(dir / "voice.onnx", req));
    EXPECT_TRUE(engine.ok()) << engine.text();
    if (!engine.ok()) return nullptr;
    Result<ChildSpec> command = engine.value()->Command();
    EXPECT_TRUE(command.ok()) << command.text();
    Result<Child> child = Child::Start(command.value());
    EXPECT_TRUE(child.ok()) << child.text();
    if (!child.ok()) return nullptr;
    EXPECT_TRUE(engine.value()->Adopt(std::move(child.value())).ok());
    return std::move(engine.value());
  }

  // The next path, or the error text, or "woken".
  static std::string next(ResidentEngine& e, int wakeFd = -1) {
    Result<ResidentEngine::Piece> p = e.NextPath(wakeFd);
    if (!p.ok()) return p.text();
    return p.value().woken ? "woken" : p.value().path;
  }

  void release() { WriteFile(dir / "fifo", "go\n"); }

  // Waits for the end of the engine's process: an event, not a sleep.
  static bool waitEnd(const ResidentEngine& e) {
    pollfd p{e.pidfd(), POLLIN, 0};
    return ::poll(&p, 1, 120000) == 1;
  }

  TempDir dir;
  Config cfg;
  int fdsBefore = 0;
};

TEST_F(ResidentEngineTest, CommandAndPrivateDirectory) {
  const std::string out = dir / "speech.wav.d";
  ::mkdir(out.c_str(), 0755);
  WriteFile(out + "/stale.wav", "old");
  Request req;
  req.RateScale = 1.2;
  Result<std::unique_ptr<ResidentEngine>> engine =
      ResidentEngine::Prepare(cfg, KeyFor("/v/a.onnx", req));
  ASSERT_TRUE(engine.ok()) << engine.text();
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(testing::Exists(out + "/stale.wav"));
  EXPECT_EQ(engine.value()->dir(), out);

  Result<ChildSpec> command = engine.value()->Command();
  ASSERT_TRUE(command.ok()) << command.text();
  EXPECT_EQ(
      command.value().argv,
      (std::vector<std::string>{cfg.PiperBin, "--model", "/v/a.onnx", "--espeak_data",
                                cfg.EspeakData, "--output_dir", out, "--length_scale", "1.200"}));
  EXPECT_TRUE(command.value().pipeStdin && command.value().pipeStdout &&
              command.value().pipeStderr);
  int libEntries = 0;
  for (const std::string& e : command.value().env) libEntries += e.starts_with("LD_LIBRARY_PATH=");
  EXPECT_EQ(libEntries, 1);
  EXPECT_EQ(KeyFor("/v/a.onnx", req), engine.value()->key());
  req.RateScale = 1.2001;  // the same argument text: the same process serves
  EXPECT_EQ(KeyFor("/v/a.onnx", req), engine.value()->key());
  engine.value().reset();

  // A link where the directory should be is never followed.
  ::rmdir(out.c_str());
  ::symlink(dir.path().c_str(), out.c_str());
  Result<std::unique_ptr<ResidentEngine>> refused = ResidentEngine::Prepare(cfg, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text(), "resident engine: open " + out + ": not a directory");
  ::unlink(out.c_str());
}

TEST_F(ResidentEngineTest, LinesInPathsOutInOrder) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  const pid_t pid = engine->pid();
  EXPECT_FALSE(engine->ExitedWhileIdle());
  ASSERT_TRUE(engine->Send("First piece.").ok());
  ASSERT_TRUE(engine->Send("Second \xff piece.").ok());
  EXPECT_EQ(engine->Outstanding(), 2u);
  const std::string first = next(*engine);
  EXPECT_EQ(first, engine->dir() + "/1.wav");
  EXPECT_EQ(ReadFile(first), "First piece.");
  ASSERT_TRUE(engine->Send("Third.").ok());
  const std::string second = next(*engine);
  EXPECT_EQ(ReadFile(second), "Second \xff piece.");
  EXPECT_EQ(ReadFile(next(*engine)), "Third.");
  EXPECT_EQ(engine->Outstanding(), 0u);
  EXPECT_FALSE(engine->Send("two\nlines").ok());

  engine->Close(120s);
  EXPECT_EQ(engine->EndText(), "exit status 0 \u2014 stderr: Loaded voice\nTerminated piper");
  EXPECT_FALSE(engine->Running());
  EXPECT_TRUE(testing::Reaped(pid));
  EXPECT_FALSE(testing::Exists(first)) << "Close empties the directory";
  EXPECT_EQ(next(*engine), "resident engine: not running");
}

TEST_F(ResidentEngineTest, AnAbortMidRequestFailsWithTheEngineText) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Send("fine").ok());
  ASSERT_TRUE(engine->Send("abort here").ok());
  // The piece finished before the abort is still handed out.
  EXPECT_EQ(ReadFile(next(*engine)), "fine");
  const std::string want = "signal: aborted \u2014 stderr: Loaded voice\ncannot speak: abort here";
  EXPECT_EQ(next(*engine), want);
  EXPECT_FALSE(engine->Running());
  EXPECT_TRUE(engine->ExitedWhileIdle());
  EXPECT_EQ(engine->Send("more").text(), want);
}

TEST_F(ResidentEngineTest, AnExitWhileIdleIsSeenWithoutWaiting) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Send("bye").ok());
  EXPECT_EQ(ReadFile(next(*engine)), "bye");
  ASSERT_TRUE(waitEnd(*engine));
  EXPECT_TRUE(engine->ExitedWhileIdle());
  EXPECT_EQ(engine->EndText(), "exit status 3 \u2014 stderr: Loaded voice");
  const pid_t pid = engine->pid();
  engine->Close(0ms);
  EXPECT_TRUE(testing::Reaped(pid));
}

TEST_F(ResidentEngineTest, AWakeEndsTheWaitAndLosesNothing) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_TRUE(engine->Send("hold").ok());
  std::string woken;
  std::thread waiter([&] { woken = next(*engine, wake); });
  ASSERT_TRUE(WaitForLine(dir / "held"));
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  waiter.join();
  EXPECT_EQ(woken, "woken");
  EXPECT_EQ(engine->Outstanding(), 1u);

  // The next request discards what the stopped one left behind.
  ASSERT_TRUE(engine->Send("after").ok());
  release();
  Result<bool> discarded = engine->DiscardOutstanding(-1);
  ASSERT_TRUE(discarded.ok() && discarded.value()) << discarded.text();
  EXPECT_FALSE(testing::Exists(engine->dir() + "/1.wav"));
  EXPECT_FALSE(testing::Exists(engine->dir() + "/2.wav"));
  ::close(wake);
}

// piper prints the path while the file may still be closing: the path is
// handed out only after the close.
TEST_F(ResidentEngineTest, APathWaitsForItsFileToBeClosed) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Send("late").ok());
  std::string content;
  std::thread waiter([&] { content = ReadFile(next(*engine)); });
  ASSERT_TRUE(WaitForLine(dir / "printed"));
  release();
  waiter.join();
  EXPECT_EQ(content, "early late");
}

TEST_F(ResidentEngineTest, AHugeErrorOutputNeverBlocksTheEngine) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Send("noisy one").ok());
  ASSERT_TRUE(engine->Send("noisy two").ok());
  EXPECT_EQ(ReadFile(next(*engine)), "noisy one");
  EXPECT_EQ(ReadFile(next(*engine)), "noisy two");
  ASSERT_TRUE(engine->Send("abort").ok());
  const std::string text = next(*engine);
  // The tail is bounded, says how much was cut, as the per-request engine's
  // error output does, and ends with the last words.
  EXPECT_LE(text.size(), kMaxErrorOutput + 64);
  EXPECT_TRUE(text.starts_with("signal: aborted \u2014 stderr: [... ")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("eee\nnoise line\ncannot speak: abort"))
      << text.substr(text.size() - 80);
}

TEST_F(ResidentEngineTest, OnlyRegularFilesInsideItsDirectoryAreAccepted) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  WriteFile(dir / "elsewhere.wav", "not ours");
  const std::string d = engine->dir();
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"outside", "engine printed a path outside its directory: \"" + dir / "elsewhere.wav\""},
      {"subdir", "engine printed a path outside its directory: \"" + d + "/sub/a.wav\""},
      {"link", "engine output \"" + d + "/3.wav\": not a regular file"},
      {"missing", "engine output \"" + d + "/none.wav\": no such file or directory"},
      {"fine", d + "/5.wav"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(engine->Send(c.line).ok());
    EXPECT_EQ(next(*engine), c.want) << c.line;
    EXPECT_EQ(engine->Outstanding(), 0u);
  }
}

TEST_F(ResidentEngineTest, CloseKillsAnEngineThatDoesNotEnd) {
  WriteFile(dir / "stubborn", "");
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  const pid_t pid = engine->pid();
  ASSERT_TRUE(engine->Send("one").ok());
  EXPECT_EQ(ReadFile(next(*engine)), "one");
  engine->Close(0ms);
  EXPECT_TRUE(engine->EndText().starts_with("signal: killed")) << engine->EndText();
  EXPECT_TRUE(testing::Reaped(pid));
  engine->Close(0ms);  // nothing more to do

  // The destructor does the same for an engine nobody closed.
  pid_t dropped;
  {
    auto other = startEngine();
    ASSERT_TRUE(other);
    dropped = other->pid();
  }
  EXPECT_TRUE(testing::Reaped(dropped));
}

}  // namespace
}  // namespace vellaro
