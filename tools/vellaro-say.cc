// SPDX-License-Identifier: MIT
// vellaro-say: a small client for integrators and tests. It sends one command
// (PING, STOP or a spoken request) to a Vellaro daemon, listens on the status
// port for the daemon's replies, prints each status as it arrives and exits
// with a code that tells how the exchange ended. With --listen it sends
// nothing and prints every status that arrives until it is interrupted.
// Single-threaded.
//
// The command goes out from a socket connected to the daemon's address, and
// the replies come in on another, bound to the status port: the daemon
// answers at the status port from a port of its own, which a connected socket
// would filter out. The connected one is there for the kernel's word that
// nothing listens at the daemon's port (ICMP port unreachable, reported as
// ECONNREFUSED), so that a missing daemon is reported at once and not after
// the timeout.
//
// A stopped request gets no closing status. When the STOP came from this
// host, its READY arrives here, addressed to this host, after the request's
// SPEAKING; the heartbeat, also a READY, is a broadcast. The client ends on
// the first and not on the second (say_delivery.h tells them apart).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "say_delivery.h"
#include "text.h"
#include "udp.h"

namespace vellaro {
namespace {

// Exit codes. Scripts rely on them: change none.
constexpr int kExitOk = 0;       // DONE, or READY for PING and STOP
constexpr int kExitError = 1;    // the daemon answered ERROR:...
constexpr int kExitUsage = 2;    // bad arguments
constexpr int kExitBusy = 3;     // the daemon answered BUSY
constexpr int kExitTimeout = 4;  // no final status within --timeout
constexpr int kExitSystem = 5;   // the status port cannot be bound, or sending failed
constexpr int kExitStopped = 6;  // READY for this host after SPEAKING: a STOP from here ended it
constexpr int kExitStopUnheard = 7;  // --stop sent, but the status port was taken
// A shell's code for a program ended by SIGINT: the client ends with it after
// Ctrl-C, having stopped its request first.
constexpr int kExitInterrupted = 130;

// Without a --timeout. A daemon that is up answers PING and STOP at once,
// so a health check need not wait long; speech takes as long as it sounds.
constexpr double kSpeechTimeout = 30;
constexpr double kCommandTimeout = 1;

// The daemon reads at most this many bytes of a datagram and silently drops
// the rest, so a longer request would be spoken cut short.
constexpr size_t kMaxDatagram = 8192;
// Standard input is read to its end, so that the too-long message gives its
// real size, but no further than this: a stream without end (a device, a
// pipe that never closes) must not hold the client or fill its memory.
constexpr size_t kMaxInput = 16 * 1024 * 1024;

#ifndef VELLARO_VERSION
#error "VELLARO_VERSION is defined by the build (the project version in CMakeLists.txt)"
#endif

constexpr const char* kUsage = R"(Usage: vellaro-say [options] TEXT...
       vellaro-say [options] < text-file
       vellaro-say [options] --ping | --stop
       vellaro-say [--host ADDR] [--status-port N] --listen

Sends one command to a Vellaro text-to-speech daemon and prints every status
the daemon sends back, one per line, until the exchange is over. Without TEXT
arguments the text to speak is read from standard input; TEXT arguments are
joined with single spaces.

Options:
  --ping              ask whether the daemon is alive (ends at READY)
  --stop              stop any speech in progress (ends at READY)
  --listen            send nothing; print every status that arrives, one per
                      line, until interrupted (Ctrl-C or SIGTERM: exit 0).
                      With --host 0.0.0.0, statuses from every sender
  --voice N           voice number, counted from 1 (default: the daemon's first);
                      a whole number with an optional sign, as the daemon reads
                      it: 0, a negative number or one beyond the daemon's
                      voices gives its first voice
  --rate X            speaking rate as a length scale, X > 0 (1.2 is slower)
  --noise X           noise scale, X > 0
  --host HOST         the daemon's IPv4 address or host name (default
                      127.0.0.1); a name is looked up through the system's
                      resolver (/etc/hosts, DNS), and its first IPv4 address
                      is used
  --port N            the daemon's listen port (default 7800)
  --status-port N     the local port the daemon replies to (default 7801)
  --timeout SECONDS   give up after this long without a final status
                      (default 30 for a text, 1 for --ping and --stop;
                      fractions allowed); with --listen, listen this long and
                      exit 0 (default: until interrupted)
  --no-stop-on-interrupt
                      on Ctrl-C, only end: leave the request being spoken
  -h, --help          show this help and exit
  --version           print the version (vellaro-say VERSION) and exit

The status port is bound on 127.0.0.1 when the host is a loopback address and
on every local address otherwise; only datagrams from the host are read. The
daemon sends every reply for this machine to that one port, so only one
vellaro-say (or other listener) per machine can wait for replies at a time.
While another one holds the port, --stop still sends its STOP but cannot hear
the answer (exit 7); the one that waits hears it.

A spoken request ends at DONE, BUSY or ERROR:..., or at a READY sent to this
machine after SPEAKING: the answer to a STOP sent from this machine, after
which the daemon sends nothing more for the request (exit 6). (A PING that
another program sends from this machine meanwhile is answered the same way,
and reads the same: the speech may then go on.) A READY broadcast to every
machine (the daemon's heartbeat) is printed but does not end it. A STOP from
another machine sends nothing here: the request then ends at the timeout. A
status that holds control characters is printed in quoted, escaped form.

Ctrl-C (SIGINT) while a text waits for its closing status sends STOP to the
daemon, so that the speech ends with the client, and exits 130. The daemon
cannot tell requests apart: a STOP sent before SPEAKING has arrived stops
whatever it speaks, as any STOP does. --no-stop-on-interrupt leaves the
speech going (the next request then gets BUSY until it ends).

When nothing listens at the daemon's port and the system says so (always for
a daemon on this machine; for another host, when it sends ICMP port
unreachable), the client ends at once with exit 4 and "nothing listens at
HOST:PORT".

Exit status:
  0  DONE, or READY after --ping or --stop
  1  the daemon answered ERROR:...
  2  bad arguments (also: text longer than one request datagram can carry,
     8192 bytes with its parameters, or a host name that does not resolve)
  3  the daemon answered BUSY: another request is being spoken
  4  timeout: no final status within --timeout seconds; or nothing listens
     at the daemon's port
  5  the status port cannot be bound (for example, already in use) or the
     request cannot be sent
  6  stopped: a READY for this machine came after SPEAKING, the answer to a
     STOP sent from this machine (or to a PING from this machine)
  7  --stop sent the STOP, but could not wait for the answer: the status
     port is taken (by the vellaro-say whose speech it stops, for example)
  130  interrupted (Ctrl-C); a text's request was stopped with a STOP
)";

enum class Command { kSpeak, kPing, kStop, kListen };

struct Options {
  Command command = Command::kSpeak;
  std::string host = "127.0.0.1";  // as given: an address or a name
  in_addr hostAddr{};              // filled by resolveHost
  bool stopOnInterrupt = true;
  int port = 7800;
  int statusPort = 7801;
  std::optional<double> timeoutSeconds;  // as given; see timeout()
  std::string voice;                     // as typed, once checked
  std::string rate;                      // as typed, once checked
  std::string noise;                     // as typed, once checked
  std::vector<std::string> words;

