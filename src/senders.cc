// SPDX-License-Identifier: MIT
#include "senders.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vellaro {
namespace {

IpBytes mapped(const in_addr& a) {
  IpBytes b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(&b[12], &a, 4);
  return b;
}

// inet_pton needs a terminated text; a text with a NUL in it is no address.
std::optional<std::string> terminated(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<int> readPrefix(std::string_view digits) {
  // Three digits at most keep `v` at 999 or less, so it can't overflow. Whether the number fits
  // the address family is left to ParseNetwork.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<BindAddress> ParseListenAddress(std::string_view text) {
  const std::optional<std::string> s = terminated(text);
  BindAddress a;
  a.text = std::string(text);
  // IPv4 stays in the first four bytes here, not mapped as in IpNetwork, so these bytes are no
  // input for Contains.
  if (s && inet_pton(AF_INET, s->c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (s && inet_pton(AF_INET6, s->c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return Error{"not an IP address"};
}

bool IpNetwork::Contains(const IpBytes& address) const {
  // Compares a byte at a time and stops at the prefix. With prefix 100, twelve whole bytes must
  // match, then the last round has 4 bits and mask 0xf0. A prefix of 0 runs no round and matches
  // every address.
  for (int bit = 0; bit < prefix; bit += 8) {
    const int bits = std::min(8, prefix - bit);
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    const size_t i = static_cast<size_t>(bit / 8);
    // Only the sender's byte is masked, so a network with bits left set beyond its prefix would
    // never match.
    if ((address[i] & mask) != bytes[i]) return false;
  }
  return true;
}

Result<IpNetwork> ParseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  const std::optional<std::string> host = terminated(text.substr(0, slash));
  IpNetwork n;
  int width = 0;
  in_addr v4{};
  if (host && inet_pton(AF_INET, host->c_str(), &v4) == 1) {
    n.bytes = mapped(v4);
    width = 32;
  } else if (host && inet_pton(AF_INET6, host->c_str(), n.bytes.data()) == 1) {
    width = 128;
  } else {
    return Error{"not an IP address or network"};
  }
  int prefix = width;
  if (slash != std::string_view::npos) {
    const std::optional<int> p = readPrefix(text.substr(slash + 1));
    if (!p) return Error{"prefix length is not a number"};
    if (*p > width) {
      return Error{"prefix length " + std::to_string(*p) + " is more than " +
                   std::to_string(width)};
    }
    prefix = *p;
  }
  // An IPv4 prefix counts from bit 96 of the mapped form: /8 becomes 104, and /0 becomes 96, which
  // still matches IPv4 senders only. An IPv6 prefix gets 0 added.
  n.prefix = prefix + (128 - width);
  for (int bit = 0; bit < 128; ++bit) {
    // Bit 0 is the top bit of byte 0. For prefix 100 the first bit cleared is 0x08 of byte 12.
    if (bit >= n.prefix) n.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return n;
}

std::optional<IpBytes> SenderBytes(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return mapped(reinterpret_cast<const sockaddr_in&>(addr).sin_addr);
  }
  if (addr.ss_family == AF_INET6) {
    IpBytes b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, 16);
    return b;
  }
  return std::nullopt;
}

bool SenderGate::Allows(const IpBytes& sender) const {
  if (allowed_.empty()) return true;
  return std::any_of(allowed_.begin(), allowed_.end(),
                     [&](const IpNetwork& n) { return n.Contains(sender); });
}

void SenderGate::forgetOld(Clock::time_point now) {
  if (now < nextForget_) return;
  // Hosts whose last warning is a minute old would get a fresh one anyway;
  // forgetting them loses nothing the log would show.
  std::erase_if(hosts_, [&](const auto& e) { return now - e.second.warned >= kWarningInterval; });
  // Until the oldest one left is a minute old, another look finds nothing:
  // a flood of new hosts costs no sweep per datagram.
  nextForget_ = Clock::time_point::max();
  for (const auto& [_, seen] : hosts_) {
    nextForget_ = std::min(nextForget_, seen.warned + kWarningInterval);
  }
}

std::optional<std::string> SenderGate::Refused(const std::string& host, const std::string& endpoint,
                                               Clock::time_point now) {
  ++refused_;
  Seen* seen = nullptr;
  bool fresh = false;
  std::string who = "from this host";
  if (auto it = hosts_.find(host); it != hosts_.end()) {
    seen = &it->second;
  } else {
    if (hosts_.size() >= kMaxRemembered) forgetOld(now);
    if (hosts_.size() < kMaxRemembered) {
      seen = &hosts_.emplace(host, Seen{}).first->second;
      fresh = true;
    } else {
      fresh = !others_.has_value();
      if (fresh) others_ = Seen{};
      seen = &*others_;
      who = "from hosts beyond the " + std::to_string(kMaxRemembered) + " remembered";
    }
  }
  // A fresh entry has no real `warned` time yet, so it skips the interval test and its first
  // datagram is always reported.
  if (!fresh && now - seen->warned < kWarningInterval) {
    ++seen->since;
    return std::nullopt;
  }
  // `since` holds only the datagrams kept quiet, so this one is added: five silent refusals and
  // then a due one report 6.
  const uint64_t count = seen->since + 1;
  seen->since = 0;
  seen->warned = now;
  return "[WARN] Refused datagram from " + endpoint + ": not an allowed sender (" +
         std::to_string(count) + " " + who + " since the last warning, " +
         std::to_string(refused_) + " in all)";
}

}  // namespace vellaro
