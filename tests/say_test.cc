// Runs the vellaro-say client: against a scripted peer that checks the exact
// request datagram and plays the daemon's part, and end to end against the
// real daemon with stand-in engine and player scripts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace vellaro::testing {
namespace {

// One run of the client with its standard input from a file and its output
// captured in files.
class Say {
 public:
  Say(std::vector<std::string> args, std::string_view input = "") {
    const std::string in = dir_.Write("stdin", input);
    std::vector<std::string> argv{VELLARO_SAY_PATH};
    // A cross-built client runs through the emulator, like the daemon.
    if (UnderEmulation()) argv.insert(argv.begin(), VELLARO_EMULATOR);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(inFd, STDIN_FILENO);
      ::dup2(outFd, STDOUT_FILENO);
      ::dup2(errFd, STDERR_FILENO);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    for (int fd : {inFd, outFd, errFd}) ::close(fd);
  }
  ~Say() {
    if (code_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Say(const Say&) = delete;
  Say& operator=(const Say&) = delete;

  // The exit status; -1 if the client is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (code_ == kRunning && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return code_ == kRunning ? -1 : code_;
  }
  std::string Out() const { return ReadFile(outPath()); }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Err() const { return ReadFile(errPath()); }

 private:
  static constexpr int kRunning = -1000;
  std::string outPath() const { return dir_.path() + "/stdout"; }
  std::string errPath() const { return dir_.path() + "/stderr"; }

  TempDir dir_;
  pid_t pid_ = -1;
  int code_ = kRunning;
};

std::vector<std::string> ports(int listen, int status) {
  return {"--port", std::to_string(listen), "--status-port", std::to_string(status)};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The peer stands in for the daemon: it receives the client's request and
// answers at the client's status port.
class SayPeerTest : public ::testing::Test {
 protected:
  std::string receiveRequest() {
    auto d = daemon_.Receive(20s);
    return d ? d->payload : "<timeout>";
  }
  void reply(std::string_view status) { daemon_.SendTo(statusPort_, status); }

  UdpPeer daemon_;
  int statusPort_ = FreeUdpPort();
};

TEST_F(SayPeerTest, BuildsTheRequestDatagram) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string datagram;
  };
  const Case cases[] = {
      {{"--ping"}, "", "PING"},
      {{"--stop"}, "", "STOP"},
      {{"Good", "morning"}, "", "TEXT:Good morning"},
      {{"--voice", "2", "--rate=1.2", "--noise", ".5", "Hi"},
       "",
       "VOICE:2 RATE:1.2 NOISE:.5 TEXT:Hi"},
      {{}, "  line one\nline two\n", "TEXT:line one\nline two"},
      {{"--", "--ping", "-x"}, "", "TEXT:--ping -x"},
      {{"TEXT:twice"}, "", "TEXT:TEXT:twice"},
  };
  for (const Case& c : cases) {
    Say say(ports(daemon_.port(), statusPort_) + c.args, c.input);
    EXPECT_EQ(receiveRequest(), c.datagram) << c.args.size();
    reply(c.datagram == "PING" || c.datagram == "STOP" ? "READY" : "DONE");
    EXPECT_EQ(say.Wait(), 0) << say.Err();
  }
}

TEST_F(SayPeerTest, LongestTextThatFitsOneDatagram) {
  const std::string text(8192 - 5, 'a');
  Say say(ports(daemon_.port(), statusPort_), text);
  EXPECT_EQ(receiveRequest(), "TEXT:" + text);
  reply("DONE");
  EXPECT_EQ(say.Wait(), 0) << say.Err();
}

// Heartbeat READYs may arrive during a spoken request: printed, not an end.
TEST_F(SayPeerTest, PrintsEveryStatusAndEndsOnTheFinalOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> statuses;  // the last one ends the exchange
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"hi"}, {"READY", "SPEAKING", "READY", "DONE"}, 0, "READY\nSPEAKING\nREADY\nDONE\n"},
      {{"hi"}, {"BUSY"}, 3, "BUSY\n"},
      {{"hi"},
       {"SPEAKING", "ERROR:synthesis failed: exit status 1 \u2014 stderr: bad\tmodel"},
       1,
       "SPEAKING\n\"ERROR:synthesis failed: exit status 1 \u2014 stderr: bad\\tmodel\"\n"},
      {{"hi"},
       {"ERROR:voice file not found: /v/a.onnx"},
       1,
       "ERROR:voice file not found: /v/a.onnx\n"},
      {{"--stop"}, {"SPEAKING", "READY"}, 0, "SPEAKING\nREADY\n"},
      {{"--ping"}, {"READY"}, 0, "READY\n"},
  };
  for (const Case& c : cases) {
    Say say(ports(daemon_.port(), statusPort_) + c.args);
    receiveRequest();
    for (const std::string& s : c.statuses) reply(s);
    EXPECT_EQ(say.Wait(), c.code) << c.out << say.Err();
    EXPECT_EQ(say.Out(), c.out);
  }
}