  double timeout() const {
    if (timeoutSeconds) return *timeoutSeconds;
    return command == Command::kSpeak ? kSpeechTimeout : kCommandTimeout;
  }
};

// Plain decimal notation, the only one the daemon is sure to read: optional
// sign, digits with an optional point and fraction, optional exponent.
bool isPlainDecimal(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> readPositive(std::string_view s) {
  if (!isPlainDecimal(s)) return std::nullopt;
  const std::string copy(s);
  errno = 0;
  const double v = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE || !std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

Result<int> readPort(std::string_view option, std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) {
    return Error{std::string(option) + ": port must be a number from 1 to 65535, got " + Quote(s)};
  }
  return v;
}

// Applies one option and its value; returns the problem, if any.
Status applyOption(Options& o, std::string_view name, std::string_view value) {
  if (name == "--voice") {
    // What the daemon cannot read it ignores, and speaks with its first voice.
    int64_t v = 0;
    if (!readDecimalInt(value, v)) {
      return Error{"--voice: voice must be a whole number with an optional sign (64-bit), got " +
                   Quote(value)};
    }
    o.voice = std::string(value);
  } else if (name == "--rate" || name == "--noise") {
    if (!readPositive(value)) {
      return Error{std::string(name) + ": must be a decimal number greater than 0, got " +
                   Quote(value)};
    }
    (name == "--rate" ? o.rate : o.noise) = std::string(value);
  } else if (name == "--host") {
    if (value.empty()) return Error{"--host: empty host"};
    o.host = std::string(value);  // looked up once the command line is read
  } else if (name == "--port" || name == "--status-port") {
    Result<int> p = readPort(name, value);
    if (!p.ok()) return Error{p.text()};
    (name == "--port" ? o.port : o.statusPort) = p.value();
  } else if (name == "--timeout") {
    const std::optional<double> t = readPositive(value);
    if (!t || *t > 1e6) {
      return Error{"--timeout: must be a number of seconds greater than 0 (at most 1000000), got " +
                   Quote(value)};
    }
    o.timeoutSeconds = *t;
  } else {
    return Error{"unknown option " + Quote(name)};
  }
  return Status::Ok();
}

bool takesValue(std::string_view name) {
  static constexpr std::string_view kNames[] = {"--voice", "--rate",        "--noise",  "--host",
                                                "--port",  "--status-port", "--timeout"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Result of the command line: the options, or a request to show help, or a
// problem.
struct ParsedArgs {
  Options options;
  bool help = false;
  bool version = false;
};

Result<ParsedArgs> parseArgs(int argc, char** argv) {
  ParsedArgs p;
  Options& o = p.options;
  bool ping = false;
  bool stop = false;
  bool listen = false;
  bool onlyWords = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (onlyWords || arg.size() < 2 || arg[0] != '-') {
      o.words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyWords = true;
    } else if (arg == "-h" || arg == "--help") {
      p.help = true;
    } else if (arg == "--version") {
      p.version = true;
    } else if (arg == "--no-stop-on-interrupt") {
      o.stopOnInterrupt = false;
    } else if (arg == "--ping") {
      ping = true;
    } else if (arg == "--stop") {
      stop = true;
    } else if (arg == "--listen") {
      listen = true;
    } else {
      const size_t eq = arg.find('=');
      const std::string_view name = arg.substr(0, eq);
      if (!takesValue(name)) return Error{"unknown option " + Quote(arg)};
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return Error{std::string(name) + ": missing value"};
      }
      if (Status s = applyOption(o, name, value); !s.ok()) return Error{s.text()};
    }
  }
  if (p.help || p.version) return p;
  if (ping + stop + listen > 1) return Error{"--ping, --stop and --listen exclude each other"};
  if (listen) {
    if (!o.words.empty() || !o.voice.empty() || !o.rate.empty() || !o.noise.empty()) {
      return Error{"--listen sends nothing: it takes no text, --voice, --rate or --noise"};
    }
    o.command = Command::kListen;
    return p;
  }
  if (ping || stop) {
    if (!o.words.empty()) return Error{"--ping and --stop take no text"};
    if (!o.voice.empty() || !o.rate.empty() || !o.noise.empty()) {
      return Error{"--voice, --rate and --noise go with a text to speak, not --ping or --stop"};
    }
    o.command = ping ? Command::kPing : Command::kStop;
  }
  return p;
}

// The text to speak, and whether standard input held more than kMaxInput
// bytes (then `text` holds the first kMaxInput + 1 of them).
struct Input {
  std::string text;
  bool cut = false;
};

Result<Input> readStdin() {
  Input in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return in;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"reading standard input: " + ErrnoText(errno)};
    }
    in.text.append(buf, static_cast<size_t>(n));
    if (in.text.size() > kMaxInput) {
      in.text.resize(kMaxInput + 1);
      in.cut = true;
      return in;
    }
  }
}

