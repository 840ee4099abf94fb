// SPDX-License-Identifier: MIT
// The demo's espeak-ng stand-in for piper (demo/piper/piper), in both of its
// modes, and the paced stand-in player of the benchmarks: the interface the
// daemon and the benchmarks rely on, and that a kill or the end of the input
// leaves nothing running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "json.h"
#include "testutil.h"

namespace vellaro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kDemoEngine = kSourceDir + "/demo/piper/piper";
const std::string kVoice = kSourceDir + "/demo/piper/voices/en_US-lessac-medium.onnx";

// A child with its standard input and output on pipes and its standard
// error in a file.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& errPath) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    closeInput();
    ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return in_; }
  void Write(std::string_view text) const {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of standard output without its line end; "<eof>" at the
  // end, "<timeout>" when none came in time (a guard against a hang).
  std::string ReadLine(std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "<timeout>";
      }
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  // The wait status, or -1 when the child has not ended in time.
  int Wait(std::chrono::milliseconds timeout = 30s) {
    int status = -1;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

// Processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Children of `pid` whose command line starts with `command`.
std::vector<pid_t> childrenRunning(pid_t pid, const std::string& command) {
  std::vector<pid_t> out;
  for (pid_t p : childrenOf(pid)) {
    if (ReadFile("/proc/" + std::to_string(p) + "/cmdline").rfind(command, 0) == 0) {
      out.push_back(p);
    }
  }
  return out;
}

// The loaded voices of the engine `pid`: each a sox, started ahead, reading
// the espeak-ng that is its own child.
std::vector<pid_t> loadedVoices(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t sox : childrenRunning(pid, "sox")) {
    out.push_back(sox);
    for (pid_t espeak : childrenRunning(sox, "espeak-ng")) out.push_back(espeak);
  }
  return out;
}

bool running(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 1, 3, " Z ") != 0;
}

class DemoEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Child> resident(std::vector<std::string> extraArgs = {},
                                  std::vector<std::string> env = {},
                                  const std::string& voice = kVoice) {
    std::vector<std::string> argv = {
        kDemoEngine,    "--model", voice, "--espeak_data", dir_.path() + "/espeak",
        "--output_dir", out_};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return std::make_unique<Child>(argv, env, err());
  }
  std::string err() const { return dir_.path() + "/stderr"; }
  // A voice like the demo's with `profile` as its "vellaro_bench" member.
  std::string profiledVoice(const std::string& profile) const {
    dir_.Write("v.onnx.json", R"({"audio": {"sample_rate": 22050}, "espeak": {"voice": )"
                              R"("en-us"}, "vellaro_bench": )" +
                                  profile + "}");
    return dir_.Write("v.onnx", "model");
  }
  std::vector<std::string> filesIn(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::string out_ = dir_.Mkdir("out");
};

// The daemon waits for each path line before it sends more, so each line
// must be answered while the input is still open.
TEST_F(DemoEngineTest, ResidentModeAnswersEachLineWithItsWavWhileInputStaysOpen) {
  auto engine = resident({"--length_scale", "1.200", "--noise_scale", "0.500"});
  std::vector<std::string> paths;
  for (const char* line : {"Good morning.\n", "\n", "Say \"$(echo hi)\" and \\n.\n"}) {
    engine->Write(line);
    const std::string path = engine->ReadLine();
    ASSERT_EQ(path.rfind(out_ + "/", 0), 0u) << path << "\n" << ReadFile(err());
    EXPECT_EQ(ReadFile(path).substr(0, 4), "RIFF") << path;
    EXPECT_EQ(ReadFile(path).substr(8, 4), "WAVE") << path;
    const std::string name = path.substr(out_.size() + 1);
    EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - 4) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".wav");
    paths.push_back(path);
  }
  EXPECT_LT(paths[0], paths[1]);  // same width of digits: names in time order
  EXPECT_LT(paths[1], paths[2]);
  engine->Write("last line without a line end");
  engine->closeInput();
  const std::string last = engine->ReadLine();
  EXPECT_EQ(ReadFile(last).substr(0, 4), "RIFF") << last;
  EXPECT_EQ(engine->ReadLine(), "<eof>");
  const int status = engine->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(filesIn(out_).size(), 4u);  // no temporary file left behind
  const std::string log = ReadFile(err());
  EXPECT_EQ(CountLines(log, "] [piper] [info] Loaded voice in "), 1) << log;
  EXPECT_EQ(CountLines(log, "] [piper] [info] Real-time factor: "), 4) << log;
  EXPECT_EQ(CountLines(log, "] [piper] [info] Terminated piper"), 1) << log;
}

