// SPDX-License-Identifier: MIT
// Fuzz target: the texts a child's end turns into, and the checks that guard
// what reaches a client or the phrase cache:
//   - ChildOutcome::Text: one line; an exit never reads as a signal (the job
//     would take a failure for a STOP), a signal always does;
//   - OutputTail: the end of the bytes appended, within its limit, never
//     starting inside a character, with the count of what was cut;
//   - FitDatagram: a prefix that fits one datagram and ends on a whole
//     character;
//   - LooksLikeWav: against the RIFF layout written out here.
//
// Input: byte 0 holds the outcome's kind and core flag and the tail's limit,
// bytes 1-4 the exit status or signal number, bytes 5-12 a file size for the
// WAV check; the rest is the payload: the WAV header, the pieces for the tail
// (cut where a byte is 0xFF) and the end of a status about to overflow.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cache.h"
#include "child.h"
#include "status.h"
#include "text.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

template <class T>
T readLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const vellaro::Rune r = vellaro::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void checkOutcome(int kindBit, bool core, int32_t code) {
  using vellaro::ChildOutcome;
  const ChildOutcome o{kindBit ? ChildOutcome::Kind::Signaled : ChildOutcome::Kind::Exited, code,
                       core};
  const std::string text = o.Text();
  check(!text.empty() && text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos,
        "outcome text is one line");
  const bool readsAsStop =
      text.find("killed") != std::string::npos || text.find("signal") != std::string::npos;
  if (o.kind == ChildOutcome::Kind::Exited) {
    check(text == "exit status " + std::to_string(code), "exit text");
    check(!readsAsStop, "an exit never reads as a signal");
    check(o.ok() == (code == 0), "only exit status 0 is success");
  } else {
    check(text.rfind("signal: ", 0) == 0, "signal text starts with signal: ");
    check(text.ends_with(" (core dumped)") == core, "core mark exactly when dumped");
    check(!o.ok(), "a signal is never success");
  }
}

void checkTail(std::string_view payload, size_t limit) {
  vellaro::OutputTail tail(limit);
  std::string all;
  size_t start = 0;
  for (size_t i = 0; i <= payload.size(); ++i) {
    if (i == payload.size() || static_cast<unsigned char>(payload[i]) == 0xFF) {
      tail.Append(payload.substr(start, i - start));
      all.append(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string text = tail.Text();
  if (all.size() <= limit) {
    check(text == all, "what fits is kept whole");
    return;
  }
  check(text.rfind("[... ", 0) == 0, "a cut text starts with the mark");
  const size_t close = text.find(" bytes cut] ");
  check(close != std::string::npos, "the mark is whole");
  const std::string count = text.substr(5, close - 5);
  check(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos,
        "the mark counts in decimal");
  const std::string kept = text.substr(close + std::strlen(" bytes cut] "));
  check(std::stoull(count) + kept.size() == all.size(), "cut and kept add up");
  check(kept.size() <= limit && kept.size() + 3 >= limit, "kept within 3 bytes of the limit");
  check(std::string_view(all).ends_with(kept), "the end is kept");
  // Only a run of more than three continuation bytes can leave one in front.
  if (!kept.empty() && isContinuation(kept[0])) {
    check(kept.size() + 3 == limit, "a character boundary was looked for");
  }
}

void checkFit(std::string_view payload, size_t over) {
  // A status whose end, the payload, lies around the datagram limit.
  const size_t fill = vellaro::kMaxDatagram > over ? vellaro::kMaxDatagram - over : 0;
  // Kept from one input to the next, so that no run pays for a fresh 64 KiB.
  static std::string message;
  message.assign(fill, 'a');
  message.append(payload);
  const std::string_view fit = vellaro::FitDatagram(message);
  check(fit.data() == message.data(), "a prefix");
  if (message.size() <= vellaro::kMaxDatagram) {
    check(fit.size() == message.size(), "what fits is kept whole");
    return;
  }
  check(fit.size() <= vellaro::kMaxDatagram && fit.size() + 3 >= vellaro::kMaxDatagram,
        "fits, within 3 bytes of the limit");
  const std::string_view end = std::string_view(message).substr(fill);
  const std::string_view fitEnd = fit.substr(std::min(fit.size(), fill));
  if (validUtf8(end)) check(validUtf8(fitEnd), "valid UTF-8 stays valid");
}

void checkWav(std::string_view header, uint64_t size) {
  const auto le32 = [&](size_t at) {
    return readLE<uint32_t>(reinterpret_cast<const uint8_t*>(header.data() + at));
  };
  const bool riff =
      header.size() >= 12 && header.substr(0, 4) == "RIFF" && header.substr(8, 4) == "WAVE";
  // RIFF + size + WAVE, "fmt " + size + 16 bytes of PCM format, "data" + size.
  const bool want = riff && size >= 44 && uint64_t{le32(4)} + 8 == size;
  check(vellaro::LooksLikeWav(header, size) == want, "LooksLikeWav(header, size)");
  if (riff) {
    const uint64_t whole = uint64_t{le32(4)} + 8;
    check(vellaro::LooksLikeWav(header, whole) == (whole >= 44), "the size the header names");
    check(!vellaro::LooksLikeWav(header, whole + 1), "one byte more is not whole");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const int kindBit = data[0] & 1;
  const bool core = (data[0] & 2) != 0;
  const size_t limit = 1 + (data[0] >> 2);  // 1..64
  const auto code = readLE<int32_t>(data + 1);
  const auto fileSize = readLE<uint64_t>(data + 5);
  const std::string_view payload(reinterpret_cast<const char*>(data + 13), size - 13);

  checkOutcome(kindBit, core, code);
  checkTail(payload, limit);
  checkFit(payload, data[1] % 16);
  checkWav(payload, fileSize);
  return 0;
}