// The daemon's address: the text as an IPv4 address, or else the first IPv4
// address that the resolver gives for it as a name. `usage` tells the caller
// whether the fault is the argument's (a name without an IPv4 address) or
// the system's (a resolver that cannot be asked).
struct Resolved {
  in_addr addr{};
  bool usage = false;
  std::string error;  // empty on success
};

Resolved resolveHost(const std::string& host) {
  Resolved r;
  if (::inet_pton(AF_INET, host.c_str(), &r.addr) == 1) return r;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == 0 && list != nullptr) {
    r.addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return r;
  }
  if (list != nullptr) ::freeaddrinfo(list);
  const std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
  r.usage = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == EAI_FAIL;
  r.error = r.usage ? "--host: no IPv4 address for " + Quote(host) + ": " + why
                    : "--host: cannot look up " + Quote(host) + ": " + why;
  return r;
}

// The daemon's endpoint for messages: as given, with the address a name
// stood for.
std::string daemonText(const Options& o) {
  std::string t = o.host + ":" + std::to_string(o.port);
  char addr[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &o.hostAddr, addr, sizeof addr);
  if (o.host != addr) t += std::string(" (") + addr + ")";
  return t;
}

// The request datagram. Parameters stand before the marker: the daemon reads
// everything after the first "TEXT:" as the text.
// `cut`: the text is the start of a longer input (see Input).
Result<std::string> buildDatagram(const Options& o, std::string_view text, bool cut) {
  switch (o.command) {
    case Command::kPing:
      return std::string("PING");
    case Command::kStop:
      return std::string("STOP");
    case Command::kListen:
      return std::string();
    case Command::kSpeak:
      break;
  }
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Error{"nothing to speak: the text is empty"};
  std::string d;
  if (!o.voice.empty()) d += "VOICE:" + o.voice + " ";
  if (!o.rate.empty()) d += "RATE:" + o.rate + " ";
  if (!o.noise.empty()) d += "NOISE:" + o.noise + " ";
  d += "TEXT:";
  d.append(trimmed);
  if (d.size() > kMaxDatagram) {
    const size_t room = kMaxDatagram - (d.size() - trimmed.size());
    const std::string textSize = cut ? "more than " + std::to_string(kMaxInput) + " bytes"
                                     : std::to_string(trimmed.size()) + " bytes";
    const std::string requestSize = (cut ? "more than " : "") + std::to_string(d.size()) + " bytes";
    return Error{"text too long: the request would be " + requestSize +
                 ", and the daemon reads at most " + std::to_string(kMaxDatagram) +
                 " bytes of one datagram; the text is " + textSize + ", and at most " +
                 std::to_string(room) +
                 " fit with these options: send it as several requests (one per sentence or "
                 "paragraph, for example), each after the DONE of the one before"};
  }
  return d;
}

