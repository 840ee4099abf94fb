// SPDX-License-Identifier: MIT
// Status reporting: the status queue's message, the never-waiting sendStatus,
// the sender task that owns the outgoing socket, and the READY heartbeat.
//
// Thread safety: sendStatus may be called from any thread. runStatusSender and
// runHeartbeat each run on a thread of their own; the sender's sockets belong
// to its thread alone, and nothing else is shared but the queue.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "error.h"
#include "queue.h"

namespace vellaro {

struct StatusMsg {
  std::string Dest;     // "ip:port" ("[v6]:port"); the port is never used
  std::string Message;  // sent byte for byte
};

using StatusQueue = BoundedQueue<StatusMsg>;

// The largest payload of one UDP datagram over IPv4 (over IPv6 it is larger).
inline constexpr size_t kMaxDatagram = 65507;

// The longest beginning of `message` that fits one datagram: all of it when
// it fits, else at most kMaxDatagram bytes, ending before a UTF-8 character
// that would not fit whole. A status that is cut still arrives; one that is
// too long would be refused by the system and never reach its client.
std::string_view FitDatagram(std::string_view message);

// Queues a message, cut by FitDatagram, without waiting; when the queue is
// full the message is dropped with a warning.
void sendStatus(StatusQueue& statusCh, std::string dest, std::string message);

// Queues a status of a spoken request ("SPEAKING", "DONE", "ERROR:...")
// without waiting and without ever dropping it, so that a flood of PINGs from
// one host cannot take another client's job statuses. A request has at most
// two of them and one request speaks at a time, so the queue stays small.
void sendJobStatus(StatusQueue& statusCh, std::string dest, std::string message);

// Splits "host:port" as Go's net.SplitHostPort does: the port follows the last
// colon; a bracketed host loses its brackets. Fails, with a text such as
// "address 1.2.3.4: missing port in address", when there is no colon, when an
// unbracketed host holds a colon, or on stray or unbalanced brackets.
Result<std::pair<std::string, std::string>> splitDest(const std::string& dest);

// The monotonic time of heartbeat tick `k` (k >= 1): `start` plus k whole
// periods of `intervalSec` seconds. False when that time cannot be
// represented, so a period too large to count never ticks.
bool heartbeatTick(const timespec& start, int64_t intervalSec, int64_t k, timespec& out);

// Opens the status socket: UDP on 0.0.0.0 at a system-chosen port, broadcast
// permitted, close-on-exec.
Result<int> openStatusSocket();

// Sends every queued message (cut by FitDatagram) to its host at
// `statusPort`, forever: IPv4 hosts
// over `fd` (which it takes over), IPv6 hosts over a socket of its own that it
// opens on the first such message. Names are never looked up: a host that is
// not a literal IP address, like a Dest that does not split, is dropped with a
// warning. A `statusPort` outside 0..65535 makes every send fail with a
// warning; it is never cut to 16 bits.
[[noreturn]] void serveStatus(int fd, int64_t statusPort, StatusQueue& statusCh);

// Opens the status socket and logs that the sender is ready. A failure ends
// the process with "[FATAL] Cannot open status UDP socket: <reason>". Returns
// the descriptor, for serveStatus.
int openStatusSender(int64_t statusPort);

// The sender task in one call: openStatusSender, then serveStatus forever.
// The daemon calls the two itself, so that the socket is open before it
// reports ready; the tests of the sender call this.
[[noreturn]] void runStatusSender(int64_t statusPort, StatusQueue& statusCh);

// The heartbeat task: after 2 s, queues "READY" for 255.255.255.255 every
// cfg.HeartbeatInterval seconds, at whole multiples of the period.
// REQUIRES: cfg.HeartbeatInterval > 0
[[noreturn]] void runHeartbeat(const Config& cfg, StatusQueue& statusCh);

}  // namespace vellaro
