// SPDX-License-Identifier: MIT
// Helpers for the tests of child processes and the Speaker, beside those of
// testutil.h (TempDir, ReadFile, WaitUntil): writing stand-in programs,
// waiting for a file that a child creates, descriptor counts, environment
// overrides and a capture of the log on standard error.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace vellaro::testing {

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// A shell script with the given body.
inline void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until a child has created `path` and written a complete line to it.
// The deadline only guards against a hang; it is far beyond any slow machine.
inline bool WaitForLine(const std::string& path) {
  return WaitUntil(
      [&] {
        const std::string s = ReadFile(path);
        return !s.empty() && s.back() == '\n';
      },
      std::chrono::seconds(120));
}

// True when `pid` is neither running nor an unreaped child of ours.
inline bool Reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD &&
         !Exists("/proc/" + std::to_string(pid));
}

inline int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Sends what is written to standard error (the log) to a file while it
// lives; Lines() gives the messages seen so far without their time stamps.
class LogCapture {
 public:
  explicit LogCapture(const std::string& file) : file_(file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { Restore(); }

  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::vector<std::string> Messages() const {
    constexpr size_t kStamp = sizeof("2006/01/02 15:04:05.000000 ") - 1;
    std::vector<std::string> out;
    for (std::string& line : vellaro::testing::Lines(ReadFile(file_))) {
      out.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
    }
    return out;
  }

 private:
  std::string file_;
  int saved_ = -1;
};

}  // namespace vellaro::testing
