// SPDX-License-Identifier: MIT
#include "resident_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "command_lines.h"
#include "resident_voice.h"
#include "speaker.h"
#include "speech_testing.h"
#include "testutil.h"
#include "text.h"

namespace vellaro {
namespace {

using namespace std::chrono_literals;
using testing::CountOpenFds;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitForLine;
using testing::WriteFile;
using testing::WriteScript;
using Strings = std::vector<std::string>;

// A stand-in for piper's JSON-input mode, for the daemon's exact form of a
// line. Per input line it writes the text into the line's output_file,
// closes it and prints the path; some texts ask for a fault instead. $T is
// the test's directory (markers, a fifo, and "lines", which records every
// line as it came). With $T/greet, it greets on standard output first; with
// $T/slowload, it says "loading" in $T/loading and holds its voice load
// until a line comes through $T/loadfifo.
constexpr const char* kFakeResidentEngine = R"(T=$(dirname "$0")
while [ $# -gt 0 ]; do [ "$1" = --output_dir ] && dir=$2; shift; done
echo $$ >> "$T/starts"
if [ -e "$T/slowload" ]; then echo loading > "$T/loading"; read -r go < "$T/loadfifo"; fi
echo "Loaded voice" >&2
echo "Initialized piper" >&2
[ -e "$T/greet" ] && echo "piper ready"
n=0 swapped=''
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$T/lines"
  n=$((n+1))
  text=${line#'{"text": "'} text=${text%'", "output_file": "'*}
  f=${line##*'"output_file": "'} f=${f%'"}'}
  case "$text" in
    abort*) echo "cannot speak: $text" >&2; kill -ABRT $$ ;;
    outside) echo "$T/elsewhere.wav" ;;
    subdir) mkdir -p "$dir/sub"; echo x > "$dir/sub/a.wav"; echo "$dir/sub/a.wav" ;;
    link) ln -s "$T/elsewhere.wav" "$f"; echo "$f"; continue ;;
    missing) echo "$f"; continue ;;
    twice) printf '%s' "$text" > "$f"; echo "$f"; echo "$f"; continue ;;
    swap) swapped=$f; continue ;;
    never) echo never > "$T/never"; continue ;;
    scratch*) i=0; while [ $i -lt 50 ]; do : > "$dir/.scratch-$n-$i"; i=$((i+1)); done ;;
    noisy*) head -c 1048576 /dev/zero | tr '\0' 'e' >&2; printf '\nnoise line\n' >&2 ;;
    hold*) echo held > "$T/held"; read -r go < "$T/fifo"
           [ "$text" = hold-stray ] && echo "$T/elsewhere.wav" ;;
    late) exec 3>"$f"; printf early >&3; echo "$f"; echo printed > "$T/printed"
          read -r go < "$T/fifo"; printf ' late' >&3; exec 3>&-; continue ;;
    bye) printf '%s' "$text" > "$f"; echo "$f"; exit 3 ;;
    closeout) exec >&-; echo "output closed" >&2; echo closed > "$T/closed"
              read -r go < "$T/fifo" ;;
  esac
  if [ -e "$T/fixture.wav" ]; then cp "$T/fixture.wav" "$f"; else printf '%s' "$text" > "$f"; fi
  echo "$f"
  # The line held back by "swap" is answered after the one that followed it.
  if [ -n "$swapped" ]; then printf swap > "$swapped"; echo "$swapped"; swapped=''; fi
done
echo "Terminated piper" >&2
[ -e "$T/stubborn" ] && exec sleep 600
exit 0)";

class ResidentEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    fdsBefore = CountOpenFds();
    WriteScript(dir / "piper", kFakeResidentEngine);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "loadfifo").c_str(), 0600), 0);
    cfg.PiperBin = dir / "piper";
    cfg.PiperLibDir = dir / "lib";
    cfg.EspeakData = dir / "espeak-ng-data";
    cfg.TmpWAV = dir / "speech.wav";
  }
  void TearDown() override { EXPECT_EQ(CountOpenFds(), fdsBefore) << "descriptor leak"; }

  // A prepared and started engine, or a failure of the test.
  std::unique_ptr<ResidentEngine> startEngine(AnswerRule bound = {}) {
    Result<std::unique_ptr<ResidentEngine>> engine =
        ResidentEngine::Prepare(cfg, KeyFor(cfg, dir / "voice.onnx", Request{}), bound);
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

  // Sends `text`, which must succeed; returns the path it chose.
  static std::string send(ResidentEngine& e, std::string_view text) {
    Result<std::string> sent = e.Send(text);
    EXPECT_TRUE(sent.ok()) << sent.text();
    return sent.ok() ? sent.value() : std::string();
  }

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
      ResidentEngine::Prepare(cfg, KeyFor(cfg, "/v/a.onnx", req));
  ASSERT_TRUE(engine.ok()) << engine.text();
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(testing::Exists(out + "/stale.wav"));
  EXPECT_EQ(engine.value()->dir(), out);

  Result<ChildSpec> command = engine.value()->Command();
  ASSERT_TRUE(command.ok()) << command.text();
  EXPECT_EQ(command.value().argv,
            (std::vector<std::string>{cfg.PiperBin, "--model", "/v/a.onnx", "--espeak_data",
                                      cfg.EspeakData, "--output_dir", out, "--json-input",
                                      "--length_scale", "1.200"}));
  EXPECT_TRUE(command.value().pipeStdin && command.value().pipeStdout &&
              command.value().pipeStderr);
  int libEntries = 0;
  for (const std::string& e : command.value().env) libEntries += e.starts_with("LD_LIBRARY_PATH=");
  EXPECT_EQ(libEntries, 1);
  EXPECT_EQ(KeyFor(cfg, "/v/a.onnx", req), engine.value()->key());
  req.RateScale = 1.2001;  // the same argument text: the same process serves
  EXPECT_EQ(KeyFor(cfg, "/v/a.onnx", req), engine.value()->key());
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
  const std::string firstName = send(*engine, "First piece.");
  EXPECT_TRUE(firstName.starts_with(engine->dir() + "/")) << firstName;
  // A byte that is not UTF-8 would make the line malformed JSON.
  const std::string secondName = send(*engine, "Second \xff piece.");
  EXPECT_NE(firstName, secondName);
  EXPECT_EQ(engine->Outstanding(), 2u);
  const std::string first = next(*engine);
  EXPECT_EQ(first, firstName);
  EXPECT_EQ(ReadFile(first), "First piece.");
  ASSERT_TRUE(engine->Send("Third.").ok());
  const std::string second = next(*engine);
  EXPECT_EQ(second, secondName);
  EXPECT_EQ(ReadFile(second), "Second \xef\xbf\xbd piece.");
  EXPECT_EQ(ReadFile(next(*engine)), "Third.");
  EXPECT_EQ(engine->Outstanding(), 0u);
  EXPECT_EQ(next(*engine), "resident engine: no line outstanding");

  engine->Close(120s);
  EXPECT_EQ(engine->EndText(),
            "exit status 0 \u2014 stderr: Loaded voice\nInitialized piper\nTerminated piper");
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
  const std::string want =
      "signal: aborted \u2014 stderr: Loaded voice\nInitialized piper\ncannot speak: abort here";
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
  EXPECT_EQ(engine->EndText(), "exit status 3 \u2014 stderr: Loaded voice\nInitialized piper");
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
  const std::string after = send(*engine, "after");
  release();
  Result<bool> discarded = engine->DiscardOutstanding(-1);
  ASSERT_TRUE(discarded.ok() && discarded.value()) << discarded.text();
  EXPECT_EQ(engine->Outstanding(), 0u);
  EXPECT_FALSE(testing::Exists(after));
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

// Each answer belongs to the line whose file it names. Whatever else the
// engine prints is logged once and shifts nothing: the line after each case
// still gets its own audio.
TEST_F(ResidentEngineTest, AnswersAreMatchedToTheirLinesByName) {
  WriteFile(dir / "elsewhere.wav", "not ours");
  const std::string stray = "[WARN] Resident engine printed a line that answers nothing: ";
  struct Case {
    const char* name;
    bool greet;
    std::vector<std::string> texts;
    // What each answer holds, in order: the piece's content, or "error: "
    // and the text, where {0} stands for the path of the first line.
    std::vector<std::string> want;
    std::vector<std::string> warned;  // the stray lines, as logged
  };
  const std::string d = dir / "speech.wav.d";
  const Case cases[] = {
      {"greeting", true, {"one"}, {"one"}, {"\"piper ready\""}},
      {"path outside", false, {"outside"}, {"outside"}, {Quote(dir / "elsewhere.wav")}},
      {"path in a subdirectory", false, {"subdir"}, {"subdir"}, {Quote(d + "/sub/a.wav")}},
      {"answered twice", false, {"twice"}, {"twice"}, {"\"{0}\""}},
      {"out of order", false, {"swap", "after"}, {"swap", "after"}, {}},
      {"a link", false, {"link"}, {"error: engine output \"{0}\": not a regular file"}, {}},
      {"no file",
       false,
       {"missing"},
       {"error: engine output \"{0}\": no such file or directory"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.greet) WriteFile(dir / "greet", "");
    LogCapture log(dir / "log");
    auto engine = startEngine();
    ASSERT_TRUE(engine);
    std::vector<std::string> sent;
    for (const std::string& text : c.texts) sent.push_back(send(*engine, text));
    const auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("{0}")) != std::string::npos;) text.replace(at, 3, sent[0]);
      return text;
    };
    for (const std::string& want : c.want) {
      Result<ResidentEngine::Piece> p = engine->NextPath(-1);
      EXPECT_EQ(p.ok() ? ReadFile(p.value().path) : "error: " + p.text(), fill(want));
    }
    send(*engine, "fine");
    EXPECT_EQ(ReadFile(next(*engine)), "fine");
    EXPECT_EQ(engine->Outstanding(), 0u);
    engine->Close(120s);
    ::unlink((dir / "greet").c_str());
    log.Restore();
    std::vector<std::string> warned;
    for (const std::string& m : log.Messages()) {
      if (m.starts_with(stray)) warned.push_back(m.substr(stray.size()));
    }
    std::vector<std::string> want;
    for (const std::string& w : c.warned) want.push_back(fill(w) + " \u2014 ignored");
    EXPECT_EQ(warned, want);
  }
}

