// SPDX-License-Identifier: MIT
// Command datagrams: the Request record, the forgiving request grammar, the
// one-line log form of a request, and the command listener that receives
// datagrams on the listen port and queues the recognised ones.
//
// Thread safety: parseRequest and FormatRequest are pure. listenUDP runs on a
// thread of its own and is the only user of its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "queue.h"
#include "scales.h"
#include "senders.h"

namespace vellaro {

// A UDP endpoint: an IP address in text form (dotted IPv4, or IPv6 without
// brackets) and a port.
struct Endpoint {
  std::string Host;
  uint16_t Port = 0;

  // "192.168.1.50:40000", or "[fe80::1]:40000" for IPv6.
  std::string Text() const;
};

// The endpoint text of `host` (an IP address without brackets) and `port`;
// the port is written as given, also when it lies outside 0..65535.
std::string JoinHostPort(std::string_view host, int64_t port);

struct Request {
  std::string Type;              // "PING", "STOP", "SPEAK", "UNKNOWN" or "_DONE"
  std::optional<Endpoint> From;  // absent only in "_DONE" requests
  int64_t Voice = 0;             // 1-based; set only in "SPEAK" requests
  std::string Text;              // set only in "SPEAK" requests
  double RateScale = 0;          // 0 or less: not given
  double NoiseScale = 0;         // 0 or less: not given

  // The type name, or for "SPEAK":
  // SPEAK VOICE:%d[ RATE:%.2f][ NOISE:%.2f] TEXT:%q
  std::string FormatRequest() const;

  // What the engine's voice is shaped by: RateScale and NoiseScale.
  operator Scales() const { return {RateScale, NoiseScale}; }
};

// The bytes of a command datagram the listener reads; the rest is cut off.
inline constexpr size_t kCommandBytes = 8192;

// The position in `s` of the first "TEXT:" marker, in any letter case, or
// npos when there is none.
size_t FindMarker(std::string_view s);

// Turns one trimmed, non-empty datagram into a Request. Never fails: whatever
// does not read yields "UNKNOWN".
Request parseRequest(std::string_view datagram, const std::optional<Endpoint>& from);

// Plain decimal notation only: optional sign, digits with optional point and
// fraction, optional exponent. No hex, inf, nan or separators; a magnitude
// beyond the double range does not read.
bool readDecimalFloat(std::string_view text, double& out);

// Optional sign and ASCII digits within int64.
bool readDecimalInt(std::string_view text, int64_t& out);

// Opens the command socket: UDP on 0.0.0.0:port, or on `address` when given
// (an IPv6 socket for an IPv6 address; "::" then serves IPv4 senders too),
// close-on-exec, no address reuse. Returns the descriptor, or the system's
// error text ("address already in use"). A port outside 0..65535 fails with
// "port N out of range"; it is never cut to 16 bits.
Result<int> openCommandSocket(int64_t port, const std::optional<BindAddress>& address = {});

// Receives datagrams on `fd` (which it takes over) forever and queues the
// recognised requests, waiting while `requestCh` is full. A datagram from a
// sender that `gate` refuses is dropped unread, with at most the gate's
// warning. A datagram is cut to its first 8192 bytes; one that trims to
// nothing is ignored silently; an unrecognised one is logged and dropped. A
// receive cut short by a signal is retried without a warning.
[[noreturn]] void serveCommands(int fd, BoundedQueue<Request>& requestCh,
                                SenderGate gate = SenderGate());

// Opens the command socket at `port` (and `address`, when given) and logs
// that it listens. A failure ends the process with "[FATAL] Cannot listen on
// UDP port N: <reason>" ("port [addr]:N" with an address). Returns the
// descriptor, for serveCommands. Once it has returned, a datagram sent to the
// port waits in the socket until it is served.
int bindCommandSocket(int64_t port, const std::optional<BindAddress>& address = {});

// The listen_address setting as an address to bind (nothing when empty), and
// the allowed_senders setting as a gate; each fails with the text Validate
// gives for the value.
Result<std::optional<BindAddress>> CommandAddress(const std::string& listenAddress);
Result<SenderGate> CommandGate(const std::vector<std::string>& allowedSenders);

// The listener task in one call: bindCommandSocket, then serveCommands
// forever. The daemon calls the two itself, so that the socket is open
// before it reports ready; the tests of the listener call this.
[[noreturn]] void listenUDP(int64_t port, BoundedQueue<Request>& requestCh);

}  // namespace vellaro