TEST_F(SayPeerTest, TimesOutWithoutAFinalStatus) {
  Say say(std::vector<std::string>{"--timeout", "0.3", "hello"} +
          ports(daemon_.port(), statusPort_));
  receiveRequest();
  reply("SPEAKING");
  reply("READY");
  EXPECT_EQ(say.Wait(), 4);
  EXPECT_EQ(say.Out(), "SPEAKING\nREADY\n");
  EXPECT_NE(say.Err().find("timeout"), std::string::npos) << say.Err();
}

// --listen prints whatever arrives, one status per line, until interrupted;
// it sends nothing. Before its socket is bound, datagrams are lost: the
// test repeats a first READY until it shows.
TEST_F(SayPeerTest, ListenPrintsEveryStatusUntilInterrupted) {
  for (const int sig : {SIGINT, SIGTERM}) {
    Say say({"--listen", "--status-port", std::to_string(statusPort_)});
    ASSERT_TRUE(WaitUntil([&] {
      reply("READY");
      return say.Out().find("READY\n") != std::string::npos;
    }));
    for (const char* status : {"SPEAKING", "DONE", "BUSY", "ERROR:playback failed: x\ny"}) {
      reply(status);
    }
    // Any number of handshake READYs, then the rest in order.
    const std::string rest = "SPEAKING\nDONE\nBUSY\n\"ERROR:playback failed: x\\ny\"\n";
    auto afterReadys = [&] {
      std::string out = say.Out();
      while (out.rfind("READY\n", 0) == 0) out.erase(0, 6);
      return out;
    };
    EXPECT_TRUE(WaitUntil([&] { return afterReadys() == rest; })) << say.Out();
    say.Signal(sig);
    EXPECT_EQ(say.Wait(), 0) << say.Err();
    EXPECT_EQ(afterReadys(), rest);
    EXPECT_EQ(say.Err(), "");
    EXPECT_FALSE(daemon_.Receive(0ms)) << "--listen sends nothing";
  }
}

TEST(SayArgsTest, RefusesBadArguments) {
  UdpPeer busyPort;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {{"--port", "70000", "hi"},
       "",
       2,
       "--port: port must be a number from 1 to 65535, got \"70000\""},
      {{"--status-port", "0", "hi"}, "", 2, "--status-port: port must be a number from 1 to 65535"},
      {{"--port"}, "", 2, "--port: missing value"},
      {{"--voice", "0", "hi"}, "", 2, "--voice: voice must be a whole number from 1"},
      {{"--rate", "fast", "hi"}, "", 2, "--rate: must be a decimal number greater than 0"},
      {{"--noise", "-1", "hi"}, "", 2, "--noise: must be a decimal number greater than 0"},
      {{"--rate", "inf", "hi"}, "", 2, "--rate: must be a decimal number greater than 0"},
      {{"--timeout", "0", "hi"}, "", 2, "--timeout: must be a number of seconds"},
      {{"--host", "localhost", "hi"}, "", 2, "--host: not an IPv4 address"},
      {{"--bogus", "hi"}, "", 2, "unknown option \"--bogus\""},
      {{"--ping", "--stop"}, "", 2, "exclude each other"},
      {{"--ping", "now"}, "", 2, "--ping and --stop take no text"},
      {{"--stop", "--voice", "2"}, "", 2, "go with a text to speak"},
      {{"--listen", "--ping"}, "", 2, "exclude each other"},
      {{"--listen", "hi"}, "", 2, "--listen sends nothing: it takes no text"},
      {{"--listen", "--rate", "1.2"}, "", 2, "--listen sends nothing"},
      {{}, " \n\t ", 2, "nothing to speak: the text is empty"},
      {{},
       std::string(8192 - 4, 'a'),
       2,
       "text too long: the request would be 8193 bytes, and the daemon reads at most 8192"},
      {{"--voice", "3", std::string(8192 - 12, 'a')}, "", 2, "the request would be 8193 bytes"},
      {{"--status-port", std::to_string(busyPort.port()), "hi"},
       "",
       5,
       "cannot listen on status port " + std::to_string(busyPort.port()) +
           ": address already in use"},
  };
  for (const Case& c : cases) {
    Say say(c.args, c.input);
    EXPECT_EQ(say.Wait(), c.code) << c.error;
    EXPECT_EQ(say.Err().rfind("vellaro-say: ", 0), 0u) << say.Err();
    EXPECT_NE(say.Err().find(c.error), std::string::npos) << say.Err();
    EXPECT_EQ(say.Out(), "");
  }
}

