// SPDX-License-Identifier: MIT
// A stand-in for the service manager's notify socket: a Unix datagram socket
// bound to a path or, for "@name", to an abstract address, whose datagrams a
// test reads one by one.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace vellaro::testing {

class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (address.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, address.data(), address.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      ++len;  // the path's NUL
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The next datagram, or nothing once `timeout` has passed (a guard against
  // a hang, or the quiet a test expects).
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

}  // namespace vellaro::testing