// The engine's line is JSON that piper reads back as the text: escapes for
// what JSON needs, U+FFFD for bytes that are not UTF-8, and the output file
// the daemon named.
TEST_F(ResidentEngineTest, EachLineIsOneJsonObjectNamingItsFile) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  const std::string path = send(*engine, "Say \"hi\"\\\n\t\x01\xff \xe6\x97\xa5.");
  EXPECT_TRUE(path.starts_with(engine->dir() + "/line-")) << path;
  EXPECT_TRUE(path.ends_with(".wav")) << path;
  EXPECT_FALSE(ReadFile(next(*engine)).empty());
  EXPECT_EQ(ReadFile(dir / "lines"),
            "{\"text\": \"Say \\\"hi\\\"\\\\\\n\\t\\u0001\xef\xbf\xbd \xe6\x97\xa5.\", "
            "\"output_file\": \"" +
                path + "\"}\n");
}

// A line the engine leaves unanswered past its bound means the engine is
// wedged: it is killed, and the wait ends with the bound in the text.
TEST_F(ResidentEngineTest, ALineLeftUnansweredKillsTheEngine) {
  auto engine = startEngine([](std::string_view text) { return AnswerBound{40ms, 3ms}.For(text); });
  ASSERT_TRUE(engine);
  const pid_t pid = engine->pid();
  send(*engine, "never");  // five characters: 40 + 5 * 3 ms
  send(*engine, "fine");
  EXPECT_EQ(next(*engine), "engine gave no answer in 0.055 s");
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(engine->EndText(), "engine gave no answer in 0.055 s");
  EXPECT_EQ(engine->Send("more").text(), "engine gave no answer in 0.055 s");
  engine->Close(0ms);
  EXPECT_TRUE(testing::Reaped(pid));

  // The same for the lines a stopped request left behind.
  auto other = startEngine([](std::string_view) { return 40ms; });
  ASSERT_TRUE(other);
  send(*other, "one");
  send(*other, "never");
  EXPECT_EQ(other->DiscardOutstanding(-1).text(),
            "while discarding a stopped request's lines: engine gave no answer in 0.04 s");
  EXPECT_FALSE(other->Running());

  // An engine that takes no more input: a line too long for the pipe waits
  // no longer than the bound of the line the engine is stuck on.
  auto stuck = startEngine([](std::string_view text) { return AnswerBound{40ms, 3ms}.For(text); });
  ASSERT_TRUE(stuck);
  send(*stuck, "hold");  // four characters: 40 + 4 * 3 ms
  EXPECT_EQ(stuck->Send(std::string(4 << 20, 'a')).text(), "engine gave no answer in 0.052 s");
  EXPECT_FALSE(stuck->Running());
  EXPECT_EQ(stuck->EndText(), "engine gave no answer in 0.052 s");
  stuck->Close(0ms);
}

