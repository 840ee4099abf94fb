// SPDX-License-Identifier: MIT
#include "udp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <thread>

#include "net_testutil.h"
#include "testutil.h"
#include "text.h"

namespace vellaro {
namespace {

using namespace std::string_literals;
using testing::Check;
using testing::OpenLoopback;
using testing::PortOf;
using testing::SendTo;
using testing::TakeWithin;

// Checks the command side of the UDP interface in layers, from pure functions up to real loopback
// traffic. Table tests run strings through parseRequest and the two decimal readers, and run
// requests through FormatRequest, comparing results exactly. The Listener tests send datagrams to
// a detached serving thread and take the parsed requests from its bounded queue, relying on one
// thread handling them in order. The last tests cover openCommandSocket's refusals, then
// listenUDP's exit code on failure and its log lines on success.
struct ParseCase {
  std::string in;
  std::string type;
  // Rows that stop after the type expect 0 here. A request that is not SPEAK therefore carries no
  // voice, even for "VOICE:2" with no text, while a SPEAK without a readable voice expects 1.
  int64_t voice = 0;
  double rate = 0;
  double noise = 0;
  std::string text = {};
};

// The first "TEXT:" splits the datagram, even inside a word: "context:abc" speaks "abc", and a
// second marker is plain text. Among repeated fields the last readable one wins, so "VOICE:2
// VOICE:x" keeps 2 and "VOICE:2 VOICE:4" gives 4. Voice 0 becomes 1, but -3 passes through
// unchanged.
TEST(ParseRequest, Examples) {
  const ParseCase cases[] = {
      {"ping", "PING"},
      {"Stop", "STOP"},
      {"PING now", "UNKNOWN"},
      {"TEXT:Hello world", "SPEAK", 1, 0, 0, "Hello world"},
      {"VOICE:2 RATE:1.2 TEXT:Good morning", "SPEAK", 2, 1.2, 0, "Good morning"},
      {"speak voice:3 noise:0.5 text:  Doors closing", "SPEAK", 3, 0, 0.5, "Doors closing"},
      {"VOICE:2TEXT:Hi", "SPEAK", 2, 0, 0, "Hi"},
      {"VOICE:0 TEXT:Hi", "SPEAK", 1, 0, 0, "Hi"},
      {"VOICE:two TEXT:Hi", "SPEAK", 1, 0, 0, "Hi"},
      {"VOICE:2 VOICE:x TEXT:Hi", "SPEAK", 2, 0, 0, "Hi"},
      {"VOICE:2 VOICE:4 TEXT:Hi", "SPEAK", 4, 0, 0, "Hi"},
      {"VOICE:-3 RATE:-1 TEXT:Hi", "SPEAK", -3, -1, 0, "Hi"},
      {"RATE:1.2:3 TEXT:Hi", "SPEAK", 1, 0, 0, "Hi"},
      {"PING TEXT:Hi", "SPEAK", 1, 0, 0, "Hi"},
      {"TEXT:say TEXT:twice", "SPEAK", 1, 0, 0, "say TEXT:twice"},
      {"context:abc", "SPEAK", 1, 0, 0, "abc"},
      {"TEXT:", "UNKNOWN"},
      {"VOICE:2", "UNKNOWN"},
      {"_DONE", "UNKNOWN"},
  };
  const Endpoint from{"192.168.1.50", 40000};
  for (const auto& c : cases) {
    const Request r = parseRequest(c.in, from);
    EXPECT_EQ(r.Type, c.type) << c.in;
    EXPECT_EQ(r.Voice, c.voice) << c.in;
    // Compared without a tolerance: "1.2" has to read as the very double that the literal 1.2
    // denotes.
    EXPECT_EQ(r.RateScale, c.rate) << c.in;
    EXPECT_EQ(r.NoiseScale, c.noise) << c.in;
    EXPECT_EQ(r.Text, c.text) << c.in;
    // Stops the test before the dereference below, which is undefined on an empty optional. The
    // sender is expected for UNKNOWN requests too.
    ASSERT_TRUE(r.From.has_value()) << c.in;
    EXPECT_EQ(r.From->Text(), "192.168.1.50:40000") << c.in;
  }
}

TEST(ParseRequest, UnicodeAndRawBytes) {
  // Inputs with a NUL need the s suffix, since construction from a plain literal would stop at the
  // NUL. The split literal in the VOICE row ends the hex escape: joined, the "ce" that follows
  // would be read as more hex digits of \xb1.
  const ParseCase cases[] = {
      // Simple upper-casing: dotless i is I, long s is S.
      {"p\xc4\xb1ng", "PING"},
      {"\xc5\xbftop", "STOP"},
      {"vo\xc4\xb1"
       "ce:5 TEXT:x",
       "SPEAK", 5, 0, 0, "x"},
      // NUL is an ordinary character, never an end.
      {"PING\0"s, "UNKNOWN"},
      {"TEXT:a\0b"s, "SPEAK", 1, 0, 0, "a\0b"s},
      // Any White_Space character separates words: U+3000, U+0085, U+2028, U+00A0.
      {"VOICE:2\xe3\x80\x80RATE:1.5\xc2\x85NOISE:.3\xe2\x80\xa8x\xc2\xa0TEXT:Hi", "SPEAK", 2, 1.5,
       0.3, "Hi"},
      // Zero-width space is not white space, so it glues the words together.
      {"VOICE:2\xe2\x80\x8bRATE:1.5 TEXT:Hi", "SPEAK", 1, 0, 0, "Hi"},
      // Invalid UTF-8 around the marker passes through intact.
      {"\xff VOICE:2 \xc3 TEXT: caf\xc3\xa9 \xfe\x80", "SPEAK", 2, 0, 0, "caf\xc3\xa9 \xfe\x80"},
      {"VOICE:2\xff TEXT:x", "SPEAK", 1, 0, 0, "x"},
      // Characters whose upper case is shorter or longer in UTF-8 before the
      // marker must not shift where the text starts.
      {"\xc4\xb1\xc4\xb1\xc4\xb1 TEXT:Mixed Case", "SPEAK", 1, 0, 0, "Mixed Case"},
      {"\xc3\x9f\xc3\x9f tExT:abc", "SPEAK", 1, 0, 0, "abc"},
      // Trailing white space after the marker, non-ASCII included, is not text.
      {"VOICE:2 TEXT:\xe3\x80\x80\t", "UNKNOWN"},
      {"TEXT:Hi VOICE:2", "SPEAK", 1, 0, 0, "Hi VOICE:2"},
      {"Voice:3 TEXT:x", "SPEAK", 3, 0, 0, "x"},
      {":5 RATE: NOISE:abc TEXT:x", "SPEAK", 1, 0, 0, "x"},
      {"VOICE:+7 TEXT:x", "SPEAK", 7, 0, 0, "x"},
      {"VOICE:9223372036854775808 TEXT:x", "SPEAK", 1, 0, 0, "x"},
      {"VOICE:-9223372036854775808 TEXT:x", "SPEAK", std::numeric_limits<int64_t>::min(), 0, 0,
       "x"},
      {"RATE:1e400 NOISE:inf TEXT:x", "SPEAK", 1, 0, 0, "x"},
  };
  for (const auto& c : cases) {
    const Request r = parseRequest(c.in, Endpoint{"10.0.0.5", 5000});
    // The inputs hold NULs and invalid UTF-8, so failure messages print them through Quote instead
    // of raw.
    EXPECT_EQ(r.Type, c.type) << Quote(c.in);
    EXPECT_EQ(r.Voice, c.voice) << Quote(c.in);
    EXPECT_EQ(r.RateScale, c.rate) << Quote(c.in);
    EXPECT_EQ(r.NoiseScale, c.noise) << Quote(c.in);
    EXPECT_EQ(r.Text, c.text) << Quote(c.in);
  }
}

// The whole string has to be one decimal number, with no spaces, hex, separators or named values.
// The limit applies to the value, not to the exponent as written: "10e307" is 1e308 and fits,
// while "100e307" is 1e309, above the largest double of about 1.8e308, and is refused. Too small a
// value is no failure and reads as zero.
TEST(ReadDecimal, Float) {
  struct Case {
    std::string in;
    bool reads;
    double want = 0;
  };
  const Case cases[] = {
      {"1.2", true, 1.2},
      {"1.", true, 1},
      {".8", true, 0.8},
      {"2e-1", true, 0.2},
      {"+1.5", true, 1.5},
      {"-1", true, -1},
      {"1E+2", true, 100},
      {"007", true, 7},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"10e307", true, 1e308},
      {"4e-320", true, 4e-320},  // subnormal
      {"1e-400", true, 0},       // underflow reads as zero
      {"0.000001e-99999999999999999999", true, 0},
      {"", false},
      {"+", false},
      {"-", false},
      {".", false},
      {"e5", false},
      {"1e", false},
      {"1e+", false},
      {"1.2.3", false},
      {"+-1", false},
      {" 1", false},
      {"1 ", false},
      {"1.2:3", false},
      {"1_000", false},
      {"1,5", false},
      {"0x10", false},
      {"0x1p3", false},
      {"inf", false},
      {"+Inf", false},
      {"infinity", false},
      {"nan", false},
      {"\xd9\xa1", false},  // Arabic-Indic one
      {"1e400", false},
      {"-1e400", false},
      {"100e307", false},
      {"1e99999999999999999999", false},
      {std::string(400, '9'), false},
  };
  for (const auto& c : cases) {
    // A marker that no row expects as its value. After a refused read it must still be there,
    // which shows that the reader leaves its output alone on failure, so a caller's default
    // survives.
    double v = -42;
    EXPECT_EQ(readDecimalFloat(c.in, v), c.reads) << c.in;
    EXPECT_EQ(v, c.reads ? c.want : -42) << c.in;
  }
  // Underflow keeps the sign. Since -0.0 == 0.0, the equality in the table could not show this,
  // hence signbit. Starting from 1 makes an untouched output fail.
  double v = 1;
  ASSERT_TRUE(readDecimalFloat("-1e-400", v));
  EXPECT_TRUE(v == 0 && std::signbit(v));
}

// The range is exactly that of int64_t. The minimum is the delicate row: its magnitude,
// 9223372036854775808, is one more than the maximum, so reading the digits as a positive int64_t
// and negating afterwards would overflow.
TEST(ReadDecimal, Int) {
  struct Case {
    std::string in;
    bool reads;
    int64_t want = 0;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"+7", true, 7},
      {"-3", true, -3},
      {"0012", true, 12},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"", false},
      {"+", false},
      {"-", false},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"1.0", false},
      {"1e3", false},
      {" 1", false},
      {"1 ", false},
      {"0x10", false},
      {"+-1", false},
      {"1_000", false},
      {"\xd9\xa3", false},  // Arabic-Indic three
  };
  for (const auto& c : cases) {
    int64_t v = -42;
    EXPECT_EQ(readDecimalInt(c.in, v), c.reads) << c.in;
    EXPECT_EQ(v, c.reads ? c.want : -42) << c.in;
  }
}

