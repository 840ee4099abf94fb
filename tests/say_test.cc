// SPDX-License-Identifier: MIT
// Runs the vellaro-say client: against a scripted peer that checks the exact
// request datagram and plays the daemon's part, and end to end against the
// real daemon with stand-in engine and player scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_testutil.h"
#include "say_delivery.h"
#include "testutil.h"
#include "text.h"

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

  // The exit status (128 + N after signal N); -1 if the client is still
  // running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (code_ == kRunning && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        signaled_ = WIFSIGNALED(status);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return code_ == kRunning ? -1 : code_;
  }
  std::string Out() const { return ReadFile(outPath()); }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Whether a signal ended the client (after Wait has returned its code).
  bool Signaled() const { return signaled_; }
  std::string Err() const { return ReadFile(errPath()); }

 private:
  static constexpr int kRunning = -1000;
  std::string outPath() const { return dir_.path() + "/stdout"; }
  std::string errPath() const { return dir_.path() + "/stderr"; }

  TempDir dir_;
  pid_t pid_ = -1;
  int code_ = kRunning;
  bool signaled_ = false;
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
      // The voice as typed: whatever the daemon's grammar reads.
      {{"--voice", "0", "Hi"}, "", "VOICE:0 TEXT:Hi"},
      {{"--voice=+2", "Hi"}, "", "VOICE:+2 TEXT:Hi"},
      {{"--voice", "-1", "Hi"}, "", "VOICE:-1 TEXT:Hi"},
      {{"--voice", "9223372036854775807", "Hi"}, "", "VOICE:9223372036854775807 TEXT:Hi"},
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

// The peer's replies all go to this host (127.0.0.1). A READY before
// SPEAKING is printed and ends nothing; one after SPEAKING answers a STOP from
// this host and ends the request as stopped.
TEST_F(SayPeerTest, PrintsEveryStatusAndEndsOnTheFinalOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> statuses;  // the last one ends the exchange
    int code;
    std::string out;
    std::string err = "";  // a part of what it says, if anything
  };
  const Case cases[] = {
      {{"hi"}, {"READY", "SPEAKING", "DONE"}, 0, "READY\nSPEAKING\nDONE\n"},
      // The READY may also answer a PING from this host: the message says so.
      {{"hi"},
       {"READY", "SPEAKING", "READY"},
       6,
       "READY\nSPEAKING\nREADY\n",
       "vellaro-say: stopped: READY for this host after SPEAKING, the answer to a STOP sent from "
       "this host, after which no further status follows; but a PING sent from this host gets "
       "the same READY, and then the speech goes on\n"},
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
    if (!c.err.empty()) {
      EXPECT_EQ(say.Err(), c.err);
    }
  }
}

TEST_F(SayPeerTest, TimesOutWithoutAFinalStatus) {
  Say say(std::vector<std::string>{"--timeout", "0.3", "hello"} +
          ports(daemon_.port(), statusPort_));
  receiveRequest();
  reply("READY");
  reply("SPEAKING");
  EXPECT_EQ(say.Wait(), 4);
  EXPECT_EQ(say.Out(), "READY\nSPEAKING\n");
  EXPECT_NE(say.Err().find("timeout"), std::string::npos) << say.Err();
}

// A health check must not hang: --ping and --stop give up after a second
// unless told otherwise; --listen listens as long as it is told to. A socket
// that never answers stands at the daemon's port here.
TEST(SayTimeoutTest, EachCommandHasItsTimeout) {
  UdpPeer silent;
  const std::string nobody = std::to_string(silent.port());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {{"--ping"}, 4, "timeout: no final status from 127.0.0.1 within 1 s"},
      {{"--stop"}, 4, "timeout: no final status from 127.0.0.1 within 1 s"},
      {{"--ping", "--timeout", "0.2"}, 4, "within 0.2 s"},
      {{"--timeout=0.2", "hello"}, 4, "within 0.2 s"},
      {{"--listen", "--timeout", "0.2"}, 0, ""},
  };
  for (const Case& c : cases) {
    Say say(c.args + std::vector<std::string>{"--port", nobody, "--status-port",
                                              std::to_string(FreeUdpPort())});
    EXPECT_EQ(say.Wait(), c.code) << c.args[0] << say.Err();
    if (c.error.empty()) {
      EXPECT_EQ(say.Err(), "");
    } else {
      EXPECT_NE(say.Err().find(c.error), std::string::npos) << say.Err();
    }
    EXPECT_EQ(say.Out(), "");
  }
}

