// SPDX-License-Identifier: MIT
// What tells that a file at a path has changed since it was last read: the
// identity of the file the path leads to (device and inode), its size and its
// modification and status-change times. A replaced file (a new inode), a file
// rewritten in place (new times) and a file touched with its old times put
// back (a new ctime) all differ from before. One stat call: cheap enough to
// make at every request.
//
// Pure value type; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "fileio.h"

namespace vellaro {

struct FileIdentity {
  int error = 0;  // the errno of the status query; 0 when the file was there
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  bool operator==(const FileIdentity& o) const {
    return error == o.error && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The identity of the file at `path`, links followed; a failed query gives
// an identity that holds only its errno, so that two failures of one kind
// compare equal and a file that appears compares different.
inline FileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  if (const int err = StatPath(path, st); err != 0) return FileIdentity{err, 0, 0, 0, {}, {}};
  return FileIdentity{0, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace vellaro
