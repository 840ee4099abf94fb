// SPDX-License-Identifier: MIT
// Who may command the daemon: addresses and networks as configured, the
// match of a sender against them, and the refusal warnings that a flood
// cannot multiply, on explicit clock readings.
#include "senders.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace vellaro {
namespace {

using namespace std::chrono_literals;
using Clock = SenderGate::Clock;

// The sender as the listener sees it: from an IPv4 or an IPv6 socket.
IpBytes senderOf(const std::string& text) {
  sockaddr_storage a{};
  if (text.find(':') == std::string::npos) {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a4.sin_addr), 1) << text;
  } else {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr), 1) << text;
  }
  return SenderBytes(a).value_or(IpBytes{});
}

TEST(SenderGate, MatchesAddressesAndNetworksOfBothFamilies) {
  const struct {
    std::vector<std::string> allowed;
    std::string sender;
    bool served;
  } cases[] = {
      {{}, "203.0.113.9", true},  // no list: everyone, as without the setting
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.0.0.1"}, "127.0.0.2", false},
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.1.2.3/8"}, "10.9.9.9", true},  // bits beyond the prefix do not count
      {{"192.168.1.128/25"}, "192.168.1.200", true},
      {{"192.168.1.128/25"}, "192.168.1.100", false},
      {{"0.0.0.0/0"}, "8.8.8.8", true},
      {{"0.0.0.0/0"}, "::1", false},  // IPv4 networks hold no IPv6 sender
      // An IPv4 sender on a dual-stack socket is the same sender.
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", true},
      {{"::ffff:10.0.0.0/104"}, "10.0.0.1", true},
      {{"::1"}, "::1", true},
      {{"::1"}, "127.0.0.1", false},
      {{"fd00::/8"}, "fd12:3456::1", true},
      {{"fd00::/8"}, "fe80::1", false},
      {{"fe80::/10"}, "febf::1", true},
      {{"fe80::/10"}, "fec0::1", false},
      {{"::/0"}, "10.0.0.1", true},  // everything, as an IPv6 network means it
      {{"10.0.0.1", "2001:db8::/32", "127.0.0.0/8"}, "127.4.5.6", true},
      {{"10.0.0.1", "2001:db8::/32", "127.0.0.0/8"}, "2001:db8:1::5", true},
      {{"10.0.0.1", "2001:db8::/32", "127.0.0.0/8"}, "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    std::vector<IpNetwork> networks;
    for (const std::string& a : c.allowed) {
      Result<IpNetwork> n = ParseNetwork(a);
      ASSERT_TRUE(n.ok()) << a;
      networks.push_back(n.value());
    }
    const SenderGate gate(networks);
    EXPECT_EQ(gate.Allows(senderOf(c.sender)), c.served)
        << c.sender << " against " << ::testing::PrintToString(c.allowed);
  }
}

TEST(ParseListenAddress, FamiliesAndRefusals) {
  ASSERT_TRUE(ParseListenAddress("127.0.0.2").ok());
  EXPECT_EQ(ParseListenAddress("127.0.0.2").value().family, AF_INET);
  EXPECT_EQ(ParseListenAddress("::1").value().family, AF_INET6);
  EXPECT_EQ(ParseListenAddress("::").value().family, AF_INET6);
  const std::string bads[] = {
      "",           "localhost",  "[::1]",      "127.0.0.1:7800",
      "10.0.0.0/8", "fe80::1%lo", " 127.0.0.1", std::string("127.0.0.1\0x", 11)};
  for (const std::string& bad : bads) {
    const Result<BindAddress> a = ParseListenAddress(bad);
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_EQ(a.text(), "not an IP address");
  }
}

// One warning per host per minute, with the count of what was refused
// silently in between; every datagram is counted.
TEST(SenderGate, OneWarningPerHostPerMinute) {
  SenderGate gate({ParseNetwork("127.0.0.1").value()});
  const Clock::time_point t0{};
  const std::string head = "[WARN] Refused datagram from ";
  EXPECT_EQ(gate.Refused("10.0.0.5", "10.0.0.5:5000", t0),
            head +
                "10.0.0.5:5000: not an allowed sender (1 from this host since the last "
                "warning, 1 in all)");
  EXPECT_EQ(gate.Refused("10.0.0.5", "10.0.0.5:5001", t0 + 1s), std::nullopt);
  EXPECT_EQ(gate.Refused("10.0.0.5", "10.0.0.5:5002", t0 + 59s), std::nullopt);
  // Another host has a minute of its own.
  EXPECT_EQ(gate.Refused("10.0.0.6", "10.0.0.6:9", t0 + 30s),
            head +
                "10.0.0.6:9: not an allowed sender (1 from this host since the last "
                "warning, 4 in all)");
  EXPECT_EQ(gate.Refused("10.0.0.5", "10.0.0.5:5003", t0 + 60s),
            head +
                "10.0.0.5:5003: not an allowed sender (3 from this host since the last "
                "warning, 5 in all)");
  EXPECT_EQ(gate.Refused("10.0.0.5", "10.0.0.5:5003", t0 + 119s), std::nullopt);
  EXPECT_EQ(gate.refused(), 6u);
  EXPECT_EQ(gate.remembered(), 2u);
}

// A flood from ever new (forged) addresses fills the table once; beyond it,
// all the hosts that find no room share one warning a minute, and hosts
// whose minute has passed make room again.
TEST(SenderGate, AFloodOfHostsIsBoundedInMemoryAndLines) {
  SenderGate gate({ParseNetwork("127.0.0.1").value()});
  const Clock::time_point t0{};
  const size_t max = SenderGate::kMaxRemembered;
  size_t lines = 0;
  const auto host = [](size_t i) {
    return "10." + std::to_string(i >> 16 & 0xff) + "." + std::to_string(i >> 8 & 0xff) + "." +
           std::to_string(i & 0xff);
  };
  for (size_t i = 0; i < 3 * max; ++i) {
    if (gate.Refused(host(i), host(i) + ":1", t0 + std::chrono::milliseconds(i))) ++lines;
  }
  EXPECT_EQ(gate.remembered(), max);
  EXPECT_EQ(lines, max + 1);  // one per remembered host, one for all the others
  EXPECT_EQ(gate.refused(), 3 * max);

  // Within the minute, the others stay quiet however many come.
  EXPECT_EQ(gate.Refused("192.0.2.1", "192.0.2.1:1", t0 + 59s), std::nullopt);
  // After it, the first hosts are forgotten and a new one is remembered.
  const auto line = gate.Refused("192.0.2.2", "192.0.2.2:1", t0 + 62s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("(1 from this host since the last warning"), std::string::npos) << *line;
  EXPECT_EQ(gate.remembered(), 1u);
}

}  // namespace
}  // namespace vellaro
