// SPDX-License-Identifier: MIT
// Writes the demo's attention chime (demo_chime.h) to the path given.
// Usage: vellaro-chime OUT.wav
#include <cstdio>
#include <fstream>
#include <string>

#include "demo_chime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vellaro-chime OUT.wav\n");
    return 2;
  }
  const std::string wav = vellaro::DemoChimeWav();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << wav;
  out.close();
  if (wav.empty() || !out) {
    std::fprintf(stderr, "vellaro-chime: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