// The log line's audio length comes from the WAV header the engine reads
// itself: it must match the file.
TEST_F(DemoEngineTest, RealTimeFactorLineGivesEachFilesAudioLength) {
  auto engine = resident();
  std::vector<std::string> paths;
  for (const char* line : {"Doors closing.\n", "The next train is the express service.\n"}) {
    engine->Write(line);
    paths.push_back(engine->ReadLine());
  }
  engine->closeInput();
  EXPECT_EQ(engine->ReadLine(), "<eof>");
  EXPECT_EQ(engine->Wait(), 0);
  const std::string log = ReadFile(err());
  size_t at = 0;
  for (const std::string& path : paths) {
    const std::string wav = ReadFile(path);
    ASSERT_GT(wav.size(), 44u) << path;
    const size_t ms = (wav.size() - 44) * 1000 / (22050 * 2);
    char want[32];
    std::snprintf(want, sizeof want, "audio=%zu.%03zu sec)", ms / 1000, ms % 1000);
    at = log.find("Real-time factor: ", at);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find("audio=", at), std::strlen(want)), want) << log;
    ++at;
  }
}

// The voice is kept loaded in espeak-ng processes started ahead; the end of
// the input ends them, and no file of theirs stays behind.
TEST_F(DemoEngineTest, EndOfInputEndsTheLoadedVoices) {
  auto engine = resident();
  engine->Write("Hello.\n");
  const std::string path = engine->ReadLine();
  ASSERT_EQ(ReadFile(path).substr(0, 4), "RIFF") << ReadFile(err());
  std::vector<pid_t> loaded;
  ASSERT_TRUE(WaitUntil([&] {
    loaded = loadedVoices(engine->pid());
    return loaded.size() >= 2;
  }));
  engine->closeInput();
  EXPECT_EQ(engine->ReadLine(), "<eof>");
  EXPECT_EQ(engine->Wait(), 0) << ReadFile(err());
  for (pid_t p : loaded) EXPECT_TRUE(WaitUntil([&] { return !running(p); })) << p;
  EXPECT_EQ(filesIn(out_), std::vector<std::string>{path.substr(out_.size() + 1)});
}

// The daemon's JSON lines: each text is read back exactly (but for NUL,
// which a shell cannot hold) and spoken into the file the line names; a
// line without a file goes to the output directory.
TEST_F(DemoEngineTest, JsonInputSpeaksEachTextIntoItsFile) {
  const std::string texts = dir_.path() + "/texts";
  auto engine = resident({"--json-input"}, {"VELLARO_STANDIN_TEXTS=" + texts});
  const std::string cases[] = {
      "Good morning.",
      "Say \"$(echo hi)\" and \\n, `ls` \\\\ 'quoted'.",
      "Tab\there,\nnew line, bell \x07 and \x1f, DEL \x7f.",
      "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xff.",
      "nul\0byte"s,
      "",
  };
  std::string want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = out_ + "/line-" + std::to_string(i) + ".wav";
    std::string line = "{\"text\": ";
    AppendJsonString(line, cases[i]);
    line += ", \"output_file\": ";
    AppendJsonString(line, file);
    engine->Write(line + "}\n");
    EXPECT_EQ(engine->ReadLine(), file) << ReadFile(err());
    EXPECT_EQ(ReadFile(file).substr(0, 4), "RIFF") << i;
    // What the reader makes of the escapes is what the line meant.
    const std::string written = line.substr(9);
    JsonReader back(written);
    Result<std::string> text = back.ReadString();
    ASSERT_TRUE(text.ok());
    std::string shown = text.value();
    shown.erase(std::remove(shown.begin(), shown.end(), '\0'), shown.end());
    want += shown + "\n";
  }
  engine->Write(R"({ "text" :"No file of its own."  })"
                "\n");
  const std::string path = engine->ReadLine();
  EXPECT_EQ(path.rfind(out_ + "/", 0), 0u) << path;
  want += "No file of its own.\n";
  EXPECT_EQ(ReadFile(texts), want);
  engine->closeInput();
  EXPECT_EQ(engine->ReadLine(), "<eof>");
  EXPECT_EQ(engine->Wait(), 0);
}