bool isLoopback(in_addr a) {
  return (ntohl(a.s_addr) >> 24) == 127;
}

// --listen --host 0.0.0.0: every sender.
bool anySender(const Options& o) {
  return o.command == Command::kListen && o.hostAddr.s_addr == htonl(INADDR_ANY);
}

// Binds the socket that receives the replies: the daemon answers at the
// status port whatever port a request came from.
Result<int> openStatusSocket(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{"cannot open a UDP socket: " + ErrnoText(errno)};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(isLoopback(o.hostAddr) ? INADDR_LOOPBACK : INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(o.statusPort));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{"cannot listen on status port " + std::to_string(o.statusPort) + ": " +
                 ErrnoText(err)};
  }
  // The destination of each reply: see say_delivery.h.
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{"cannot ask for the destination of replies: " + ErrnoText(err)};
  }
  return fd;
}

// The status as one printable line: as it came, unless it holds a control
// character that could break the line or drive a terminal.
std::string printable(std::string_view status) {
  for (const char c : status) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Quote(status);
  }
  return std::string(status);
}

// Whether `status` ends the exchange, and with which exit code; a READY that
// ends a spoken request is handled by the caller.
std::optional<int> finalCode(Command command, std::string_view status) {
  if (command != Command::kSpeak) {
    if (status == "READY") return kExitOk;
    return std::nullopt;
  }
  if (status == "DONE") return kExitOk;
  if (status == "BUSY") return kExitBusy;
  if (status.substr(0, 6) == "ERROR:") return kExitError;
  return std::nullopt;
}

