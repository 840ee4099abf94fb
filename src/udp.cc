// SPDX-License-Identifier: MIT
#include "udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "log.h"
#include "text.h"

namespace vellaro {
namespace {

// Receives command datagrams, turns each into a Request and hands it to a queue. bindCommandSocket
// opens the socket or ends the process; its descriptor goes to serveCommands, which loops over
// receive, sender gate, trim, parseRequest and Put, so the bytes of a refused sender never reach
// the parser. parseRequest splits a datagram at its marker and reads the numeric options with
// strict decimal readers that leave their output untouched on failure. CommandAddress and
// CommandGate turn settings into the bind address and the gate, and must run before the socket is
// opened and served with them.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Returns `i` itself when no digit stands there and s.size() when the digits run to the end;
// callers compare the result with their starting point to see whether there were digits.
size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

}  // namespace

// ASCII-only, so the marker's position is a position in the datagram itself:
// an upper-cased copy can differ in length wherever a character's upper case
// has a different UTF-8 length.
size_t FindMarker(std::string_view s) {
  static constexpr std::string_view kMarker = "text:";
  // Adding on the left keeps the test right for a text shorter than the marker, where s.size() - 5
  // would wrap around. The first match wins: "TEXT:a TEXT:b" gives 0, and the second marker stays
  // part of the text.
  for (size_t i = 0; i + kMarker.size() <= s.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kMarker.size() && match; ++k) {
      char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kMarker[k];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

namespace {

std::string FormatFixed2(double v) {
  // %.2f of an infinity is "+Inf" in the log form the daemon has always used.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integer digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return "?";
  return std::string(buf, r.ptr);
}

std::optional<Endpoint> EndpointOf(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return Endpoint{host, ntohs(a.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    // An IPv4 sender reaches an IPv6 socket as ::ffff:a.b.c.d. The last four bytes are its IPv4
    // address, so it gets the same dotted text as on an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    }
    return Endpoint{host, ntohs(a.sin6_port)};
  }
  return std::nullopt;
}

// The port the socket is bound to: the one the system picked for a requested
// port 0. `requested` when the system cannot say.
int64_t boundPort(int fd, int64_t requested) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return requested;
  const std::optional<Endpoint> local = EndpointOf(addr);
  return local ? local->Port : requested;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int64_t port) {
  const std::string portText = std::to_string(port);
  // An IPv6 address holds colons of its own; the brackets keep them apart from the one before the
  // port.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + portText;
  return std::string(host) + ":" + portText;
}

std::string Endpoint::Text() const {
  return JoinHostPort(Host, Port);
}

std::string Request::FormatRequest() const {
  if (Type != "SPEAK") return Type;
  std::string out = "SPEAK VOICE:" + std::to_string(Voice);
  // Scales of 0 or less are left out: voice 2 with RateScale 1.25 and the text hi gives SPEAK
  // VOICE:2 RATE:1.25 TEXT:"hi".
  if (RateScale > 0) out += " RATE:" + FormatFixed2(RateScale);
  if (NoiseScale > 0) out += " NOISE:" + FormatFixed2(NoiseScale);
  out += " TEXT:" + Quote(Text);
  return out;
}

bool readDecimalInt(std::string_view text, int64_t& out) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // An empty text and a lone sign end here, so text[0] below always exists.
  if (i == text.size() || SkipDigits(text, i) != text.size()) return false;
  // from_chars takes a '-' but not a '+'.
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  int64_t v = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  // A number beyond int64 fails here, with `out` still holding the caller's value.
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return false;
  out = v;
  return true;
}

bool readDecimalFloat(std::string_view text, double& out) {
  // The grammar is checked here so that from_chars, which also takes "inf",
  // "nan" and a bare prefix of the text, only ever sees plain decimals.
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t intBegin = i;
  i = SkipDigits(text, i);
  const size_t intEnd = i;
  size_t fracBegin = i;
  size_t fracEnd = i;
  if (i < text.size() && text[i] == '.') {
    fracBegin = i + 1;
    fracEnd = i = SkipDigits(text, fracBegin);
  }
  // One side of the point must have a digit: "5." and ".5" pass, "." and "-" do not.
  if (intEnd == intBegin && fracEnd == fracBegin) return false;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool expNegative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t expBegin = i;
    i = SkipDigits(text, i);
    if (i == expBegin) return false;
    // Saturate: only the sign of the magnitude's decimal order matters below.
    for (size_t k = expBegin; k < i && exponent < 1'000'000'000; ++k) {
      exponent = exponent * 10 + (text[k] - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != text.size()) return false;

  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  double v = 0;
  const auto r =
      std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::general);
  if (r.ptr != number.data() + number.size()) return false;
  if (r.ec == std::errc()) {
    out = v;
    return true;
  }
  if (r.ec != std::errc::result_out_of_range) return false;

  // from_chars reports underflow and overflow alike. The value is
  // 0.d1d2... x 10^order with d1 the first non-zero digit; an order of 1 or
  // more means at least 1, which can only have overflowed.
  int64_t order = exponent;
  size_t lead = intBegin;
  while (lead < intEnd && text[lead] == '0') ++lead;
  if (lead < intEnd) {
    // Counts the digits from the first non-zero one to the point: 00123e400 has lead 2 and intEnd
    // 5, so the order is 400 + 3 = 403, an overflow.
    order += static_cast<int64_t>(intEnd - lead);
  } else {
    size_t k = fracBegin;
    while (k < fracEnd && text[k] == '0') ++k;
    // Zeros right after the point lower the order: 0.001e-400 gives -400 - 2 = -402, an underflow.
    order -= static_cast<int64_t>(k - fracBegin);
  }
  if (order >= 1) return false;
  // A value too small for a double still reads, as a zero with the written sign: -1e-400 has order
  // -399 and gives -0.0.
  out = negative ? -0.0 : 0.0;
  return true;
}

Request parseRequest(std::string_view datagram, const std::optional<Endpoint>& from) {
  Request req;
  req.From = from;
  const std::string upper = ToUpper(datagram);
  // The word must be the whole datagram: "ping" matches, while "ping now" goes on to the marker
  // search and ends as UNKNOWN.
  if (upper == "PING" || upper == "STOP") {
    req.Type = upper;
    return req;
  }
  req.Type = "UNKNOWN";
  const size_t marker = FindMarker(datagram);
  if (marker == std::string_view::npos) return req;
  // Skips the five bytes that FindMarker matched. White space alone after them is no text, and the
  // type stays UNKNOWN.
  const std::string_view text = TrimSpace(datagram.substr(marker + 5));
  if (text.empty()) return req;

  req.Type = "SPEAK";
  // The request keeps its own copy, because it outlives the datagram that `text` points into.
  req.Text = std::string(text);
  // Options are read only before the marker, so RATE:2 inside the text is spoken. Words without a
  // colon and unknown keys are passed over, and of VOICE:2 VOICE:5 the later one wins.
  for (const std::string_view word : SplitFields(datagram.substr(0, marker))) {
    const size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ToUpper(word.substr(0, colon));
    const std::string_view value = word.substr(colon + 1);
    if (key == "VOICE") {
      // A value that does not read leaves the field as it was, so a bad option never rejects the
      // request.
      readDecimalInt(value, req.Voice);
    } else if (key == "RATE") {
      readDecimalFloat(value, req.RateScale);
    } else if (key == "NOISE") {
      readDecimalFloat(value, req.NoiseScale);
    }
  }
  // A missing VOICE, VOICE:x and VOICE:0 all become voice 1. Negative and too large numbers pass
  // through, so the range is still to be checked against the number of voices.
  if (req.Voice == 0) req.Voice = 1;
  return req;
}

Result<int> openCommandSocket(int64_t port, const std::optional<BindAddress>& address) {
  // Tested before the casts to uint16_t below, which would turn 65536 into 0 and let the system
  // pick a port.
  if (port < 0 || port > 65535) return Error{"port " + std::to_string(port) + " out of range"};
  const int family = address ? address->family : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{ErrnoText(errno)};
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    // `address` is set here, since without one the family is AF_INET. Its bytes are copied as they
    // stand and so must be in network order; only the port needs htons.
    std::memcpy(&a6.sin6_addr, address->bytes.data(), 16);
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof a6;
    // "::" serves IPv4 senders too, whatever the system's default; any other
    // IPv6 address only itself.
    const int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr) ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    if (address) {
      std::memcpy(&a4.sin_addr, address->bytes.data(), 4);
    } else {
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    a4.sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Saved first, because close may overwrite errno and the caller would get the wrong reason.
    const int err = errno;
    ::close(fd);
    return Error{ErrnoText(err)};
  }
  return fd;
}

void serveCommands(int fd, BoundedQueue<Request>& requestCh, SenderGate gate) {
  std::vector<char> buf(kCommandBytes);
  for (;;) {
    sockaddr_storage addr{};
    // recvfrom replaces this with the length of the sender's address, so it starts at full size
    // again in each round.
    socklen_t addrLen = sizeof addr;
    // Without MSG_TRUNC the kernel cuts a longer datagram to the buffer and
    // drops the rest.
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&addr), &addrLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      Log("[WARN] UDP read error: " + ErrnoText(errno));
      continue;
    }
    const std::optional<Endpoint> from = EndpointOf(addr);
    if (!gate.everyone()) {
      // Refused before anything else is done with it: no reply, no action.
      const std::optional<IpBytes> who = SenderBytes(addr);
      if (!who || !gate.Allows(*who)) {
        const std::optional<std::string> warning = gate.Refused(
            from ? from->Host : "?", from ? from->Text() : "?", SenderGate::Clock::now());
        if (warning) Log(*warning);
        continue;
      }
    }
    // An empty datagram arrives as n == 0, not as an error, and is dropped with the blank ones
    // below. `trimmed` points into this copy, which must outlive it.
    const std::string datagram(buf.data(), static_cast<size_t>(n));
    const std::string_view trimmed = TrimSpace(datagram);
    if (trimmed.empty()) continue;

    const std::string sender = from ? from->Text() : "?";
    Request req = parseRequest(trimmed, from);
    if (req.Type == "UNKNOWN") {
      // Quote escapes line breaks and control bytes, so a datagram cannot spread over several log
      // lines.
      Log("[WARN] Unrecognised packet from " + sender + ": " + Quote(trimmed));
      continue;
    }
    Log("[DEBUG] Received " + req.Type + " from " + sender);
    // Moved last, since the line above still reads req.Type. While Put waits for room, nothing is
    // received.
    requestCh.Put(std::move(req));
  }
}