TEST(SayArgsTest, HelpDocumentsTheExitCodes) {
  Say say({"--help"});
  EXPECT_EQ(say.Wait(), 0);
  const std::string out = say.Out();
  for (const char* line :
       {"Usage: vellaro-say", "  0  DONE", "  1  the daemon answered ERROR", "  2  bad arguments",
        "  3  the daemon answered BUSY", "  4  timeout", "  5  the status port cannot be bound"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

// The real daemon with stand-in children: the engine reads its input, then
// either sleeps FAKE_ENGINE_SECONDS (by exec, so that STOP's kill reaches the
// sleeper, which would otherwise hold the engine's stderr open) or exits with
// FAKE_ENGINE_EXIT; the player returns at once.
class SayDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("ext/piper/piper", R"(#!/bin/sh
cat > /dev/null
[ -n "$FAKE_ENGINE_STDERR" ] && echo "$FAKE_ENGINE_STDERR" >&2
[ -n "$FAKE_ENGINE_SECONDS" ] && exec sleep "$FAKE_ENGINE_SECONDS"
exit "${FAKE_ENGINE_EXIT:-0}"
)",
               0755);
    dir_.Mkdir("ext/piper/lib");
    dir_.Mkdir("ext/piper/espeak-ng-data");
    for (const char* v : {"a", "b"}) {
      dir_.Write(std::string("ext/voices/") + v + ".onnx", "model");
      dir_.Write(std::string("ext/voices/") + v + ".onnx.json", "{}");
    }
    dir_.Write("bin/aplay", "#!/bin/sh\nexit 0\n", 0755);
    dir_.Write("config.json", "{\"listen_port\": " + std::to_string(listenPort_) +
                                  ", \"status_port\": " + std::to_string(statusPort_) +
                                  ", \"heartbeat_interval\": 0, \"tmp_wav\": \"" + dir_.path() +
                                  "/speech.wav\", \"voices\": [\"voices/a.onnx\", "
                                  "\"voices/b.onnx\"]}");
  }

  std::unique_ptr<Daemon> start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"TTS_EXTENSION_DIR", dir_.path() + "/ext"},
                                           {"TTS_CONFIG", dir_.path() + "/config.json"},
                                           {"PATH", dir_.path() + "/bin:/usr/bin:/bin"}};
    env.merge(extra);
    auto d = std::make_unique<Daemon>(env);
    EXPECT_TRUE(d->WaitForLog("[INFO] TTS daemon ready")) << d->Log();
    EXPECT_TRUE(d->WaitForLog("Listening on UDP")) << d->Log();
    EXPECT_TRUE(d->WaitForLog("Status sender ready")) << d->Log();
    return d;
  }

  std::vector<std::string> args(std::vector<std::string> more) {
    return ports(listenPort_, statusPort_) + more;
  }

  TempDir dir_;
  int listenPort_ = FreeUdpPort();
  int statusPort_ = FreeUdpPort();
};

TEST_F(SayDaemonTest, PingSpeakAndStop) {
  auto d = start();
  Say ping(args({"--ping"}));
  EXPECT_EQ(ping.Wait(), 0) << ping.Err();
  EXPECT_EQ(ping.Out(), "READY\n");

  Say speak(args({"--voice", "2", "--rate", "1.2", "--noise", "0.5"}), "Good morning\n");
  EXPECT_EQ(speak.Wait(), 0) << speak.Err() << d->Log();
  EXPECT_EQ(speak.Out(), "SPEAKING\nDONE\n");
  EXPECT_TRUE(d->WaitForLog("[INFO] SPEAK VOICE:2 RATE:1.20 NOISE:0.50 TEXT:\"Good morning\""))
      << d->Log();

  Say stop(args({"--stop"}));
  EXPECT_EQ(stop.Wait(), 0) << stop.Err();
  EXPECT_EQ(stop.Out(), "READY\n");
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(SayDaemonTest, BusyWhileAnotherRequestIsSpoken) {
  auto d = start({{"FAKE_ENGINE_SECONDS", "60"}});
  // The first request comes from another client; its statuses go unheard.
  UdpPeer other;
  other.SendTo(listenPort_, "TEXT:a long story");
  ASSERT_TRUE(d->WaitForLog("[INFO] Synthesizing")) << d->Log();

  Say busy(args({"second"}));
  EXPECT_EQ(busy.Wait(), 3) << busy.Err();
  EXPECT_EQ(busy.Out(), "BUSY\n");

  Say stop(args({"--stop"}));
  EXPECT_EQ(stop.Wait(), 0) << stop.Err();
  EXPECT_EQ(stop.Out(), "READY\n");
  EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP")) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

TEST_F(SayDaemonTest, EngineFailureIsAnErrorExit) {
  auto d = start({{"FAKE_ENGINE_EXIT", "1"}, {"FAKE_ENGINE_STDERR", "bad model"}});
  Say say(args({"hello"}));
  EXPECT_EQ(say.Wait(), 1) << say.Err() << d->Log();
  EXPECT_EQ(say.Out(),
            "SPEAKING\nERROR:synthesis failed: exit status 1 \u2014 stderr: bad model\n");
  ExpectNoSanitizerReport(d->Log());
}

}  // namespace
}  // namespace vellaro::testing
