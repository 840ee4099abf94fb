// SPDX-License-Identifier: MIT
#include "log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fileio.h"
#include "text.h"

namespace vellaro {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

// Bytes that are plain printable ASCII need no look at all: the usual line.
bool plainAscii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) return false;
  }
  return true;
}

// Set by InitLog before any other thread runs; read by every Log call.
std::atomic<bool> toJournal{false};

// The syslog priority journald reads from the head of a line. An untagged
// message still gets one, so that nothing in it can pose as a priority.
std::string_view journalPriority(std::string_view message) {
  struct Tag {
    std::string_view tag;
    std::string_view priority;
  };
  static constexpr Tag kTags[] = {
      {"[ERROR]", "<3>"}, {"[FATAL]", "<3>"}, {"[WARN]", "<4>"},
      {"[INFO]", "<6>"},  {"[DEBUG]", "<7>"},
  };
  for (const Tag& t : kTags) {
    if (message.starts_with(t.tag)) return t.priority;
  }
  return "<6>";
}

}  // namespace

bool StderrIsJournal(const char* journalStream) {
  if (journalStream == nullptr || *journalStream == '\0') return false;
  const std::string_view v(journalStream);
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, unsigned long long& out) {
    if (digits.empty() || digits.size() > 20) return false;
    out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      const unsigned long long next = out * 10 + static_cast<unsigned>(c - '0');
      if (next / 10 != out) return false;  // overflow
      out = next;
    }
    return true;
  };
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (!number(v.substr(0, colon), dev) || !number(v.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string OneLine(std::string_view text) {
  if (plainAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const Rune r = DecodeRune(text, i);
    const auto b = static_cast<unsigned char>(text[i]);
    if (!r.valid) {
      appendByteEscape(out, b);
    } else if (r.cp == '\n') {
      out += "\\n";
    } else if (r.cp == '\r') {
      out += "\\r";
    } else if (r.cp == '\t') {
      out += "\\t";
    } else if (r.cp < 0x20 || r.cp == 0x7f) {
      appendByteEscape(out, b);
    } else if ((r.cp >= 0x80 && r.cp <= 0x9f) || r.cp == 0x2028 || r.cp == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.cp));
      out += buf;
    } else {
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

void InitLog() {
  tzset();
  // systemd names the stream it connected to standard error; a standard
  // error redirected since (by a wrapper script, say) is no longer it.
  toJournal.store(StderrIsJournal(std::getenv("JOURNAL_STREAM")), std::memory_order_relaxed);
}

void Log(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  if (toJournal.load(std::memory_order_relaxed)) {
    // The journal stamps each line itself; a second stamp would only differ.
    std::string line(journalPriority(message));
    line.append(OneLine(message));
    line.push_back('\n');
    (void)WriteAll(STDERR_FILENO, line);
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, now.tv_nsec / 1000);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(OneLine(message));
  line.push_back('\n');

  // One write per line keeps lines whole; WriteAll only finishes a write that
  // a signal or a full pipe cut short. A failure has nowhere to be reported.
  (void)WriteAll(STDERR_FILENO, line);
}

void LogFatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

}  // namespace vellaro
