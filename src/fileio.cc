#include "fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "text.h"

namespace vellaro {
namespace {

bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

}  // namespace

int StatPath(const std::string& path, struct stat& st) {
  if (hasNul(path)) return EINVAL;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

int OpenRead(const std::string& path) {
  if (hasNul(path)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int ReadFile(const std::string& path, std::string& out, size_t limit, std::string* failure) {
  const int fd = OpenRead(path);
  if (fd < 0) {
    const int err = errno;
    if (failure != nullptr) *failure = "open " + path + ": " + ErrnoText(err);
    return err;
  }
  char buf[16384];
  size_t got = 0;
  int err = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      if (failure != nullptr) *failure = "read " + path + ": " + ErrnoText(err);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vellaro
