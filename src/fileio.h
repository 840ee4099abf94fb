// Small file-system helpers shared by the units: a status query, opening for
// reading, reading a whole file and writing a whole buffer. A path holding a
// NUL byte is refused with EINVAL, because the system would read the name
// only up to the NUL, which names another file. Every descriptor is opened
// close-on-exec; interrupted calls are retried. Safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vellaro {

// A status query of `path`, following symbolic links: 0, or the errno.
int StatPath(const std::string& path, struct stat& st);

// Opens `path` read-only: the descriptor, or -1 with errno set.
int OpenRead(const std::string& path);

// Appends the content of `path` to `out`, at most `limit` bytes of it. Returns
// 0, or the errno of the failure; then `failure`, when given, reads
// "open PATH: reason" or "read PATH: reason".
int ReadFile(const std::string& path, std::string& out,
             size_t limit = std::numeric_limits<size_t>::max(), std::string* failure = nullptr);

// Writes all of `data` to `fd`; false with errno set when a write fails.
bool WriteAll(int fd, std::string_view data);

}  // namespace vellaro