bool fromHost(const Options& o, const sockaddr_in& from) {
  if (anySender(o)) return true;
  if (isLoopback(o.hostAddr)) return isLoopback(from.sin_addr);
  return from.sin_addr.s_addr == o.hostAddr.s_addr;
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

// The socket that sends commands, connected to the daemon's address and port
// (see the note at the top); false, with a message, on failure.
Result<int> openCommandSocket(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{"cannot open a UDP socket: " + ErrnoText(errno)};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = o.hostAddr;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{"cannot send to " + daemonText(o) + ": " + ErrnoText(err)};
  }
  return fd;
}

// Sends one command datagram on the connected socket; false, with a message,
// on failure.
bool sendCommand(const Options& o, int fd, const std::string& datagram) {
  if (::send(fd, datagram.data(), datagram.size(), 0) < 0) {
    std::fprintf(stderr, "vellaro-say: cannot send to %s: %s\n", daemonText(o).c_str(),
                 ErrnoText(errno).c_str());
    return false;
  }
  return true;
}

// One received datagram: its payload, the sender and where it was sent to.
struct Received {
  std::string_view payload;
  sockaddr_in from{};
  say::Delivery delivery = say::Delivery::kUnknown;
};

// Reads the next datagram into `buf`; nothing when the read fails.
std::optional<Received> receive(int fd, std::vector<char>& buf, int flags) {
  Received r;
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64];
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, flags);
  if (n < 0) return std::nullopt;
  r.payload = std::string_view(buf.data(), static_cast<size_t>(n));
  r.delivery = say::DeliveryOf(msg);
  return r;
}

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) {
  interrupted = 1;
}

// Has `signals` set `interrupted` in place of their default action, and keeps
// them blocked except while ppoll waits with the returned mask, so that one
// that comes between a check of `interrupted` and the wait still ends the
// wait. A signal that the caller's shell ignores (SIGINT of a background job)
// stays ignored.
sigset_t catchWhileWaiting(std::initializer_list<int> signals) {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigset_t caught;
  sigemptyset(&caught);
  for (const int sig : signals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&caught, sig);
  }
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, &caught, &waitMask);
  for (const int sig : signals) {
    if (sigismember(&caught, sig) == 1) sigdelset(&waitMask, sig);
  }
  return waitMask;
}

