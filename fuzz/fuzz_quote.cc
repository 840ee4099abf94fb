// SPDX-License-Identifier: MIT
// Fuzz target: Quote. Its output must stay on one line, be valid UTF-8 with
// no control character, and read back to exactly the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// Reads hex digits of either case, four bits each. The caller passes at most eight, so the 32-bit
// value can't overflow; one other character voids the whole read.
std::optional<uint32_t> hex(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads a quoted text back; nothing when it is not in the quoted form.
std::optional<std::string> unquote(std::string_view q) {
  // The length test comes first because a lone quote would otherwise count as both the opening and
  // the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char c = q[i];
    // Pairs of escape letter and the byte it stands for: after a backslash, n yields a newline.
    // The loop below therefore steps by two and compares only the first of each pair.
    const char* simple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    bool done = false;
    for (const char* p = simple; *p != '\0'; p += 2) {
      if (*p == c) out += p[1], done = true;
    }
    if (done) continue;
    const size_t len = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (len == 0 || q.size() - (i + 1) < len) return std::nullopt;
    const auto v = hex(q.substr(i + 1, len));
    if (!v) return std::nullopt;
    if (c == 'x') {
      out += static_cast<char>(*v);
    } else {
      vellaro::AppendUtf8(out, static_cast<char32_t>(*v));
    }
    // i is on the escape letter, so this moves it to the last digit and the loop's own increment
    // steps past it.
    i += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellaro;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = Quote(in);
  for (size_t i = 0; i < q.size();) {
    const Rune r = DecodeRune(q, i);
    check(r.valid, "quoted text is valid UTF-8");
    check(r.cp >= 0x20 && r.cp != 0x7f && !(r.cp >= 0x80 && r.cp < 0xa0), "no control character");
    check(r.cp != 0x2028 && r.cp != 0x2029 && r.cp != 0x85, "no line separator");
    i += r.len;
  }
  const auto back = unquote(q);
  // Must precede the comparison below: it aborts on an empty result, so the dereference always has
  // a value.
  check(back.has_value(), "quoted form reads back");
  check(*back == in, "reads back to the input");
  return 0;
}