// With no daemon, the kernel answers the request with ICMP port unreachable,
// which the client reports at once, long before its timeout.
TEST(SayTimeoutTest, NothingListeningIsReportedAtOnce) {
  const int nobody = FreeUdpPort();
  const std::string at = "127.0.0.1:" + std::to_string(nobody);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--ping"}, "vellaro-say: nothing listens at " + at + " (is the daemon running?)\n"},
      {{"--stop"}, "vellaro-say: nothing listens at " + at},
      {{"hello"}, "vellaro-say: nothing listens at " + at},
      {{"--host", "localhost", "hello"},
       "vellaro-say: nothing listens at localhost:" + std::to_string(nobody) + " (127.0.0.1) "},
  };
  for (const Case& c : cases) {
    Say say(c.args + std::vector<std::string>{"--timeout", "600", "--port", std::to_string(nobody),
                                              "--status-port", std::to_string(FreeUdpPort())});
    EXPECT_EQ(say.Wait(), 4) << c.args[0] << say.Err();
    EXPECT_EQ(say.Err().find(c.error), 0u) << say.Err();
    EXPECT_EQ(say.Out(), "");
  }
}

// Ctrl-C on a text that waits for its closing status stops the request: the
// daemon gets STOP, and the client exits 130 without waiting for the answer.
// The signal is sent once the request has arrived (the client catches it
// from before it sends), and once more after SPEAKING.
TEST_F(SayPeerTest, InterruptStopsTheRequest) {
  for (const bool speaking : {false, true}) {
    SCOPED_TRACE(speaking ? "after SPEAKING" : "before any status");
    Say say(ports(daemon_.port(), statusPort_) + std::vector<std::string>{"a long story"});
    EXPECT_EQ(receiveRequest(), "TEXT:a long story");
    if (speaking) {
      reply("SPEAKING");
      ASSERT_TRUE(WaitUntil([&] { return say.Out() == "SPEAKING\n"; })) << say.Out();
    }
    say.Signal(SIGINT);
    EXPECT_EQ(receiveRequest(), "STOP");
    EXPECT_EQ(say.Wait(), 130) << say.Err();
    EXPECT_FALSE(say.Signaled());
    EXPECT_EQ(say.Err(),
              "vellaro-say: interrupted: STOP sent to 127.0.0.1:" + std::to_string(daemon_.port()) +
                  " to end the speech of this request\n");
  }
}

// The old way on request: Ctrl-C only ends the client, and nothing is sent.
// A datagram the client sent before it died would already wait at the peer.
// --ping and --stop have no request of their own to stop.
TEST_F(SayPeerTest, InterruptWithoutStopOnlyEnds) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  const Case cases[] = {
      {{"--no-stop-on-interrupt", "a long story"}, "TEXT:a long story"},
      {{"--ping", "--timeout", "600"}, "PING"},
      {{"--stop", "--timeout", "600"}, "STOP"},
  };
  for (const Case& c : cases) {
    Say say(ports(daemon_.port(), statusPort_) + c.args);
    EXPECT_EQ(receiveRequest(), c.request);
    say.Signal(SIGINT);
    EXPECT_EQ(say.Wait(), 128 + SIGINT) << say.Err();
    EXPECT_TRUE(say.Signaled());
    EXPECT_FALSE(daemon_.Receive(0ms)) << c.request;
  }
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

// The heartbeat goes to 255.255.255.255; a STOP's answer to this host's own
// address. Only the destination tells them apart.
TEST(SayDeliveryTest, TellsThisHostFromEveryHost) {
  struct Case {
    const char* dst;    // ipi_addr: the IP header's destination
    const char* local;  // ipi_spec_dst: the local address it came in for
    say::Delivery delivery;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", say::Delivery::kThisHost},
      {"192.0.2.1", "192.0.2.1", say::Delivery::kThisHost},
      {"255.255.255.255", "192.0.2.1", say::Delivery::kEveryHost},
      {"192.0.2.255", "192.0.2.1", say::Delivery::kEveryHost},  // the subnet's broadcast
      {"224.0.0.1", "192.0.2.1", say::Delivery::kEveryHost},
  };
  for (const Case& c : cases) {
    in_pktinfo info{};
    ::inet_pton(AF_INET, c.dst, &info.ipi_addr);
    ::inet_pton(AF_INET, c.local, &info.ipi_spec_dst);
    EXPECT_EQ(say::DeliveryOf(info), c.delivery) << c.dst;

    // The same through the control message that recvmsg fills.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof info)] = {};
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* ttl = CMSG_FIRSTHDR(&msg);  // another record first: it is skipped
    ttl->cmsg_level = IPPROTO_IP;
    ttl->cmsg_type = IP_TTL;
    ttl->cmsg_len = CMSG_LEN(sizeof(int));
    cmsghdr* pk = CMSG_NXTHDR(&msg, ttl);
    pk->cmsg_level = IPPROTO_IP;
    pk->cmsg_type = IP_PKTINFO;
    pk->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(pk), &info, sizeof info);
    EXPECT_EQ(say::DeliveryOf(msg), c.delivery) << c.dst;

    // Cut control data, or none at all: the destination is unknown.
    msg.msg_flags = MSG_CTRUNC;
    EXPECT_EQ(say::DeliveryOf(msg), say::Delivery::kUnknown) << c.dst;
    msg.msg_flags = 0;
    msg.msg_controllen = CMSG_SPACE(sizeof(int));
    EXPECT_EQ(say::DeliveryOf(msg), say::Delivery::kUnknown) << c.dst;
  }
}