// A voice load counts against its own bound, not against the first line's:
// a load longer than the line's bound but within engine_load_timeout serves
// the line, and a load past engine_load_timeout wedges the engine with a
// text that says so.
TEST_F(ResidentEngineTest, AVoiceLoadHasItsOwnAllowance) {
  constexpr auto kLineBound = 50ms;
  WriteFile(dir / "slowload", "");
  {
    auto engine = startEngine([&](std::string_view) { return kLineBound; });
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->Loaded());
    send(*engine, "one");
    ASSERT_TRUE(WaitForLine(dir / "loading"));
    // The load is held for several times the line's bound, a lower bound
    // that no scheduling can shorten: counted from the send, the line would
    // have been given up on meanwhile.
    std::this_thread::sleep_for(4 * kLineBound);
    std::string first;
    std::thread waiter([&] { first = next(*engine); });
    WriteFile(dir / "loadfifo", "go\n");
    waiter.join();
    EXPECT_EQ(ReadFile(first), "one");
    EXPECT_TRUE(engine->Loaded());
    ASSERT_TRUE(engine->LoadSeconds().has_value());
    EXPECT_GE(*engine->LoadSeconds(), 0.2) << "the load learnt includes the whole hold";
    EXPECT_TRUE(engine->Running());
  }

  ::unlink((dir / "loading").c_str());
  cfg.EngineLoadTimeout = 1;
  auto engine = startEngine([&](std::string_view) { return std::chrono::milliseconds(20s); });
  ASSERT_TRUE(engine);
  const pid_t pid = engine->pid();
  send(*engine, "one");
  EXPECT_EQ(next(*engine), "engine did not finish loading its voice in 1 s");
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(engine->EndText(), "engine did not finish loading its voice in 1 s");
  engine->Close(0ms);
  EXPECT_TRUE(testing::Reaped(pid));
}

// An engine that closes its standard output can answer nothing more: it is
// ended at once, with a text that says why, not at the end of the line's
// bound. What it answered before still counts.
TEST_F(ResidentEngineTest, AnEngineThatClosesItsOutputIsEnded) {
  auto engine = startEngine([](std::string_view) { return std::chrono::milliseconds(20s); });
  ASSERT_TRUE(engine);
  const pid_t pid = engine->pid();
  send(*engine, "fine");
  send(*engine, "closeout");
  EXPECT_EQ(ReadFile(next(*engine)), "fine");
  EXPECT_EQ(next(*engine),
            "engine closed its standard output \u2014 stderr: Loaded voice\nInitialized "
            "piper\noutput closed");
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(engine->Send("more").text(), engine->EndText());
  engine->Close(0ms);
  EXPECT_TRUE(testing::Reaped(pid));

  // An engine that is ending anyway tells its own outcome.
  auto ending = startEngine([](std::string_view) { return std::chrono::milliseconds(20s); });
  ASSERT_TRUE(ending);
  send(*ending, "abort now");
  EXPECT_EQ(next(*ending),
            "signal: aborted \u2014 stderr: Loaded voice\nInitialized piper\ncannot speak: abort "
            "now");
}

// After a STOP, the next request waits either for what the engine still
// has to make of the stopped request's lines or for a new engine's load:
// the prediction of the first, and the choice between them.
TEST(RestartOrDiscard, TheCheaperWaitWins) {
  const EngineRate prior;  // 0.068 s of audio per unit, factor 1.0
  const struct {
    std::vector<size_t> weights;
    double inWorkFor;
    double leftover;
  } leftovers[] = {
      {{}, 0, 0},
      {{100}, 0, 6.8},
      {{100}, 10, 0},  // past its prediction: about to finish
      {{100, 50}, 2.8, 4.0 + 3.4},
  };
  for (const auto& c : leftovers) {
    EXPECT_NEAR(LeftoverSeconds(c.weights, c.inWorkFor, prior), c.leftover, 1e-9)
        << c.weights.size() << " lines, " << c.inWorkFor << " s in work";
  }
  EngineRate slow;
  slow.Observe(10, 1.0, 5.0);  // a factor near 5: a high-quality voice on a slow board
  EXPECT_GT(LeftoverSeconds(std::vector<size_t>{100}, 0, slow), 3 * 6.8);

  const struct {
    double leftover;
    std::optional<double> load;
    bool restart;
  } choices[] = {
      {7.4, 3.0, true},           // two long lines left: a fresh engine is sooner
      {3.4, 3.0, false},          // within the margin: keep the engine whose pace is known
      {3.6, 3.0, true},           // past it
      {0, 0.1, false},            // nothing left
      {60, std::nullopt, false},  // this voice's load never seen: keep it
  };
  for (const auto& c : choices) {
    EXPECT_EQ(RestartBeatsDiscard(c.leftover, c.load), c.restart)
        << c.leftover << " s left, load " << c.load.value_or(-1);
  }
}