// A line that is not the JSON the reader takes aborts, as piper aborts on a
// malformed line; nothing is answered.
TEST_F(DemoEngineTest, JsonInputAbortsOnAMalformedLine) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"plain words", "JSON input is not an object"},
      {R"({"text": 5})", "unsupported JSON value"},
      {R"({"output_file": "x.wav"})", "missing text"},
      {"{\"text\": \"a\tb\"}", "control character"},
      {R"({"text": "a\q"})", "invalid JSON escape"},
      {R"({"text": "open)", "unterminated JSON string"},
      {R"({"text": "a"} more)", "text after the JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto engine = resident({"--json-input"});
    engine->Write(std::string(c.line) + "\n");
    EXPECT_EQ(engine->ReadLine(), "<eof>");
    const int status = engine->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(ReadFile(err()).find(std::string("what():  ") + c.why), std::string::npos)
        << ReadFile(err());
    EXPECT_TRUE(filesIn(out_).empty());
  }
}

// The length scale holds for the whole process, as with piper.
TEST_F(DemoEngineTest, LengthScaleSlowsEveryLineOfTheProcess) {
  auto audioBytes = [&](const std::string& scale) {
    auto engine = resident({"--length_scale", scale});
    std::vector<size_t> sizes;
    for (int i = 0; i < 2; ++i) {
      engine->Write("The next train is the express service.\n");
      sizes.push_back(ReadFile(engine->ReadLine()).size());
    }
    return sizes;
  };
  const std::vector<size_t> slow = audioBytes("2.000"), fast = audioBytes("0.500");
  for (int i = 0; i < 2; ++i) EXPECT_GT(slow[i], 2 * fast[i]) << i;
}

struct BadLine {
  const char* name;
  const char* env;
  const char* line;
  bool aborts;
};

std::ostream& operator<<(std::ostream& os, const BadLine& b) {
  return os << b.name;
}

class DemoEngineBadLineTest : public DemoEngineTest,
                              public ::testing::WithParamInterface<BadLine> {};