// End to end with the real broadcast, which only a private network namespace
// may carry: its loopback device gets an address of its own (192.0.2.1, a
// documentation address) and routes for the broadcasts. A client of that
// address listens on every local address, so a broadcast reaches it.
TEST(SayDeliveryTest, ABroadcastReadyNeverEndsARequest) {
  if (!CanUnshareNetwork()) GTEST_SKIP() << "no private network namespace here";
  EXPECT_SCENARIO_PASSES([](const CapturedLog&) {
    std::string failures;
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
    if (std::system("ip link set lo up && ip addr add 192.0.2.1/24 brd + dev lo && "
                    "ip route add broadcast 255.255.255.255 dev lo table local") != 0) {
      return std::string("cannot set up the private network");
    }
    constexpr uint16_t kStatusPort = 7801;  // every port is free in a new namespace
    const int daemon = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.1", &self.sin_addr);
    const int on = 1;
    if (daemon < 0 || ::setsockopt(daemon, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(daemon, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      return std::string("cannot open the daemon's socket");
    }
    auto sendStatus = [&](const char* to, std::string_view status) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kStatusPort);
      ::inet_pton(AF_INET, to, &a.sin_addr);
      return ::sendto(daemon, status.data(), status.size(), 0, reinterpret_cast<sockaddr*>(&a),
                      sizeof a) == static_cast<ssize_t>(status.size());
    };

    struct Case {
      std::vector<std::pair<const char*, const char*>> statuses;  // destination, status
      int code;
      std::string out;
    };
    const Case cases[] = {
        {{{"192.0.2.1", "SPEAKING"},
          {"255.255.255.255", "READY"},
          {"192.0.2.255", "READY"},
          {"192.0.2.1", "DONE"}},
         0,
         "SPEAKING\nREADY\nREADY\nDONE\n"},
        {{{"192.0.2.1", "SPEAKING"}, {"255.255.255.255", "READY"}, {"192.0.2.1", "READY"}},
         6,
         "SPEAKING\nREADY\nREADY\n"},
    };
    for (const Case& c : cases) {
      Say say({"--host", "192.0.2.1", "--port", std::to_string(PortOf(daemon)), "--status-port",
               std::to_string(kStatusPort), "--timeout", "600", "hello"});
      const auto request = Receive(daemon);
      Check(failures, request && request->payload == "TEXT:hello", "no request");
      for (const auto& [to, status] : c.statuses) {
        Check(failures, sendStatus(to, status), std::string("cannot send to ") + to);
      }
      const int code = say.Wait();
      Check(failures, code == c.code, "exit " + std::to_string(code) + ": " + say.Err());
      Check(failures, say.Out() == c.out, "printed " + Quote(say.Out()));
    }
    ::close(daemon);
    return failures;
  });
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
      {{"--voice", "1.5", "hi"},
       "",
       2,
       "--voice: voice must be a whole number with an optional sign (64-bit), got \"1.5\""},
      {{"--voice", "9223372036854775808", "hi"}, "", 2, "--voice: voice must be a whole number"},
      {{"--voice", "two", "hi"}, "", 2, "--voice: voice must be a whole number"},
      {{"--voice= 2", "hi"}, "", 2, "--voice: voice must be a whole number"},
      {{"--voice=", "hi"}, "", 2, "--voice: voice must be a whole number"},
      {{"--rate", "fast", "hi"}, "", 2, "--rate: must be a decimal number greater than 0"},
      {{"--noise", "-1", "hi"}, "", 2, "--noise: must be a decimal number greater than 0"},
      {{"--rate", "inf", "hi"}, "", 2, "--rate: must be a decimal number greater than 0"},
      {{"--timeout", "0", "hi"}, "", 2, "--timeout: must be a number of seconds"},
      {{"--host", "", "hi"}, "", 2, "--host: empty host"},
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
       "text too long: the request would be 8193 bytes, and the daemon reads at most 8192 bytes "
       "of one datagram; the text is 8188 bytes, and at most 8187 fit with these options: send it "
       "as several requests (one per sentence or paragraph, for example), each after the DONE of "
       "the one before\n"},
      {{"--voice", "3", std::string(8192 - 12, 'a')},
       "",
       2,
       "the request would be 8193 bytes, and the daemon reads at most 8192 bytes of one datagram; "
       "the text is 8180 bytes, and at most 8179 fit"},
      // The whole input counts, however far beyond one datagram it goes.
      {{}, std::string(100000, 'a'), 2, "request would be 100005 bytes"},
      {{}, std::string(100000, 'a'), 2, "the text is 100000 bytes, and at most 8187 fit"},
      {{}, std::string(16 * 1024 * 1024 + 1, 'a'), 2, "the text is more than 16777216 bytes"},
      {{"--status-port", std::to_string(busyPort.port()), "hi"},
       "",
       5,
       "cannot listen on status port " + std::to_string(busyPort.port()) +
           ": address already in use"},
      // Only --stop goes on without the status port.
      {{"--ping", "--status-port", std::to_string(busyPort.port())},
       "",
       5,
       "cannot listen on status port"},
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
        "  3  the daemon answered BUSY", "  4  timeout", "  5  the status port cannot be bound",
        "  6  stopped", "  7  --stop sent the STOP, but could not wait", "  130  interrupted",
        "\nCtrl-C (SIGINT) while a text waits for its closing status sends STOP",
        "  --no-stop-on-interrupt\n", "  --version ", "host name",
        "\nThis is vellaro-say " VELLARO_VERSION ".\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