// The next line goes to the engine only once the line in work is predicted
// to end within the lead: sooner, a STOP would leave the next request a whole
// line to wait for; later, the engine would idle between lines.
TEST(NextLine, IsDueOnceTheLineInWorkNearlyEnds) {
  const EngineRate prior;  // 0.068 s of audio per unit, factor 1.0
  const double lead100 = kFeedLeadSeconds + kMarginShare * 6.8;
  const struct {
    size_t weight;
    double inWorkFor;
    double factor;
    double in;
  } cases[] = {
      {100, 0, 1.0, 6.8 - lead100},                   // just taken up
      {100, 3.0, 1.0, 3.8 - lead100},                 // half way
      {100, 6.8 - lead100, 1.0, 0},                   // the lead reached: due
      {100, 10, 1.0, -3.2 - lead100},                 // late: due at once
      {5, 0, 1.0, 0.34 - kFeedLeadSeconds - 0.034},   // a short line: two in hand
      {100, 0, 2.0, 13.6 - kFeedLeadSeconds - 1.36},  // a slower first line
      {0, 0, 1.0, -kFeedLeadSeconds},                 // nothing to make
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(NextLineIn(c.weight, c.inWorkFor, prior, c.factor), c.in, 1e-9)
        << c.weight << " units, " << c.inWorkFor << " s in work, factor " << c.factor;
  }
  EXPECT_LE(NextLineIn(5, 0, prior, 1.0), 0) << "a line shorter than the lead is due at once";
}

TEST(AnswerBound, GrowsWithTheCharactersOfTheLine) {
  const AnswerBound bound;
  EXPECT_EQ(bound.For(""), 10s);
  EXPECT_EQ(bound.For("Good morning"), 16s);
  EXPECT_EQ(bound.For("\xe6\x97\xa5\xff"), 11s);  // one character and one stray byte
  const struct {
    std::chrono::milliseconds bound;
    const char* text;
  } cases[] = {{16s, "engine gave no answer in 16 s"},
               {16500ms, "engine gave no answer in 16.5 s"},
               {50ms, "engine gave no answer in 0.05 s"},
               {1001ms, "engine gave no answer in 1.001 s"}};
  for (const auto& c : cases) EXPECT_EQ(NoAnswerText(c.bound), c.text);
}

