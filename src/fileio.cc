// SPDX-License-Identifier: MIT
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

// 0 for a regular file, else the errno that OpenRead reports for the kind.
int kindError(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : kNotRegularFile;
}

// A few rounds against someone who plants a file again between the removal
// and the create; past them, what is there wins and the create fails.
constexpr int kCreateRounds = 3;

}  // namespace

int StatPath(const std::string& path, struct stat& st) {
  if (hasNul(path)) return EINVAL;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

int OpenRead(const std::string& path, Links links) {
  if (hasNul(path)) {
    errno = EINVAL;
    return -1;
  }
  // A look before the open keeps devices from being opened at all; the
  // check after it is the one that counts, since the path may change.
  struct stat st {};
  const int looked =
      links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked != 0) return -1;
  if (links == Links::Refuse && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (const int err = kindError(st.st_mode); err != 0) {
    errno = err;
    return -1;
  }
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int err = ::fstat(fd, &st) != 0 ? errno : kindError(st.st_mode);
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int ReadFile(const std::string& path, std::string& out, size_t limit, std::string* failure,
             Links links) {
  const int fd = OpenRead(path, links);
  if (fd < 0) {
    const int err = errno;
    if (failure != nullptr) {
      if (err == kNotRegularFile || err == EISDIR) {
        *failure = "read " + path + ": " +
                   (err == EISDIR ? ErrnoText(err) : std::string("not a regular file"));
      } else {
        *failure = "open " + path + ": " + ErrnoText(err);
      }
    }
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

FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

FreshFile::~FreshFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FreshFile> CreateFresh(const std::string& path) {
  if (hasNul(path)) return Error{"create " + path + ": " + ErrnoText(EINVAL)};
  int err = 0;
  for (int round = 0; round < kCreateRounds; ++round) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error{"remove " + path + ": " + ErrnoText(errno)};
    }
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    struct stat st {};
    // The umask may have taken bits away; the owner must still write it.
    if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) {
      err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      break;
    }
    return FreshFile(fd, IdOf(st));
  }
  return Error{"create " + path + ": " + ErrnoText(err)};
}

Result<FileId> PrepareOutputFile(const std::string& path) {
  Result<FreshFile> made = CreateFresh(path);
  if (!made.ok()) return Error{made.text()};
  return made.value().id();
}

}  // namespace vellaro
