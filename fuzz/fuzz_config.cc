// SPDX-License-Identifier: MIT
// Fuzz target: decoding a configuration file over the built-in defaults.
// Besides staying clear of crashes and undefined behaviour, a failure must
// carry a one-line text (it ends up in one log line), and decoding must
// depend on nothing but the content.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

bool same(const vellaro::Config& a, const vellaro::Config& b) {
  return a.ListenPort == b.ListenPort && a.StatusPort == b.StatusPort && a.PiperBin == b.PiperBin &&
         a.PiperLibDir == b.PiperLibDir && a.EspeakData == b.EspeakData && a.Voices == b.Voices &&
         a.TmpWAV == b.TmpWAV && a.HeartbeatInterval == b.HeartbeatInterval &&
         a.LogLevel == b.LogLevel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellaro;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  Config cfg = Defaults();
  const Status s = DecodeConfig(content, cfg);
  if (!s.ok()) {
    check(!s.text().empty(), "failure text is not empty");
    check(s.text().find_first_of("\n\r") == std::string::npos, "failure text is one line");
  }
  Config again = Defaults();
  const Status s2 = DecodeConfig(content, again);
  check(s.ok() == s2.ok(), "same outcome twice");
  if (s.ok()) check(same(cfg, again), "same record twice");
  // Surrounding white space changes nothing.
  Config padded = Defaults();
  const Status s3 = DecodeConfig(" \n" + std::string(content) + "\t\r\n", padded);
  check(s3.ok() == s.ok(), "white space around the value changes nothing");
  if (s.ok()) check(same(cfg, padded), "white space around the value changes no setting");
  return 0;
}
