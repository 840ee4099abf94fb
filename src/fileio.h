// SPDX-License-Identifier: MIT
// Small file-system helpers shared by the units: a status query, opening a
// regular file for reading, reading a whole file, writing a whole buffer and
// creating a file afresh at a path that others may have planted something at.
// A path holding a NUL byte is refused with EINVAL, because the system would
// read the name only up to the NUL, which names another file. Every
// descriptor is opened close-on-exec; interrupted calls are retried. Nothing
// here ever waits on a FIFO or a device: reads open without blocking and
// accept regular files only. Safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "error.h"

namespace vellaro {

// A status query of `path`, following symbolic links: 0, or the errno.
int StatPath(const std::string& path, struct stat& st);

// Whether a symbolic link as the last element of a path is followed.
// Directories on the way are always followed.
enum class Links { Follow, Refuse };

// What a read reports for a file that exists but is neither a regular file
// nor a directory (a FIFO, a device, a socket). No errno says that; ENODEV
// is the one an open of such a file could give.
inline constexpr int kNotRegularFile = ENODEV;

// Opens `path` read-only, without blocking, when it is a regular file: the
// descriptor, or -1 with errno set: EISDIR for a directory, kNotRegularFile
// for any other kind of file, ELOOP for a link under Links::Refuse.
int OpenRead(const std::string& path, Links links = Links::Follow);

// Appends the content of the regular file `path` to `out`, at most `limit`
// bytes of it. Returns 0, or the errno of the failure; then `failure`, when
// given, reads "open PATH: reason", "read PATH: reason" or "read PATH: not a
// regular file".
int ReadFile(const std::string& path, std::string& out,
             size_t limit = std::numeric_limits<size_t>::max(), std::string* failure = nullptr,
             Links links = Links::Follow);

// Writes all of `data` to `fd`; false with errno set when a write fails.
bool WriteAll(int fd, std::string_view data);

// Which file a path led to: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st);

// An empty file that this process has just created, open for reading and
// writing. Owns the descriptor and closes it when destroyed.
class FreshFile {
 public:
  FreshFile(int fd, FileId id) : fd_(fd), id_(id) {}
  FreshFile(FreshFile&& o) noexcept : fd_(o.fd_), id_(o.id_) { o.fd_ = -1; }
  FreshFile& operator=(FreshFile&&) = delete;
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  ~FreshFile();

  int fd() const { return fd_; }
  const FileId& id() const { return id_; }

 private:
  int fd_;
  FileId id_;
};

// Makes the file at `path` the caller's own: removes whatever is there (a
// file, a symbolic link, a FIFO; the link itself, never its target), then
// creates a new empty regular file with an exclusive create that follows no
// link, owned by this process's user with mode 0600. Another user's file in
// a sticky directory cannot be removed, and a directory is never removed:
// the failure then reads "remove PATH: reason"; a file that cannot be
// created, "create PATH: reason".
Result<FreshFile> CreateFresh(const std::string& path);

// CreateFresh for a file that a child is to write: the new file's identity,
// with the descriptor already closed. Fails like CreateFresh.
Result<FileId> PrepareOutputFile(const std::string& path);

}  // namespace vellaro