// The time left until `deadline`, for ppoll; zero once it has passed.
timespec timeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  if (ns.count() <= 0) return timespec{};
  return timespec{static_cast<time_t>(ns.count() / 1'000'000'000),
                  static_cast<long>(ns.count() % 1'000'000'000)};
}

// Ctrl-C on a waiting text: the speech must not outlive the client. The STOP
// goes out like the request; its READY is not waited for.
int stopAfterInterrupt(const Options& o, int commandFd) {
  if (sendCommand(o, commandFd, "STOP")) {
    std::fprintf(stderr,
                 "vellaro-say: interrupted: STOP sent to %s to end the speech of this request\n",
                 daemonText(o).c_str());
  } else {
    std::fprintf(stderr, "vellaro-say: interrupted: the speech may go on\n");
  }
  return kExitInterrupted;
}

// What the kernel reported on the connected socket: an ICMP error for the
// command, most often port unreachable.
int unreachable(const Options& o, int commandFd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(commandFd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == ECONNREFUSED) {
    std::fprintf(stderr, "vellaro-say: nothing listens at %s (is the daemon running?)\n",
                 daemonText(o).c_str());
    return kExitTimeout;
  }
  std::fprintf(stderr, "vellaro-say: cannot reach %s: %s\n", daemonText(o).c_str(),
               ErrnoText(err).c_str());
  return kExitSystem;
}

// Sends the command, then prints the statuses from the host until one ends
// the exchange, the daemon proves unreachable, the timeout passes, or (for a
// text) SIGINT comes.
int exchange(const Options& o, int statusFd, int commandFd, const std::string& datagram) {
  // Caught before the request leaves, so that no Ctrl-C after it is missed.
  const bool catchInterrupt = o.command == Command::kSpeak && o.stopOnInterrupt;
  sigset_t waitMask;
  if (catchInterrupt) {
    waitMask = catchWhileWaiting({SIGINT});
  } else {
    ::sigprocmask(SIG_BLOCK, nullptr, &waitMask);
  }
  const auto deadline = deadlineAfter(o.timeout());
  if (!sendCommand(o, commandFd, datagram)) return kExitSystem;
  bool speaking = false;
  std::vector<char> buf(65536);
  for (;;) {
    if (interrupted != 0) return stopAfterInterrupt(o, commandFd);
    timespec left = timeLeft(deadline);
    if (left.tv_sec == 0 && left.tv_nsec == 0) break;
    // Errors only on the command socket: POLLERR is reported unasked.
    pollfd p[2] = {{statusFd, POLLIN, 0}, {commandFd, 0, 0}};
    const int r = ::ppoll(p, 2, &left, &waitMask);
    if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "vellaro-say: waiting for a status: %s\n", ErrnoText(errno).c_str());
      return kExitSystem;
    }
    if (r <= 0) continue;
    if ((p[1].revents & POLLERR) != 0) return unreachable(o, commandFd);
    if ((p[0].revents & POLLIN) == 0) continue;
    const std::optional<Received> got = receive(statusFd, buf, MSG_DONTWAIT);
    if (!got || !fromHost(o, got->from)) continue;
    const std::string_view status = got->payload;
    std::printf("%s\n", printable(status).c_str());
    std::fflush(stdout);
    if (const std::optional<int> code = finalCode(o.command, status)) return *code;
    if (o.command != Command::kSpeak) continue;
    if (status == "SPEAKING") {
      speaking = true;
    } else if (status == "READY" && speaking && got->delivery == say::Delivery::kThisHost) {
      // A STOP's answer, or a PING's: nothing in the datagram tells which.
      std::fprintf(stderr,
                   "vellaro-say: stopped: READY for this host after SPEAKING, the answer to a "
                   "STOP sent from this host, after which no further status follows; but a "
                   "PING sent from this host gets the same READY, and then the speech goes on\n");
      return kExitStopped;
    }
  }
  std::fprintf(stderr, "vellaro-say: timeout: no final status from %s within %g s\n",
               o.host.c_str(), o.timeout());
  return kExitTimeout;
}

// --stop while another program holds the status port: the STOP goes out from
// a port of the system's choice, and its answer goes to that other program.
int stopUnheard(const Options& o, const std::string& datagram, const std::string& why) {
  Result<int> fd = openCommandSocket(o);
  if (!fd.ok()) {
    std::fprintf(stderr, "vellaro-say: %s\n", fd.text().c_str());
    return kExitSystem;
  }
  const bool sent = sendCommand(o, fd.value(), datagram);
  ::close(fd.value());
  if (!sent) return kExitSystem;
  std::fprintf(stderr,
               "vellaro-say: STOP sent to %s, but its answer cannot be heard: %s "
               "(another vellaro-say or listener holds the port)\n",
               daemonText(o).c_str(), why.c_str());
  return kExitStopUnheard;
}

