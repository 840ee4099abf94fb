// SPDX-License-Identifier: MIT
// Fuzz target: one received datagram through the listener's trimming,
// parseRequest and FormatRequest. The request is compared with a plain
// re-reading of the grammar written here, and its log line with the format
// built from the request's fields.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text.h"
#include "udp.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The first "TEXT:" with its four letters in either case.
size_t findMarker(std::string_view s) {
  // Comparing i + 5 with the size avoids an unsigned underflow on short input. The marker needs no
  // word boundary: in "CONTEXT:x" it is found at index 3.
  for (size_t i = 0; i + 5 <= s.size(); ++i) {
    if (asciiUpper(s[i]) == 'T' && asciiUpper(s[i + 1]) == 'E' && asciiUpper(s[i + 2]) == 'X' &&
        asciiUpper(s[i + 3]) == 'T' && s[i + 4] == ':') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Accepts an optional sign followed by digits up to the end of the word. An empty word, a bare
// sign, a stray character or a value outside int64_t gives nothing.
std::optional<int64_t> readInt(std::string_view v) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  if (i == v.size()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN fits.
  int64_t acc = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    const int d = v[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, so the bound is exact: with acc at -922337203685477580, a digit 8 passes and lands on
    // INT64_MIN, while a 9 makes the bound -922337203685477579 and is refused.
    if (acc < (INT64_MIN + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  // Without a minus sign this would be 9223372036854775808, one more than int64_t holds, and the
  // negation below would overflow.
  if (!neg && acc == INT64_MIN) return std::nullopt;
  return neg ? acc : -acc;
}

// mant counts digits on both sides of the point, so "5." and ".5" pass but "." doesn't. An
// exponent needs a digit of its own: "1e" fails.
bool plainDecimal(std::string_view s) {
  size_t i = 0, mant = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The value of a RATE or NOISE word: a number, "does not read", or "either":
// notations beyond plain decimal may be read or not, and so may a value that
// underflows to (almost) zero.
struct FloatRead {
  enum { kValue, kNo, kEither } kind;
  double value = 0;
};
FloatRead readFloat(std::string_view v) {
  if (!plainDecimal(v)) return {FloatRead::kEither};
  const std::string copy(v);
  // strtod sets errno on a range error but never clears it, so an old ERANGE would be taken for
  // this call's. Overflow such as 1e999 must not read; underflow such as 1e-999 may go either way.
  errno = 0;
  const double d = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE)
    return std::isinf(d) ? FloatRead{FloatRead::kNo} : FloatRead{FloatRead::kEither};
  return {FloatRead::kValue, d};
}

struct Expected {
  std::string type;
  std::string text;
  int64_t voice = 0;
  double rate = 0, noise = 0;
  // One undecided RATE or NOISE word clears this, and the caller then skips the comparison of both
  // scales.
  bool scalesKnown = true;
};

Expected expect(std::string_view d) {
  using namespace vellaro;
  Expected e;
  const std::string upper = ToUpper(d);
  if (upper == "PING" || upper == "STOP") {
    e.type = upper;
    return e;
  }
  const size_t m = findMarker(d);
  // The npos test must stay first, as m + 5 would wrap around otherwise. A marker followed by
  // nothing but white space counts as no text.
  if (m == std::string_view::npos || TrimSpace(d.substr(m + 5)).empty()) {
    e.type = "UNKNOWN";
    return e;
  }
  e.type = "SPEAK";
  e.text = std::string(TrimSpace(d.substr(m + 5)));
  // Only words before the marker are settings; in "VOICE:2 TEXT:hi RATE:3" the RATE belongs to the
  // text.
  for (std::string_view word : SplitFields(d.substr(0, m))) {
    const size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ToUpper(word.substr(0, colon));
    const std::string_view value = word.substr(colon + 1);
    if (key == "VOICE") {
      // A value that doesn't read leaves the earlier one in place, and a later readable one wins:
      // "VOICE:3 VOICE:x" stays 3.
      if (auto v = readInt(value)) e.voice = *v;
    } else if (key == "RATE" || key == "NOISE") {
      const FloatRead f = readFloat(value);
      if (f.kind == FloatRead::kEither) e.scalesKnown = false;
      if (f.kind == FloatRead::kValue) (key == "RATE" ? e.rate : e.noise) = f.value;
    }
  }
  // Covers a missing voice as well as an explicit 0; negative numbers stay. The other request
  // types returned earlier and keep 0.
  if (e.voice == 0) e.voice = 1;
  return e;
}

std::string fixed2(double v) {
  // The largest double prints 309 digits before the point, so 512 bytes hold any value with its
  // sign and two decimals.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellaro;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The listener passes on only trimmed, non-empty datagrams.
  const std::string_view datagram = TrimSpace(raw);
  if (datagram.empty()) return 0;
  const Request req = parseRequest(datagram, Endpoint{"10.0.0.5", 5000});
  const Expected e = expect(datagram);

  check(req.From.has_value() && req.From->Host == "10.0.0.5" && req.From->Port == 5000,
        "From is the sender");
  check(req.Type == e.type, "Type");
  check(req.Text == e.text, "Text");
  check(req.Voice == e.voice, "Voice");
  if (e.type != "SPEAK" || e.scalesKnown) {
    check(req.RateScale == e.rate || (std::isnan(req.RateScale) && std::isnan(e.rate)),
          "RateScale");
    check(req.NoiseScale == e.noise || (std::isnan(req.NoiseScale) && std::isnan(e.noise)),
          "NoiseScale");
  }

  std::string line = req.Type;
  if (req.Type == "SPEAK") {
    line = "SPEAK VOICE:" + std::to_string(req.Voice);
    // Built from the parsed request rather than the expectation, so the line can be checked even
    // when the scales are undecided. Zero, negative and NaN scales are left out.
    if (req.RateScale > 0) line += " RATE:" + fixed2(req.RateScale);
    if (req.NoiseScale > 0) line += " NOISE:" + fixed2(req.NoiseScale);
    line += " TEXT:" + Quote(req.Text);
  }
  const std::string formatted = req.FormatRequest();
  check(formatted == line, "FormatRequest");
  check(formatted.find_first_of("\n\r") == std::string::npos, "one log line");
  return 0;
}
