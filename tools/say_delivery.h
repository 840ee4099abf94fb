// SPDX-License-Identifier: MIT
// How vellaro-say tells a status sent to this host from one sent to every
// host. Both a STOP's answer and the daemon's heartbeat are "READY"; only the
// datagram's destination tells them apart. recvmsg reports it in an
// IP_PKTINFO control message once the socket has IP_PKTINFO set: ipi_addr is
// the destination address of the IP header, and ipi_spec_dst the local
// address the datagram arrived for, which is ipi_addr itself for a datagram
// sent to an address of this host and another address for a broadcast.
//
// Pure functions; safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace vellaro::say {

enum class Delivery {
  kThisHost,   // sent to an address of this host: a reply to a command sent from here
  kEveryHost,  // a broadcast (the heartbeat goes to 255.255.255.255) or a multicast
  kUnknown,    // the system did not report the destination
};

// Classifies a datagram by its IP_PKTINFO record.
inline Delivery DeliveryOf(const in_pktinfo& info) {
  const uint32_t dst = ntohl(info.ipi_addr.s_addr);
  if (dst == INADDR_BROADCAST || IN_MULTICAST(dst)) return Delivery::kEveryHost;
  // A subnet's broadcast address (192.168.1.255) is not one of this host's
  // addresses: the datagram arrived for another, local one.
  if (info.ipi_spec_dst.s_addr != info.ipi_addr.s_addr) return Delivery::kEveryHost;
  return Delivery::kThisHost;
}

// Classifies the datagram that recvmsg filled `msg` for, from its IP_PKTINFO
// control message; kUnknown when there is none, or the control data was cut.
inline Delivery DeliveryOf(const msghdr& msg) {
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return Delivery::kUnknown;
  // CMSG_NXTHDR takes a non-const header; it only reads through it.
  msghdr& m = const_cast<msghdr&>(msg);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) return Delivery::kUnknown;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);  // the data need not be aligned for it
    return DeliveryOf(info);
  }
  return Delivery::kUnknown;
}

}  // namespace vellaro::say