// Fills the fields directly, without the parser, so that NaN and infinity, which the decimal
// reader refuses, can reach FormatRequest. None of the expected strings shows the sender set here.
Request Speak(int64_t voice, double rate, double noise, std::string text) {
  Request r;
  r.Type = "SPEAK";
  r.From = Endpoint{"127.0.0.1", 1};
  r.Voice = voice;
  r.RateScale = rate;
  r.NoiseScale = noise;
  r.Text = std::move(text);
  return r;
}

// RATE and NOISE are printed only when above zero, which leaves out 0, negatives and NaN but keeps
// +Inf. The value held decides, not the rounded one: 0.0004 still prints as "RATE:0.00".
TEST(FormatRequest, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Request req;
    std::string want;
  };
  // Voice and text are set on a PING to show that its formatted form is the type alone.
  Request ping;
  ping.Type = "PING";
  ping.Voice = 3;
  ping.Text = "ignored";
  Request done;
  done.Type = "_DONE";
  Request unknown;
  unknown.Type = "UNKNOWN";
  const Case cases[] = {
      {ping, "PING"},
      {done, "_DONE"},
      {unknown, "UNKNOWN"},
      {Speak(2, 1.2, 0, "Good morning"), R"(SPEAK VOICE:2 RATE:1.20 TEXT:"Good morning")"},
      {Speak(2, 1.2, 0.667, "Hi"), R"(SPEAK VOICE:2 RATE:1.20 NOISE:0.67 TEXT:"Hi")"},
      {Speak(1, 0, 0.5, "x"), R"(SPEAK VOICE:1 NOISE:0.50 TEXT:"x")"},
      {Speak(-3, -1, -0.5, "x"), R"(SPEAK VOICE:-3 TEXT:"x")"},
      {Speak(1, nan, nan, "x"), R"(SPEAK VOICE:1 TEXT:"x")"},
      {Speak(1, inf, 0, "x"), R"(SPEAK VOICE:1 RATE:+Inf TEXT:"x")"},
      // Nearest two-decimal value of the double actually held: 0.125 and
      // 0.375 are exact halves (to even), 2.675 and 1.005 lie just below.
      {Speak(1, 0.125, 0.375, "x"), R"(SPEAK VOICE:1 RATE:0.12 NOISE:0.38 TEXT:"x")"},
      {Speak(1, 2.675, 1.005, "x"), R"(SPEAK VOICE:1 RATE:2.67 NOISE:1.00 TEXT:"x")"},
      {Speak(1, 0.0004, 0.005, "x"), R"(SPEAK VOICE:1 RATE:0.00 NOISE:0.01 TEXT:"x")"},
      {Speak(1, 1e20, 0, "x"), R"(SPEAK VOICE:1 RATE:100000000000000000000.00 TEXT:"x")"},
      {Speak(1, 0, 0, "a\nb \"q\" \\ \t\xff"), R"(SPEAK VOICE:1 TEXT:"a\nb \"q\" \\ \t\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.req.FormatRequest(), c.want);
}

TEST(EndpointText, Forms) {
  EXPECT_EQ((Endpoint{"192.168.1.50", 40000}).Text(), "192.168.1.50:40000");
  // An IPv6 address contains colons itself, so brackets are needed to tell where the port begins.
  EXPECT_EQ((Endpoint{"fe80::1", 7801}).Text(), "[fe80::1]:7801");
  EXPECT_EQ((Endpoint{"0.0.0.0", 0}).Text(), "0.0.0.0:0");
}

// A listener on a system-chosen port, serving on a detached thread that never
// ends, with a queue that outlives it.
struct Listener {
  // Not owned: the serving thread goes on using it after the test returns, so a test must not
  // delete it.
  BoundedQueue<Request>* queue;
  // 0 when the socket could not be opened; the tests assert against that before sending.
  uint16_t port;
};

Listener StartListener(size_t capacity) {
  auto* queue = &testing::ImmortalQueue<Request>(capacity);
  // Port 0 lets the kernel pick a free port, so that tests running side by side do not collide.
  // PortOf reads back the number chosen.
  Result<int> fd = openCommandSocket(0);
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value, which does not
  // compile in a function returning Listener. The next line leaves early instead.
  EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.text());
  if (!fd.ok()) return {queue, 0};
  const int sock = fd.value();
  // Both captures are by value: the thread outlives this call, and references to its locals would
  // dangle.
  std::thread([sock, queue] { serveCommands(sock, *queue); }).detach();
  return {queue, PortOf(sock)};
}