// Prints every status from the host until SIGINT or SIGTERM, or until an
// explicit --timeout has passed.
int listenForStatuses(const Options& o, int fd) {
  const sigset_t waitMask = catchWhileWaiting({SIGINT, SIGTERM});
  // A plain time point and a flag rather than an optional: g++ 12 sees the
  // optional's value as maybe uninitialised at -O1 and refuses the build.
  const bool limited = o.timeoutSeconds.has_value();
  const std::chrono::steady_clock::time_point deadline =
      limited ? deadlineAfter(*o.timeoutSeconds) : std::chrono::steady_clock::time_point{};
  std::vector<char> buf(65536);
  while (interrupted == 0) {
    timespec left{};
    if (limited) {
      left = timeLeft(deadline);
      if (left.tv_sec == 0 && left.tv_nsec == 0) break;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::ppoll(&p, 1, limited ? &left : nullptr, &waitMask);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vellaro-say: waiting for a status: %s\n", ErrnoText(errno).c_str());
      return kExitSystem;
    }
    if (r == 0) continue;
    const std::optional<Received> got = receive(fd, buf, MSG_DONTWAIT);
    if (!got || !fromHost(o, got->from)) continue;
    std::printf("%s\n", printable(got->payload).c_str());
    std::fflush(stdout);
  }
  return kExitOk;
}

int run(int argc, char** argv) {
  Result<ParsedArgs> parsed = parseArgs(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "vellaro-say: %s\nTry 'vellaro-say --help'.\n", parsed.text().c_str());
    return kExitUsage;
  }
  if (parsed.value().help) {
    std::fputs(kUsage, stdout);
    std::printf("\nThis is vellaro-say %s.\n", VELLARO_VERSION);
    return kExitOk;
  }
  if (parsed.value().version) {
    std::printf("vellaro-say %s\n", VELLARO_VERSION);
    return kExitOk;
  }
  Options& o = parsed.value().options;
  const Resolved host = resolveHost(o.host);
  if (!host.error.empty()) {
    std::fprintf(stderr, "vellaro-say: %s\n", host.error.c_str());
    return host.usage ? kExitUsage : kExitSystem;
  }
  o.hostAddr = host.addr;

  std::string text;
  bool cut = false;
  if (o.command == Command::kSpeak) {
    if (o.words.empty()) {
      Result<Input> in = readStdin();
      if (!in.ok()) {
        std::fprintf(stderr, "vellaro-say: %s\n", in.text().c_str());
        return kExitSystem;
      }
      text = std::move(in.value().text);
      cut = in.value().cut;
    } else {
      for (size_t i = 0; i < o.words.size(); ++i) {
        if (i > 0) text += ' ';
        text += o.words[i];
      }
    }
  }
  Result<std::string> datagram = buildDatagram(o, text, cut);
  if (!datagram.ok()) {
    std::fprintf(stderr, "vellaro-say: %s\n", datagram.text().c_str());
    return kExitUsage;
  }

  Result<int> statusFd = openStatusSocket(o);
  if (!statusFd.ok()) {
    if (o.command == Command::kStop) return stopUnheard(o, datagram.value(), statusFd.text());
    std::fprintf(stderr, "vellaro-say: %s\n", statusFd.text().c_str());
    return kExitSystem;
  }
  if (o.command == Command::kListen) {
    const int code = listenForStatuses(o, statusFd.value());
    ::close(statusFd.value());
    return code;
  }
  Result<int> commandFd = openCommandSocket(o);
  if (!commandFd.ok()) {
    std::fprintf(stderr, "vellaro-say: %s\n", commandFd.text().c_str());
    ::close(statusFd.value());
    return kExitSystem;
  }
  const int code = exchange(o, statusFd.value(), commandFd.value(), datagram.value());
  ::close(commandFd.value());
  ::close(statusFd.value());
  return code;
}

}  // namespace
}  // namespace vellaro

int main(int argc, char** argv) {
  return vellaro::run(argc, argv);
}
