// SPDX-License-Identifier: MIT
// Readiness and liveness reports to the service manager (systemd's notify
// protocol). The manager names a Unix datagram socket in NOTIFY_SOCKET: a
// file system path ("/run/systemd/notify") or, with a leading "@", an address
// in the abstract namespace. Each report is one datagram of "KEY=VALUE" text.
// The daemon sends "READY=1" once it takes requests, "STOPPING=1" when a
// signal starts its shutdown and, when WATCHDOG_USEC asks for it,
// "WATCHDOG=1" at half that period from the dispatcher's loop, so that a
// dispatcher that stops taking requests stops the reports too and the manager
// restarts the daemon. However short the period, a report goes out at most
// every 50 ms: a period of a few microseconds would otherwise keep the
// dispatcher awake sending.
//
// Written by hand rather than taken from libsystemd: the device build links
// statically, and Debian ships no static libsystemd. Without NOTIFY_SOCKET
// every call does nothing.
//
// Thread safety: a ServiceNotifier belongs to one thread (the dispatcher's);
// it keeps no lock. sendNotification may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vellaro {

// Sends `message` as one datagram to the notify socket `address` (a path, or
// "@name" for the abstract namespace), from a fresh close-on-exec socket,
// without waiting: a manager whose queue is full loses the report. Fails with
// "notify socket <address>: <reason>" when the address is unusable (relative,
// too long) or the send fails.
Status sendNotification(std::string_view address, std::string_view message);

// The service's status line, shown by `systemctl status`: "STATUS=<text>"
// to the notify socket that SetServiceStatusSocket named (an empty address,
// or none set: nothing is sent). A text equal to the last one sent is not
// sent again. Callable from any thread; the reports leave in the order of
// the calls. A failed send is not logged: the status is a courtesy, and the
// readiness and watchdog reports already say when the manager is gone.
void SetServiceStatusSocket(std::string address);
void NotifyStatus(std::string_view text);

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // The shortest time between two watchdog reports, and the shortest period
  // that FromEnvironment accepts without a warning: below it, reports every
  // 50 ms may come too late for the manager.
  static constexpr Clock::duration kMinKeepAliveInterval = std::chrono::milliseconds(50);
  static constexpr Clock::duration kMinWatchdogPeriod = 2 * kMinKeepAliveInterval;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, logs a warning for a
  // value it cannot use or a period below kMinWatchdogPeriod, and removes all
  // three from the environment so that the engine and the player do not
  // inherit them. The watchdog is on when WATCHDOG_USEC is a positive number
  // of microseconds and WATCHDOG_PID is unset or names this process.
  // REQUIRES: no other thread runs yet (the environment is changed).
  static ServiceNotifier FromEnvironment();

  // A notifier for `address` (empty: none), with the watchdog's period, if
  // any. The first watchdog report is due at once. The socket it sends from
  // is opened (close-on-exec) by the first report and kept until the
  // notifier ends; a report that cannot open it tries again.
  ServiceNotifier(std::string address, std::optional<Clock::duration> watchdogPeriod,
                  Clock::time_point now = Clock::now());
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&&) = delete;
  ~ServiceNotifier();

  bool enabled() const { return !address_.empty(); }
  const std::string& socketAddress() const { return address_; }

  // "READY=1" and "STOPPING=1". A failed send is logged; a run of failures
  // only once.
  void Ready();
  void Stopping();

  // Sends "WATCHDOG=1" when a report is due at `now`; the next one is then
  // due half a watchdog period later, but never sooner than
  // kMinKeepAliveInterval. Does nothing without a watchdog.
  void KeepAlive(Clock::time_point now = Clock::now());

  // When KeepAlive has to be called next; nothing without a watchdog.
  std::optional<Clock::time_point> NextKeepAlive() const;

 private:
  void send(std::string_view message);

  std::string address_;                      // empty: no service manager to tell
  std::optional<Clock::duration> interval_;  // between two reports
  Clock::time_point nextKeepAlive_;
  int fd_ = -1;           // owned; -1 until the first report opens it
  bool failing_ = false;  // the last send failed and was logged
};

}  // namespace vellaro
