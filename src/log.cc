#include "log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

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
}

void Log(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, now.tv_nsec / 1000);
  if (message.ends_with('\n')) message.remove_suffix(1);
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