TEST(Listener, CutsTrimsAndQueues) {
  const Listener l = StartListener(8);
  ASSERT_NE(l.port, 0);
  const int client = OpenLoopback();
  ASSERT_GE(client, 0);
  // "TEXT:" takes 5 bytes, so the marker and this fill together make exactly 8192.
  const std::string fill(8192 - 5, 'a');
  struct Case {
    std::string datagram;
    std::string type;  // empty: nothing is queued
    std::string text = {};
  };
  const Case cases[] = {
      {"TEXT:" + fill, "SPEAK", fill},                // exactly 8192 bytes: whole
      {"TEXT:" + fill + "b", "SPEAK", fill},          // 8193: the last byte is lost
      {"x" + std::string(8193, ' ') + "TEXT:x", ""},  // marker beyond the buffer
      {"ping\r\n", "PING", ""},
      {"\xc2\xa0\xe3\x80\x80Stop\xc2\x85", "STOP", ""},
      {"  VOICE:2  TEXT:Hi  \n", "SPEAK", "Hi"},
      {"", ""},
      {" \n\t\r\n ", ""},
      {"hello", ""},
      {"PING\0"s, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SendTo(client, l.port, c.datagram));
    // A PING after a datagram that queues nothing shows that it was passed
    // over, since one thread handles the datagrams in order.
    if (c.type.empty()) {
      ASSERT_TRUE(SendTo(client, l.port, "PING"));
    }
    const auto r = TakeWithin(*l.queue);
    // Some datagrams exceed 8000 bytes, so only the first 40 go into the message.
    ASSERT_TRUE(r.has_value()) << Quote(c.datagram.substr(0, 40));
    EXPECT_EQ(r->Type, c.type.empty() ? "PING" : c.type) << Quote(c.datagram.substr(0, 40));
    EXPECT_EQ(r->Text, c.text) << Quote(c.datagram.substr(0, 40));
    ASSERT_TRUE(r->From.has_value());
    EXPECT_EQ(r->From->Text(), "127.0.0.1:" + std::to_string(PortOf(client)));
  }
  // Catches a surplus request. Had "PING\0" been queued as a PING, the checks in the loop would
  // have matched it, and the PING sent after it would be the one left over.
  EXPECT_EQ(l.queue->Size(), 0u);
  ::close(client);
}