int bindCommandSocket(int64_t port, const std::optional<BindAddress>& address) {
  Result<int> fd = openCommandSocket(port, address);
  if (!fd.ok()) {
    std::string where = std::to_string(port);
    if (address) where = JoinHostPort(address->text, port);
    LogFatal("[FATAL] Cannot listen on UDP port " + where + ": " + fd.text());
  }
  // Asked of the socket, so that a requested port 0 is logged as the port actually in use.
  const int64_t bound = boundPort(fd.value(), port);
  if (!address) {
    Log("[INFO] Listening on UDP 0.0.0.0:" + std::to_string(bound) + " (unicast + broadcast)");
  } else {
    // Linux hands broadcasts only to sockets bound to a wildcard address.
    const bool wildcard =
        std::all_of(address->bytes.begin(), address->bytes.end(), [](uint8_t b) { return b == 0; });
    Log("[INFO] Listening on UDP " + JoinHostPort(address->text, bound) +
        (wildcard ? " (unicast + broadcast)" : " (unicast only)"));
  }
  return fd.value();
}

void listenUDP(int64_t port, BoundedQueue<Request>& requestCh) {
  serveCommands(bindCommandSocket(port, std::nullopt), requestCh, SenderGate());
}

Result<std::optional<BindAddress>> CommandAddress(const std::string& listenAddress) {
  // An empty setting is a success without an address, which openCommandSocket takes as 0.0.0.0.
  if (listenAddress.empty()) return std::optional<BindAddress>();
  Result<BindAddress> a = ParseListenAddress(listenAddress);
  if (!a.ok()) return Error{"listen_address " + Quote(listenAddress) + ": " + a.text()};
  return std::optional<BindAddress>(std::move(a.value()));
}

Result<SenderGate> CommandGate(const std::vector<std::string>& allowedSenders) {
  std::vector<IpNetwork> networks;
  for (const std::string& sender : allowedSenders) {
    Result<IpNetwork> n = ParseNetwork(sender);
    // The first entry that does not parse fails the whole setting; no gate is built from the rest.
    if (!n.ok()) return Error{"allowed_senders " + Quote(sender) + ": " + n.text()};
    networks.push_back(n.value());
  }
  return SenderGate(std::move(networks));
}

}  // namespace vellaro
