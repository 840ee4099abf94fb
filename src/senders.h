// SPDX-License-Identifier: MIT
// Who may command the daemon: the address the command socket binds to and
// the list of hosts and networks whose datagrams it serves. Everyone else is
// refused without a reply, and counted; the log hears of each refused host at
// most once a minute, and the table that remembers them has a fixed size, so
// that a flood of datagrams from forged addresses can fill neither the log
// nor the memory.
//
// Addresses are kept in IPv6 form: an IPv4 address a.b.c.d is ::ffff:a.b.c.d
// and an IPv4 network a.b.c.d/p is ::ffff:a.b.c.d/(96+p), as a dual-stack
// socket reports IPv4 senders. So one rule matches a sender whichever kind
// of socket received it.
//
// Thread safety: ParseListenAddress and ParseNetwork are pure. A SenderGate
// belongs to the listener thread; it keeps no lock.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace vellaro {

using IpBytes = std::array<uint8_t, 16>;

// An address to bind: IPv4 or IPv6, as given in the configuration.
struct BindAddress {
  int family = AF_INET;  // AF_INET or AF_INET6
  IpBytes bytes{};       // the address in its own family's form, at the front
  std::string text;      // as written, for the log
};

// A dotted IPv4 or an IPv6 address, without brackets, zone or port. Fails
// with the reason: "not an IP address".
Result<BindAddress> ParseListenAddress(std::string_view text);

// An address, or a network written with a prefix length ("10.0.0.0/8",
// "fd00::/8"). Bits beyond the prefix are ignored, as the ip tool does.
struct IpNetwork {
  IpBytes bytes{};  // IPv6 form, bits beyond `prefix` cleared
  int prefix = 128;

  bool Contains(const IpBytes& address) const;
};

// Fails with the reason, e.g. "prefix length 33 is more than 32" or
// "not an IP address or network".
Result<IpNetwork> ParseNetwork(std::string_view text);

// The IPv6 form of a sender (an IPv4 sender as ::ffff:a.b.c.d); nothing for
// another family.
std::optional<IpBytes> SenderBytes(const sockaddr_storage& addr);

// Tells the listener whether to serve a datagram, and what to log when it
// does not. With no networks, everyone is served, as without the setting.
class SenderGate {
 public:
  using Clock = std::chrono::steady_clock;

  // At most one warning per refused host within this time.
  static constexpr Clock::duration kWarningInterval = std::chrono::minutes(1);
  // Hosts remembered at once. A host beyond them shares one warning (at the
  // same rate) with every other host that found no room.
  static constexpr size_t kMaxRemembered = 1024;

  SenderGate() = default;
  explicit SenderGate(std::vector<IpNetwork> allowed) : allowed_(std::move(allowed)) {}

  bool everyone() const { return allowed_.empty(); }
  bool Allows(const IpBytes& sender) const;

  // Counts one refused datagram from `host` (the sender's address text;
  // `endpoint` is its endpoint text, for the line). Returns the warning to
  // log when one is due at `now`, or nothing.
  std::optional<std::string> Refused(const std::string& host, const std::string& endpoint,
                                     Clock::time_point now);

  // Datagrams refused since the gate was made.
  uint64_t refused() const { return refused_; }
  // Hosts remembered right now (never more than kMaxRemembered).
  size_t remembered() const { return hosts_.size(); }

 private:
  struct Seen {
    Clock::time_point warned;  // when its last warning was logged
    uint64_t since = 0;        // refused since then, that one included
  };
  // Drops the hosts whose last warning is at least kWarningInterval old.
  void forgetOld(Clock::time_point now);

  std::vector<IpNetwork> allowed_;
  std::unordered_map<std::string, Seen> hosts_;
  std::optional<Seen> others_;      // the hosts that found no room in hosts_
  Clock::time_point nextForget_{};  // before it, forgetOld finds nothing
  uint64_t refused_ = 0;
};

}  // namespace vellaro