TEST(Listener, WaitsForRoomInsteadOfDropping) {
  const Listener l = StartListener(8);
  ASSERT_NE(l.port, 0);
  const int client = OpenLoopback();
  ASSERT_GE(client, 0);
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(SendTo(client, l.port, "TEXT:" + std::to_string(i)));
  // Waits until the queue is full before taking anything. Draining at once could keep pace with
  // the sender and never run out of room. At this point 8 of the 12 requests are queued and 4 are
  // still waiting outside.
  ASSERT_TRUE(testing::Eventually([&] { return l.queue->Size() == 8; }));
  for (int i = 1; i <= 12; ++i) {
    const auto r = TakeWithin(*l.queue);
    ASSERT_TRUE(r.has_value()) << i;
    // The numbered texts show both that nothing was lost and that order held across the wait for
    // room.
    EXPECT_EQ(r->Text, std::to_string(i));
  }
  ::close(client);
}

TEST(CommandSocket, RefusesTakenAndOutOfRangePorts) {
  Result<int> first = openCommandSocket(0);
  ASSERT_TRUE(first.ok()) << first.text();
  const uint16_t port = PortOf(first.value());

  // The first socket is still open, so this bind has to fail. On Linux, SO_REUSEADDR set on both
  // UDP sockets would let it succeed, and two daemons could share one port.
  Result<int> second = openCommandSocket(port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.text(), "address already in use");

  // Cut to 16 bits, port + 65536 would name the taken port.
  for (const int64_t bad :
       {int64_t{port} + 65536, int64_t{70000}, int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
    Result<int> r = openCommandSocket(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.text(), "port " + std::to_string(bad) + " out of range");
  }

  // Close-on-exec, so no engine or player child inherits the socket.
  EXPECT_EQ(::fcntl(first.value(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(first.value());
}

TEST(ListenUDP, TakenPortIsFatal) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters in a process where earlier tests have left detached threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static BoundedQueue<Request> queue(8);
  // The child runs the statement in a process of its own, so it takes the
  // port itself.
  EXPECT_EXIT(
      {
        const int holder = OpenLoopback();
        listenUDP(PortOf(holder), queue);
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] Cannot listen on UDP port [0-9]+: address already in use\n");
  // No port needs to be held here, since 70000 is above 65535 and is refused for its range. The
  // message can therefore be matched with its exact number, unlike the system-chosen port above.
  EXPECT_EXIT(listenUDP(70000, queue), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] Cannot listen on UDP port 70000: port 70000 out of range\n");
}

TEST(ListenUDP, LogLines) {
  EXPECT_SCENARIO_PASSES([](const testing::CapturedLog& log) {
    std::string failures;
    // The expected log line names the port, so it has to be known before listenUDP runs; port 0
    // would not do.
    const auto port = static_cast<uint16_t>(testing::FreeUdpPort());
    // Static because the detached thread still uses the queue after this lambda returns.
    static BoundedQueue<Request> queue(8);
    std::thread([port] { listenUDP(port, queue); }).detach();
    const std::string listening =
        "[INFO] Listening on UDP 0.0.0.0:" + std::to_string(port) + " (unicast + broadcast)";
    // A datagram sent before the socket is bound would be lost, so nothing is sent until this line
    // appears.
    if (!log.WaitFor(listening)) return "no listening line"s;

    const int client = OpenLoopback();
    const std::string from = "127.0.0.1:" + std::to_string(PortOf(client));
    // The three blank datagrams must leave no trace in the log. The PING comes last, so once it is
    // taken from the queue the earlier datagrams have been dealt with.
    for (const std::string d :
         {"", "  \r\n", "\xc2\xa0", "hello", "he said \"hi\"\x01\xff", "ping"}) {
      SendTo(client, port, d);
    }
    const auto r = TakeWithin(queue);
    Check(failures, r && r->Type == "PING", "PING not queued");

    const std::vector<std::string> want = {
        listening,
        "[WARN] Unrecognised packet from " + from + ": \"hello\"",
        "[WARN] Unrecognised packet from " + from + ": \"he said \\\"hi\\\"\\x01\\xff\"",
        "[DEBUG] Received PING from " + from,
    };
    // Compares the whole list, so an extra line, such as a warning for a blank datagram, fails as
    // surely as a missing or reordered one.
    Check(failures, log.Messages() == want, "log lines differ");
    return failures;
  });
}

}  // namespace
}  // namespace vellaro
