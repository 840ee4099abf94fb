// SPDX-License-Identifier: MIT
// Fuzz target: ParseWav. Whatever the bytes, an accepted layout must lie
// inside the file, hold whole frames, and read back the same from any longer
// head; a refusal must be one "wav: " line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wav.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  vellaro::Result<vellaro::WavLayout> r = vellaro::ParseWav(file, size);
  if (!r.ok()) {
    check(r.text().starts_with("wav: "), "error without its context");
    check(r.text().find('\n') == std::string::npos, "error on more than one line");
    return 0;
  }
  const vellaro::WavLayout& l = r.value();
  check(l.dataOffset >= 12 && l.dataOffset + l.dataSize <= size, "data outside the file");
  check(l.format.FrameBytes() > 0 && l.dataSize % l.format.FrameBytes() == 0, "partial frame");
  // A head that ends right after the data chunk's header is all the walk needs.
  vellaro::Result<vellaro::WavLayout> again = vellaro::ParseWav(file.substr(0, l.dataOffset), size);
  check(again.ok() && again.value().dataOffset == l.dataOffset && again.value().format == l.format,
        "the walk read beyond the data chunk's header");
  return 0;
}
