// Status reporting: the status queue's message, the never-waiting sendStatus,
// the sender task that owns the outgoing socket, and the READY heartbeat.
//
// Thread safety: sendStatus may be called from any thread. runStatusSender and
// runHeartbeat each run on a thread of their own.
#pragma once

#include <cstdint>
#include <string>

#include "config.h"
#include "error.h"
#include "queue.h"

namespace vellaro {

struct StatusMsg {
  std::string Dest;     // "ip:port" ("[v6]:port"); the port is never used
  std::string Message;  // sent byte for byte
};

using StatusQueue = BoundedQueue<StatusMsg>;

// Queues a message without waiting; when the queue is full the message is
// dropped with a warning.
void sendStatus(StatusQueue& statusCh, std::string dest, std::string message);

// Opens the status socket: UDP on 0.0.0.0 at a system-chosen port, broadcast
// permitted, close-on-exec.
Result<int> openStatusSocket();

// Sends every queued message on `fd` to its host at `statusPort`, forever.
[[noreturn]] void serveStatus(int fd, int64_t statusPort, StatusQueue& statusCh);

// The sender task: opens the socket (a failure is fatal), logs that it is
// ready, then serves forever.
[[noreturn]] void runStatusSender(int64_t statusPort, StatusQueue& statusCh);

// The heartbeat task: after 2 s, queues "READY" for 255.255.255.255 every
// cfg.HeartbeatInterval seconds, at whole multiples of the period.
// REQUIRES: cfg.HeartbeatInterval > 0
[[noreturn]] void runHeartbeat(const Config& cfg, StatusQueue& statusCh);

}  // namespace vellaro