// The engine's scratch files, however many, cost no memory: only the lines
// outstanding are kept.
TEST_F(ResidentEngineTest, ScratchFilesAreNotRemembered) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  for (int i = 0; i < 40; ++i) {
    send(*engine, "scratch " + std::to_string(i));
    EXPECT_LE(engine->Outstanding(), 1u);
    EXPECT_EQ(ReadFile(next(*engine)), "scratch " + std::to_string(i));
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

// The loaded engine is keyed by the files it loaded, as the phrase cache
// keys what it stores: a changed file is a different engine.
TEST_F(ResidentEngineTest, TheKeyHoldsTheIdentityOfTheLoadedFiles) {
  const std::string model = dir / "voice.onnx";
  WriteFile(model, "model a");
  WriteFile(model + ".json", "{}");
  const Request req;
  const EngineKey loaded = KeyFor(cfg, model, req);
  ASSERT_TRUE(loaded.files.has_value());
  EXPECT_EQ(FilesChanged(loaded, KeyFor(cfg, model, req)), std::nullopt);
  Result<std::string> phrase =
      PhraseKey(cfg.PiperBin, model, cfg.EspeakData, scaleArguments(req), "Hello");
  ASSERT_TRUE(phrase.ok()) << phrase.text();
  EXPECT_TRUE(KeyStillHolds(loaded, phrase.value(), "Hello"));
  EXPECT_FALSE(KeyStillHolds(loaded, phrase.value(), "Hello there"));

  // Another voice or scale is another engine, not a change of files.
  Request slower;
  slower.RateScale = 1.5;
  EXPECT_EQ(FilesChanged(loaded, KeyFor(cfg, model, slower)), std::nullopt);

  const struct {
    std::string file;
    std::string what;
  } cases[] = {{model, "voice model " + model + " changed"},
               {model + ".json", "voice config " + model + ".json changed"},
               {cfg.PiperBin, "engine " + cfg.PiperBin + " changed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const EngineKey before = KeyFor(cfg, model, req);
    const Result<std::string> oldPhrase =
        PhraseKey(cfg.PiperBin, model, cfg.EspeakData, scaleArguments(req), "Hello");
    WriteFile(c.file, ReadFile(c.file) + "\n# replaced\n", 0755);
    const EngineKey now = KeyFor(cfg, model, req);
    EXPECT_FALSE(now == before);
    EXPECT_EQ(FilesChanged(before, now), c.what);
    // What the old files made belongs under no key, made before or now.
    const Result<std::string> newPhrase =
        PhraseKey(cfg.PiperBin, model, cfg.EspeakData, scaleArguments(req), "Hello");
    ASSERT_TRUE(oldPhrase.ok() && newPhrase.ok());
    EXPECT_FALSE(KeyStillHolds(before, oldPhrase.value(), "Hello"));
    EXPECT_FALSE(KeyStillHolds(before, newPhrase.value(), "Hello"));
    EXPECT_TRUE(KeyStillHolds(now, newPhrase.value(), "Hello"));
  }
  ::unlink(model.c_str());
  EXPECT_EQ(FilesChanged(loaded, KeyFor(cfg, model, req)), "its files can no longer be examined");
}

// The speech job on the resident engine, in process: a Speaker whose engine
// is the stand-in above, making TinyWav pieces, and whose player swallows
// what it is given.
class ResidentJobTest : public ResidentEngineTest {
 protected:
  void SetUp() override {
    ResidentEngineTest::SetUp();
    ::mkdir((dir / "bin").c_str(), 0755);
    WriteScript(dir / "bin/aplay", "exec cat > /dev/null");
    WriteFile(dir / "fixture.wav", testing::TinyWav());
    WriteFile(dir / "elsewhere.wav", "not ours");
    cfg.ResidentEngine = true;
    cfg.Voices = {dir / "voice.onnx"};
    WriteFile(cfg.Voices[0], "model");
    WriteFile(cfg.Voices[0] + ".json", "{}");
  }

  // Speaks `text` and returns the statuses it queued.
  Strings speak(Speaker& sp, const std::string& text) {
    Request req;
    req.Type = "SPEAK";
    req.From = Endpoint{"127.0.0.1", 40000};
    req.Voice = 1;
    req.Text = text;
    sp.Speak(req, statusCh);
    Strings out;
    while (std::optional<StatusMsg> m = statusCh.TryTake()) out.push_back(m->Message);
    return out;
  }

  // Speaks `text` on a thread, stops the Speaker once the engine has the
  // line (it writes `marker`), and returns the statuses.
  Strings speakAndStop(Speaker& sp, const std::string& text, const std::string& marker) {
    Strings statuses;
    std::thread job([&] { statuses = speak(sp, text); });
    EXPECT_TRUE(WaitForLine(marker));
    sp.Stop();
    job.join();
    return statuses;
  }

  size_t starts() const { return testing::Lines(ReadFile(dir / "starts")).size(); }
  // How often `message` is among `messages`.
  static long times(const Strings& messages, const std::string& message) {
    return std::count(messages.begin(), messages.end(), message);
  }

  testing::ScopedEnv path{"PATH", dir / "bin" + ":/usr/bin:/bin"};
  StatusQueue statusCh{16};
};

// A wedged engine costs its request an error, never a hang, and the next
// request a new engine; the leftovers of a stopped request cost the next
// request no more than their bound.
TEST_F(ResidentJobTest, AWedgedEngineFailsItsRequestAndIsStartedAgain) {
  const std::string failed = "engine gave no answer in 0.055 s";
  LogCapture log(dir / "log");
  Speaker sp(cfg);
  // Only "never" is ever given up on, and only while `wedge` holds: the
  // engine's other lines have all the time they need.
  bool wedge = true;
  sp.answerBound = [&wedge](std::string_view text) -> std::chrono::milliseconds {
    if (text == "never" && wedge) return AnswerBound{40ms, 3ms}.For(text);
    return std::chrono::hours(1);
  };
  // Loaded first, so that the first engine is known to have started before
  // its line's short bound runs out.
  sp.Preload();
  ASSERT_TRUE(testing::WaitUntil([&] { return starts() == 1; }));
  EXPECT_EQ(speak(sp, "never"), (Strings{"SPEAKING", "ERROR:synthesis failed: " + failed}));
  EXPECT_EQ(speak(sp, "fine"), (Strings{"SPEAKING", "DONE"}));
  EXPECT_EQ(starts(), 2u);

  // Stopped while the engine holds a line it will never answer; the next
  // request finds the leftover and gives up on it.
  ::unlink((dir / "never").c_str());
  wedge = false;
  EXPECT_EQ(speakAndStop(sp, "never", dir / "never"), Strings{"SPEAKING"});
  wedge = true;
  EXPECT_EQ(speak(sp, "fine"), (Strings{"SPEAKING", "DONE"}));
  EXPECT_EQ(starts(), 3u);
  log.Restore();
  const Strings messages = log.Messages();
  const auto has = [&](const std::string& m) { return times(messages, m); };
  EXPECT_EQ(has("[ERROR] Synthesis failed: " + failed), 1);
  EXPECT_EQ(has("[WARN] Resident engine failed while discarding a stopped request's lines: " +
                failed + " \u2014 starting it again"),
            1);
  EXPECT_EQ(has("[INFO] Synthesis interrupted by STOP"), 1);
}

// A STOP at any step of a streamed request's start, while the engine still
// holds a line of an earlier stopped request that it answers only when the
// test says so: the request ends at once, waiting for no answer, and no line
// of it reaches the engine after the STOP. The seam stops the Speaker on the
// job's own thread at each named point, so every window is hit on purpose.
// The deadline only guards against a job that waits for the held line.
TEST_F(ResidentJobTest, AStopDuringTheStartSendsNothingMoreAndWaitsForNothing) {
  struct Case {
    std::string point;
    size_t linesSent;  // lines of the stopped request the engine gets
  };
  const Case cases[] = {{"engine", 0},       {"voice-asked", 0}, {"discarded", 0},
                        {"engine-ready", 0}, {"output-made", 0}, {"line-sent", 1}};
  const std::string text = "Stopped one here. Stopped two there.";
  for (const Case& c : cases) {
    SCOPED_TRACE("stop at '" + c.point + "'");
    ::unlink((dir / "lines").c_str());
    ::unlink((dir / "held").c_str());
    LogCapture log(dir / "log");
    Speaker sp(cfg);
    // The held line is never given up on: only a wake-up ends its wait.
    sp.answerBound = [](std::string_view) -> std::chrono::milliseconds { return 1h; };
    EXPECT_EQ(speakAndStop(sp, "hold", dir / "held"), Strings{"SPEAKING"});

    bool released = false;
    sp.testPoint = [&](std::string_view p) {
      // Past the points before the discard, the held line may be answered.
      if (p == "voice-asked" && c.point != "engine" && c.point != "voice-asked") {
        release();
        released = true;
      }
      if (p == c.point) sp.Stop();
    };
    std::atomic<bool> ended = false;
    Strings statuses;
    std::thread job([&] {
      statuses = speak(sp, text);
      ended = true;
    });
    const bool endedAlone = testing::WaitUntil([&] { return ended.load(); }, 60s);
    if (!endedAlone) {
      release();  // lets a job that waits for the answer end
      released = true;
    }
    job.join();
    EXPECT_TRUE(endedAlone) << "the stopped job waited for the engine";
    EXPECT_EQ(statuses, Strings{"SPEAKING"});
    sp.testPoint = nullptr;
    if (!released) release();

    // Once a later request is done, the engine has read every line before.
    EXPECT_EQ(speak(sp, "fine"), (Strings{"SPEAKING", "DONE"}));
    size_t got = 0;
    for (const std::string& line : testing::Lines(ReadFile(dir / "lines"))) {
      if (line.find("Stopped") != std::string::npos) ++got;
    }
    EXPECT_EQ(got, c.linesSent);
    log.Restore();
    EXPECT_EQ(times(log.Messages(), "[INFO] Synthesis interrupted by STOP"), 2);
  }
}

// A STOP costs the next request at most the line the engine works on: a
// long first line keeps the next line out of the engine, and what is left of
// it, predicted to take longer than the engine took to load, is not waited
// for: a new engine of the same voice serves the next request. The line is
// held until the engine is killed, so only a wake-up or the restart can end
// the waits. A first request shows the engine's pace; whatever time it
// took, the long line is predicted to take over a minute and a half (its
// 2504 units at no less than the 0.04 s a unit that the tiny pieces teach),
// so the next line is due long after the test has stopped the request.
TEST_F(ResidentJobTest, AStopLeavesTheEngineNoLineBeyondTheOneInWork) {
  std::string first = "hold";
  for (int i = 0; i < 500; ++i) first += " and on";
  const std::string text = first + ". Stale two here. Stale three there.";
  LogCapture log(dir / "log");
  Speaker sp(cfg);
  sp.answerBound = [](std::string_view) -> std::chrono::milliseconds { return 1h; };
  sp.Preload();
  ASSERT_TRUE(testing::WaitUntil([&] { return starts() == 1; }));
  // Two lines, so that the engine's pace is seen beyond a first line.
  EXPECT_EQ(speak(sp, "fine. All fine."), (Strings{"SPEAKING", "DONE"}));
  ::unlink((dir / "lines").c_str());
  EXPECT_EQ(speakAndStop(sp, text, dir / "held"), Strings{"SPEAKING"});
  // The engine has read the line in work (it said "held"); whatever it has
  // not read is still in its input pipe, seen through a read end of its own.
  const std::string pid = testing::Lines(ReadFile(dir / "starts")).back();
  const int input = ::open(("/proc/" + pid + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(input, 0);
  int unread = -1;
  EXPECT_EQ(::ioctl(input, FIONREAD, &unread), 0);
  ::close(input);
  EXPECT_EQ(unread, 0) << "a line beyond the one in work was sent";
  EXPECT_EQ(speak(sp, "fine"), (Strings{"SPEAKING", "DONE"}));
  EXPECT_EQ(starts(), 2u) << "a new engine rather than the rest of the long line";

  Strings got;
  for (const std::string& line : testing::Lines(ReadFile(dir / "lines"))) {
    got.push_back(line.substr(0, 14));  // {"text": " and the first word
  }
  ASSERT_EQ(got.size(), 2u) << ReadFile(dir / "lines");
  EXPECT_EQ(got[0], "{\"text\": \"hold");
  EXPECT_EQ(got[1], "{\"text\": \"fine");
  log.Restore();
  const Strings messages = log.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with(
                                "[INFO] Restarting the resident engine: a stopped request left ");
                          }),
            1);
}

// A stray line while a stopped request's leftovers are discarded is what it
// is: a line that answers nothing, logged as such; the engine carries on.
TEST_F(ResidentJobTest, AStrayLineDuringTheDiscardIsNamedAndCostsNothing) {
  LogCapture log(dir / "log");
  Speaker sp(cfg);
  EXPECT_EQ(speakAndStop(sp, "hold-stray", dir / "held"), Strings{"SPEAKING"});
  release();
  EXPECT_EQ(speak(sp, "fine"), (Strings{"SPEAKING", "DONE"}));
  EXPECT_EQ(starts(), 1u);
  log.Restore();
  const Strings messages = log.Messages();
  const auto has = [&](const std::string& m) { return times(messages, m); };
  EXPECT_EQ(has("[WARN] Resident engine printed a line that answers nothing: " +
                Quote(dir / "elsewhere.wav") + " \u2014 ignored"),
            1);
  for (const std::string& m : messages)
    EXPECT_FALSE(m.starts_with("[WARN] Resident engine exited"));
}

// A player that cannot be started made no sound: the request fails its
// playback, and no line says that playback started.
TEST_F(ResidentJobTest, APlayerThatNeverStartedIsNotSaidToStart) {
  WriteFile(dir / "bin/aplay", "#!/nonexistent/interpreter\n", 0755);
  LogCapture log(dir / "log");
  Speaker sp(cfg);
  const Strings statuses = speak(sp, "fine");
  log.Restore();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(statuses[1].starts_with("ERROR:playback failed: fork/exec")) << statuses[1];
  for (const std::string& m : log.Messages()) {
    EXPECT_FALSE(m.starts_with("[INFO] Playback starts")) << m;
  }
}

}  // namespace
}  // namespace vellaro