TEST(SayArgsTest, PrintsItsVersion) {
  Say say({"--version"});
  EXPECT_EQ(say.Wait(), 0);
  EXPECT_EQ(say.Out(), std::string("vellaro-say ") + VELLARO_VERSION + "\n");
  EXPECT_EQ(say.Err(), "");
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
  Say ping(args({"--ping", "--timeout", "20"}));
  EXPECT_EQ(ping.Wait(), 0) << ping.Err();
  EXPECT_EQ(ping.Out(), "READY\n");

  Say speak(args({"--voice", "2", "--rate", "1.2", "--noise", "0.5"}), "Good morning\n");
  EXPECT_EQ(speak.Wait(), 0) << speak.Err() << d->Log();
  EXPECT_EQ(speak.Out(), "SPEAKING\nDONE\n");
  EXPECT_TRUE(d->WaitForLog("[INFO] SPEAK VOICE:2 RATE:1.20 NOISE:0.50 TEXT:\"Good morning\""))
      << d->Log();

  Say stop(args({"--stop", "--timeout", "20"}));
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

  Say stop(args({"--stop", "--timeout", "20"}));
  EXPECT_EQ(stop.Wait(), 0) << stop.Err();
  EXPECT_EQ(stop.Out(), "READY\n");
  EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP")) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

// A STOP sent from this host, by a bare datagram or by a second vellaro-say
// that cannot have the status port: its READY reaches the waiting client after
// SPEAKING, and the client ends as stopped. Its own timeout is far away, so a
// client that went on waiting would fail the test's wait.
TEST_F(SayDaemonTest, StopFromThisHostEndsTheRequestAtOnce) {
  for (const bool byClient : {false, true}) {
    SCOPED_TRACE(byClient ? "vellaro-say --stop" : "STOP datagram");
    auto d = start({{"FAKE_ENGINE_SECONDS", "60"}});
    Say speak(args({"--timeout", "600", "a long story"}));
    ASSERT_TRUE(WaitUntil([&] { return speak.Out() == "SPEAKING\n"; })) << speak.Out();

    if (byClient) {
      Say stop(args({"--stop"}));
      EXPECT_EQ(stop.Wait(), 7) << stop.Err();
      EXPECT_EQ(stop.Out(), "");
      EXPECT_NE(
          stop.Err().find("vellaro-say: STOP sent to 127.0.0.1:" + std::to_string(listenPort_) +
                          ", but its answer cannot be heard: cannot listen on status port " +
                          std::to_string(statusPort_) + ": address already in use"),
          std::string::npos)
          << stop.Err();
    } else {
      UdpPeer other;
      other.SendTo(listenPort_, "STOP");
    }
    EXPECT_EQ(speak.Wait(), 6) << speak.Err() << d->Log();
    EXPECT_EQ(speak.Out(), "SPEAKING\nREADY\n");
    EXPECT_NE(speak.Err().find("vellaro-say: stopped: READY for this host after SPEAKING"),
              std::string::npos)
        << speak.Err();
    EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP")) << d->Log();
    ExpectNoSanitizerReport(d->Log());
  }
}

// Ctrl-C on a client whose request is being spoken: the daemon stops it and
// is free again, where it used to speak on and answer the next request BUSY.
TEST_F(SayDaemonTest, InterruptStopsTheSpeech) {
  auto d = start({{"FAKE_ENGINE_SECONDS", "60"}});
  Say speak(args({"--timeout", "600", "a long story"}));
  ASSERT_TRUE(WaitUntil([&] { return speak.Out() == "SPEAKING\n"; })) << speak.Out();
  speak.Signal(SIGINT);
  EXPECT_EQ(speak.Wait(), 130) << speak.Err();
  EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle")) << d->Log();
  ExpectNoSanitizerReport(d->Log());
}

// A socket on another loopback address stands for another host.
int OpenOn(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A STOP from another host answers that host alone: the speaking client hears
// nothing after SPEAKING, not even when the stopped job has ended, and waits
// on. A PING from a third host fences the status queue: once its READY has
// gone out, everything queued before it has gone out too.
TEST_F(SayDaemonTest, StopFromAnotherHostSendsNothingMoreHere) {
  auto d = start({{"FAKE_ENGINE_SECONDS", "60"}});
  Say speak(args({"--timeout", "600", "a long story"}));
  ASSERT_TRUE(WaitUntil([&] { return speak.Out() == "SPEAKING\n"; })) << speak.Out();

  const int elsewhere = OpenOn("127.0.0.2");
  const int third = OpenOn("127.0.0.3");
  ASSERT_GE(elsewhere, 0);
  ASSERT_GE(third, 0);
  ASSERT_TRUE(SendTo(elsewhere, static_cast<uint16_t>(listenPort_), "STOP"));
  EXPECT_TRUE(d->WaitForLog("[INFO] Synthesis interrupted by STOP")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("[INFO] Idle")) << d->Log();
  ASSERT_TRUE(SendTo(third, static_cast<uint16_t>(listenPort_), "PING"));
  const std::string sp = std::to_string(statusPort_);
  EXPECT_TRUE(d->WaitForLog("Status \u2192 127.0.0.3:" + sp + " : READY")) << d->Log();

  const std::string log = d->Log();
  EXPECT_EQ(CountLines(log, "Status \u2192 127.0.0.2:" + sp + " : READY"), 1) << log;
  EXPECT_EQ(CountLines(log, "Status \u2192 127.0.0.1:"), 1) << "only SPEAKING: " << log;
  EXPECT_EQ(speak.Wait(0ms), -1) << "the client must still be waiting";
  EXPECT_EQ(speak.Out(), "SPEAKING\n");
  ::close(elsewhere);
  ::close(third);
  ExpectNoSanitizerReport(log);
}

// The client passes on every voice the daemon's grammar reads; the daemon
// makes 0 voice 1 and falls back to voice 1, with a warning, for a number
// outside its list.
TEST_F(SayDaemonTest, VoiceAsTheDaemonReadsIt) {
  auto d = start();
  struct Case {
    std::string voice;
    std::string text;
    std::vector<std::string> logLines;
  };
  const Case cases[] = {
      {"0", "zero", {"[INFO] SPEAK VOICE:1 TEXT:\"zero\"", "Synthesizing voice:1 text:\"zero\""}},
      {"+2", "two", {"[INFO] SPEAK VOICE:2 TEXT:\"two\"", "Synthesizing voice:2 text:\"two\""}},
      {"-1",
       "minus one",
       {"[WARN] Voice index -1 out of range (have 2 voices) \u2014 using voice 1",
        "Synthesizing voice:1 text:\"minus one\""}},
  };
  for (const Case& c : cases) {
    Say say(args({"--voice", c.voice, c.text}));
    EXPECT_EQ(say.Wait(), 0) << c.voice << say.Err() << d->Log();
    EXPECT_EQ(say.Out(), "SPEAKING\nDONE\n");
    for (const std::string& line : c.logLines) EXPECT_TRUE(d->WaitForLog(line)) << d->Log();
  }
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