// piper aborts on a line it cannot speak; the daemon must see "signal:
// aborted" and nothing after it. A bad WAV is written and announced.
TEST_P(DemoEngineBadLineTest, EndsOrAnnouncesAsPiperWould) {
  const BadLine& b = GetParam();
  auto engine = resident({}, {b.env});
  engine->Write("One.\n");
  EXPECT_EQ(ReadFile(engine->ReadLine()).substr(0, 4), "RIFF");
  engine->Write(std::string(b.line) + "\nNever spoken.\n");
  const std::string path = engine->ReadLine();
  if (b.aborts) {
    EXPECT_EQ(path, "<eof>");
    const int status = engine->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(ReadFile(err()).find("what():  "), std::string::npos) << ReadFile(err());
    EXPECT_EQ(filesIn(out_).size(), 1u);
  } else {
    EXPECT_NE(ReadFile(path).substr(0, 4), "RIFF") << path;
    EXPECT_EQ(ReadFile(engine->ReadLine()).substr(0, 4), "RIFF");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Markers, DemoEngineBadLineTest,
    ::testing::Values(BadLine{"AbortMarker", "VELLARO_STANDIN_ABORT_ON=BOOM", "a BOOM here", true},
                      BadLine{"BadWavMarker", "VELLARO_STANDIN_BAD_WAV_ON=junk", "junk", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DemoEngineTest, EspeakFailureAborts) {
  dir_.Write("bad.onnx", "model");
  dir_.Write("bad.onnx.json", R"({"espeak": {"voice": "nosuch"}})");
  auto engine = resident({}, {}, dir_.path() + "/bad.onnx");
  engine->Write("Hello.\n");
  EXPECT_EQ(engine->ReadLine(), "<eof>");
  const int status = engine->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_NE(ReadFile(err()).find("espeak-ng failed"), std::string::npos) << ReadFile(err());
}

// The WAV goes into the file the daemon made, as piper writes it: the daemon
// keeps (and caches) only audio written through that file, never a file
// swapped in at its path. One sentence and several take different roads.
TEST_F(DemoEngineTest, PerRequestModeWritesThroughTheFileAndSaysNothing) {
  for (const char* text : {"Good morning", "Good morning. Doors closing."}) {
    SCOPED_TRACE(text);
    const std::string wav = dir_.path() + "/speech.wav";
    std::fclose(std::fopen(wav.c_str(), "w"));
    struct stat before {};
    ASSERT_EQ(::stat(wav.c_str(), &before), 0);
    Child engine({kDemoEngine, "--model", kVoice, "--espeak_data", "x", "--output_file", wav,
                  "--length_scale", "1.200"},
                 {}, err());
    engine.Write(text);
    engine.closeInput();
    EXPECT_EQ(engine.ReadLine(), "<eof>");
    EXPECT_EQ(engine.Wait(), 0);
    EXPECT_EQ(ReadFile(wav).substr(0, 4), "RIFF");
    struct stat after {};
    ASSERT_EQ(::stat(wav.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile(err()), "");
  }
}

// The load delay and the pacing wait in helper processes, and the voice is
// kept loaded in espeak-ng processes started ahead; a kill of the stand-in
// must take them all along, or a stopped engine would linger.
TEST_F(DemoEngineTest, KillDuringLoadOrPacingLeavesNothingRunning) {
  for (const char* profile :
       {R"({"load_seconds": 600})", R"({"load_seconds": 0, "real_time_factor": 500})"}) {
    SCOPED_TRACE(profile);
    auto engine = resident({}, {}, profiledVoice(profile));
    engine->Write("Hello there.\n");
    std::vector<pid_t> helpers;
    ASSERT_TRUE(WaitUntil([&] {
      helpers = childrenRunning(engine->pid(), "sleep");
      return !helpers.empty();
    }));
    std::vector<pid_t> loaded;
    ASSERT_TRUE(WaitUntil([&] {
      loaded = loadedVoices(engine->pid());
      return loaded.size() >= 2;
    }));
    helpers.insert(helpers.end(), loaded.begin(), loaded.end());
    ::kill(engine->pid(), SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(engine->Wait()));
    for (pid_t p : helpers) EXPECT_TRUE(WaitUntil([&] { return !running(p); })) << p;
  }
}

TEST_F(DemoEngineTest, ReportsStartAndReadyForBenchmarks) {
  const std::string log = dir_.path() + "/starts";
  auto engine = resident({}, {"VELLARO_STANDIN_LOG=" + log},
                         profiledVoice(R"({"load_seconds": 0.2, "real_time_factor": 0.8})"));
  engine->Write("Hi.\n");
  const std::string path = engine->ReadLine();
  ASSERT_EQ(ReadFile(path).substr(0, 4), "RIFF") << ReadFile(err());
  engine->closeInput();
  EXPECT_EQ(engine->Wait(), 0);
  const std::string pid = std::to_string(engine->pid());
  // The answered line's cost follows its pace: milliseconds spent (the
  // profile's 0.8 of the audio at least) and when it was answered.
  const std::string paces = ReadFile(log);
  const std::string head = "start " + pid + " dir\nready " + pid + "\npace " + pid + " 800\n";
  ASSERT_EQ(paces.substr(0, head.size()), head) << paces;
  long long spent = -1;
  long long answered = -1;
  char end = 0;
  ASSERT_EQ(std::sscanf(paces.c_str() + head.size(), ("busy " + pid + " %lld %lld%c").c_str(),
                        &spent, &answered, &end),
            3)
      << paces;
  EXPECT_EQ(end, '\n');
  EXPECT_GT(spent, 0) << paces;
  EXPECT_GT(answered, 0) << paces;
  // The load delay is a lower bound: a busy machine only adds to it.
  const std::string piperLog = ReadFile(err());
  const size_t at = piperLog.find("Loaded voice in ");
  ASSERT_NE(at, std::string::npos) << piperLog;
  EXPECT_GE(std::stod(piperLog.substr(at + 16)), 0.2) << piperLog;
}

// --------------------------------------------- what a listener hears of piper

// The samples of a WAV the stand-in wrote (a 44-byte header, 16-bit mono).
std::vector<int16_t> samplesOf(const std::string& path) {
  const std::string wav = ReadFile(path);
  std::vector<int16_t> out;
  if (wav.size() < 44 || wav.compare(36, 4, "data") != 0) return out;
  out.resize((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

// The stretches of `s` between runs of at least `gap` zero samples, each with
// its largest magnitude; and the length of the run of zeros that ends `s`.
struct Sounds {
  std::vector<int> peaks;
  size_t trailingZeros = 0;
};
Sounds soundsOf(const std::vector<int16_t>& s, size_t gap) {
  Sounds out;
  size_t zeros = 0;
  int peak = -1;
  for (int16_t x : s) {
    if (x == 0) {
      if (++zeros == gap && peak >= 0) {
        out.peaks.push_back(peak);
        peak = -1;
      }
      continue;
    }
    zeros = 0;
    peak = std::max(peak, std::abs(static_cast<int>(x)));
  }
  if (peak >= 0) out.peaks.push_back(peak);
  out.trailingZeros = zeros;
  return out;
}

// Where espeak-ng ends a sentence, piper does: each sentence is synthesised
// on its own. The stand-in's rule, line by line.
TEST_F(DemoEngineTest, CutsEachLineIntoSentencesWhereEspeakWould) {
  const struct {
    const char* line;
    std::vector<std::string> sentences;
  } cases[] = {
      {"Good morning.", {"Good morning."}},
      {"No mark at all", {"No mark at all"}},
      {"One. Two! Three? Four", {"One.", "Two!", "Three?", "Four"}},
      {"Commas, colons: and semicolons; stay.", {"Commas, colons: and semicolons; stay."}},
      {"\"Mind the gap!\" he shouted.", {"\"Mind the gap!\"", "he shouted."}},
      {"(Is it late?) Yes.", {"(Is it late?)", "Yes."}},
      {"at 4.35 p.m. today, e.g. now.", {"at 4.35 p.m. today, e.g. now."}},
      {"at 4.35 p.m. Monday.", {"at 4.35 p.m.", "Monday."}},
      {"Mr. J. R. Smith.", {"Mr.", "J.", "R.", "Smith."}},
      {"Wait... Then go.", {"Wait... Then go."}},
      {"Au revoir !\xc2\xa0\xc2\xbb a dit M. Dupont.",
       {"Au revoir !\xc2\xa0\xc2\xbb a dit M.", "Dupont."}},
      {"www.example.co.uk/live.", {"www.example.co.uk/live."}},
      {"Ends in blanks.   ", {"Ends in blanks."}},
  };
  const std::string sentences = dir_.path() + "/sentences";
  auto engine = resident({}, {"VELLARO_STANDIN_SENTENCES=" + sentences});
  std::string want;
  for (const auto& c : cases) {
    engine->Write(std::string(c.line) + "\n");
    ASSERT_EQ(ReadFile(engine->ReadLine()).substr(0, 4), "RIFF") << c.line << ReadFile(err());
    for (const std::string& sentence : c.sentences) want += sentence + "\n";
  }
  EXPECT_EQ(ReadFile(sentences), want);
}

// Each sentence is scaled to full scale on its own and followed by the
// sentence silence in exact zeros, in both modes; --sentence_silence sets its
// length, to the sample.
TEST_F(DemoEngineTest, EachSentenceIsFullScaleAndFollowedByItsSilence) {
  const std::string text = "Doors closing. Please stand clear of the doors.";
  auto fileMode = [&](const std::string& silence) {
    const std::string wav = dir_.path() + "/file-" + silence + ".wav";
    std::vector<std::string> argv = {kDemoEngine, "--model",       kVoice, "--espeak_data",
                                     "x",         "--output_file", wav};
    if (!silence.empty()) argv.insert(argv.end(), {"--sentence_silence", silence});
    Child engine(argv, {}, err());
    engine.Write(text);
    engine.closeInput();
    EXPECT_EQ(engine.Wait(), 0) << ReadFile(err());
    return samplesOf(wav);
  };
  auto lineMode = [&](const std::string& silence) {
    std::vector<std::string> args;
    if (!silence.empty()) args = {"--sentence_silence", silence};
    auto engine = resident(args);
    engine->Write(text + "\n");
    return samplesOf(engine->ReadLine());
  };
  for (const auto& run : {std::function<std::vector<int16_t>(const std::string&)>(fileMode),
                          std::function<std::vector<int16_t>(const std::string&)>(lineMode)}) {
    const std::vector<int16_t> none = run("0"), byDefault = run(""), long_ = run("1.5");
    // Two sentences, each with its silence.
    EXPECT_EQ(byDefault.size(), none.size() + 2 * 4410);
    EXPECT_EQ(long_.size(), none.size() + 2 * 33075);
    const Sounds sounds = soundsOf(long_, 33075);
    EXPECT_EQ(sounds.peaks, (std::vector<int>{32767, 32767}));
    EXPECT_GE(sounds.trailingZeros, 33075u);
  }
  // No temporary file is left beside the per-request mode's output.
  for (const std::string& name : filesIn(dir_.path())) EXPECT_NE(name.rfind(".piper-", 0), 0u);
}

TEST_F(DemoEngineTest, RefusesASentenceSilenceThatIsNoNumber) {
  Child engine({kDemoEngine, "--model", kVoice, "--espeak_data", "x", "--output_file",
                dir_.path() + "/x.wav", "--sentence_silence", "-1"},
               {}, err());
  engine.closeInput();
  const int status = engine.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(ReadFile(err()).find("bad --sentence_silence: -1"), std::string::npos);
}

// The paces an uneven, cold or slowing engine draws, as its log states them
// (thousandths of the audio's length): a seed repeats a run, and each shape
// holds to its bounds.
TEST_F(DemoEngineTest, DeviceProfileDrawsEachLinesPaceFromItsShape) {
  const struct {
    const char* name;
    const char* profile;
    int lines;
    std::function<bool(int line, int factor)> fits;
  } cases[] = {
      {"steady", R"({"real_time_factor": 0.05})", 4, [](int, int f) { return f == 50; }},
      {"uneven", R"({"real_time_factor": 0.05, "unevenness": 0.3, "seed": 9})", 12,
       [](int, int f) { return f >= 35 && f <= 65; }},
      {"cold first line", R"({"real_time_factor": 0.02, "first_line_factor": 0.09})", 3,
       [](int line, int f) { return f == (line == 0 ? 90 : 20); }},
      {"slows down", R"({"real_time_factor": 0.02, "slowdown_after": 2, "slowdown_factor": 0.05})",
       5, [](int line, int f) { return f == (line < 2 ? 20 : 50); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string voice = profiledVoice(c.profile);
    auto paces = [&] {
      const std::string log = dir_.path() + "/paces";
      std::remove(log.c_str());
      auto engine = resident({}, {"VELLARO_STANDIN_LOG=" + log}, voice);
      for (int i = 0; i < c.lines; ++i) {
        engine->Write("Hi.\n");
        EXPECT_EQ(ReadFile(engine->ReadLine()).substr(0, 4), "RIFF") << ReadFile(err());
      }
      engine->closeInput();
      EXPECT_EQ(engine->Wait(), 0);
      std::vector<int> out;
      const std::string text = ReadFile(log);
      for (size_t at = text.find("pace "); at != std::string::npos;
           at = text.find("pace ", at + 1)) {
        out.push_back(std::stoi(text.substr(text.find(' ', at + 5) + 1)));
      }
      return out;
    };
    const std::vector<int> first = paces();
    ASSERT_EQ(first.size(), static_cast<size_t>(c.lines));
    for (int i = 0; i < c.lines; ++i) EXPECT_TRUE(c.fits(i, first[i])) << i << ": " << first[i];
    EXPECT_EQ(paces(), first);
    if (std::string(c.name) == "uneven") {
      EXPECT_GT(std::set<int>(first.begin(), first.end()).size(), 3u);
    }
  }
}

// A load gate holds the voice load as long as a test likes: the engine
// takes no text and says nothing of a loaded voice until the gate opens.
TEST_F(DemoEngineTest, ALoadGateHoldsTheLoadUntilItOpens) {
  const std::string gate = dir_.path() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string log = dir_.path() + "/starts";
  auto engine =
      resident({}, {"VELLARO_STANDIN_LOAD_GATE=" + gate, "VELLARO_STANDIN_LOG=" + log}, kVoice);
  engine->Write("Hi.\n");
  // Opening the FIFO for writing returns once the engine waits at the gate.
  const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadFile(log), "start " + std::to_string(engine->pid()) + " dir\n");
  EXPECT_EQ(ReadFile(err()).find("Initialized piper"), std::string::npos);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  const std::string path = engine->ReadLine();
  EXPECT_EQ(ReadFile(path).substr(0, 4), "RIFF") << ReadFile(err());
  EXPECT_NE(ReadFile(err()).find("Initialized piper"), std::string::npos);
  engine->closeInput();
  EXPECT_EQ(engine->Wait(), 0);
}

// ------------------------------------------------------- the paced player

class PacedPlayerTest : public DemoEngineTest {
 protected:
  void SetUp() override {
    if (UnderEmulation()) GTEST_SKIP() << "the stand-in player is a host tool";
  }
  std::vector<long long> record() const {
    std::vector<long long> v(5, -1);
    std::sscanf(ReadFile(log_).c_str(), "%lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3],
                &v[4]);
    return v;
  }
  const std::string log_ = dir_.path() + "/player.log";
  const std::string env_ = "VELLARO_PLAYER_LOG=" + log_;
};

TEST_F(PacedPlayerTest, PlaysAWavFileAtRealTimePace) {
  const std::string wav = dir_.Write("a.wav", TinyWav(8820));  // 0.4 s at 22050 Hz
  const auto begin = std::chrono::steady_clock::now();
  Child player({VELLARO_BENCH_APLAY_PATH, "-q", "-D", "null", wav}, {env_}, err());
  EXPECT_EQ(player.Wait(), 0) << ReadFile(err());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);
  const auto r = record();
  EXPECT_LE(r[0], r[1]);
  EXPECT_LE(r[1], r[2]);
  EXPECT_GE(r[2] - r[0], 400'000'000);
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(r[4], 8820 * 2);
}

// Input that comes after the buffer ran dry is an underrun; input that
// ends then is not.
TEST_F(PacedPlayerTest, ReportsARawStreamThatRunsDry) {
  Child player(
      {VELLARO_BENCH_APLAY_PATH, "-q", "-t", "raw", "-f", "S16_LE", "-r", "22050", "-c", "1", "-"},
      {env_, "VELLARO_PLAYER_TRACE=1"}, err());
  const std::string half(22050, '\0');  // 0.5 s: a full buffer
  player.Write(half);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(err()).find("trace: dry") != std::string::npos; }));
  player.Write(half);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(ReadFile(err()), "trace: dry") == 2; }));
  player.closeInput();
  EXPECT_EQ(player.Wait(), 0);
  const std::string log = ReadFile(err());
  EXPECT_EQ(CountLines(log, "underrun!!! (at least "), 1) << log;
  EXPECT_EQ(CountLines(log, "trace: running"), 2) << log;
  const auto r = record();
  EXPECT_EQ(r[3], 1);
  EXPECT_EQ(r[4], 2 * 22050);
}

// aplay's start delay: playback starts once that much audio is buffered,
// not only when the buffer is full. The options come in each form aplay
// takes them.
TEST_F(PacedPlayerTest, StartDelayStartsBeforeTheBufferIsFull) {
  const std::vector<std::vector<std::string>> forms = {
      {"-R", "100000"}, {"-R100000"}, {"--start-delay=100000"}, {"--start-delay", "100000"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.front());
    std::vector<std::string> argv = {VELLARO_BENCH_APLAY_PATH,
                                     "--quiet",
                                     "-Dnull",
                                     "--file-type=raw",
                                     "-f",
                                     "S16_LE",
                                     "--rate",
                                     "22050",
                                     "-c1"};
    argv.insert(argv.end(), form.begin(), form.end());
    argv.push_back("-");
    Child player(argv, {env_, "VELLARO_PLAYER_TRACE=1"}, err());
    player.Write(std::string(2 * 2205 + 2, '\0'));  // just over 0.1 s of a 0.5 s buffer
    EXPECT_TRUE(WaitUntil([&] {
      return ReadFile(err()).find("trace: running") != std::string::npos;
    })) << ReadFile(err());
    player.closeInput();
    EXPECT_EQ(player.Wait(), 0);
    EXPECT_EQ(record()[3], 0);
  }
}

TEST_F(PacedPlayerTest, RefusesAnOptionItDoesNotKnow) {
  Child player({VELLARO_BENCH_APLAY_PATH, "-q", "--no-such-option", "-"}, {env_}, err());
  const int status = player.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(ReadFile(err()).find("unknown option --no-such-option"), std::string::npos);
}

// The instant mode takes a minute of audio as fast as it comes and still
// keeps its record.
TEST_F(PacedPlayerTest, InstantModeTakesTheAudioAsItComes) {
  Child player(
      {VELLARO_BENCH_APLAY_PATH, "-q", "-t", "raw", "-f", "S16_LE", "-r", "22050", "-c", "1", "-"},
      {env_, "VELLARO_PLAYER_INSTANT=1"}, err());
  const std::string minute(60 * 22050 * 2, '\0');
  player.Write(minute);
  player.closeInput();
  EXPECT_EQ(player.Wait(), 0) << ReadFile(err());
  const auto r = record();
  EXPECT_GT(r[1], 0);
  EXPECT_EQ(r[4], static_cast<long long>(minute.size()));
}

TEST_F(PacedPlayerTest, TermEndsItAtOnceWithItsRecord) {
  Child player(
      {VELLARO_BENCH_APLAY_PATH, "-q", "-t", "raw", "-f", "S16_LE", "-r", "22050", "-c", "1", "-"},
      {env_}, err());
  player.Write(std::string(2205, '\0'));
  ASSERT_TRUE(WaitUntil([&] {
    int queued = -1;
    return ::ioctl(player.input(), FIONREAD, &queued) == 0 && queued == 0;
  }));
  ::kill(player.pid(), SIGTERM);
  EXPECT_EQ(player.Wait(), 0);  // as aplay: the input is still open
  EXPECT_EQ(record()[4], 2205);
}

}  // namespace
}  // namespace vellaro::testing
