// SPDX-License-Identifier: MIT
// Micro-benchmarks of the phrase cache's sentence entries: what a streamed
// request pays per piece to look it up before it asks the engine, and what
// a store costs after a piece has played. Run on a directory of its own
// (TMPDIR decides where), with a cache of 200 pieces of 2 s each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cache.h"

namespace vellaro {
namespace {

constexpr int kPieces = 200;
const WavFormat kFormat{WavFormat::kPcm, 1, 22050, 16};

VoiceFiles benchVoice() {
  return {{"/ext/piper/piper", 1000, 1, "a1"},
          {"/ext/v.onnx", 60'000'000, 2, "b2"},
          {"/ext/v.onnx.json", 5000, 3, "c3"},
          "/ext/espeak-ng-data"};
}

std::string pieceKey(int i) {
  return SentenceKey(benchVoice(), {"--length_scale", "1.000"}, "",
                     "Announcement sentence number " + std::to_string(i) + ".");
}

// A cache directory filled with kPieces entries, removed at exit.
struct Filled {
  std::string dir;
  Filled() {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/vellaro-bench-cache-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    PhraseCache cache(dir, int64_t{1} << 30);
    const std::string samples(2 * 22050 * 2, '\1');
    for (int i = 0; i < kPieces; ++i) cache.StorePiece(pieceKey(i), kFormat, samples);
  }
  ~Filled() { std::filesystem::remove_all(dir); }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_SentenceKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pieceKey(7));
}
BENCHMARK(BM_SentenceKey);

void BM_FetchPieceHit(benchmark::State& state) {
  PhraseCache cache(filled().dir, int64_t{1} << 30);
  const std::string key = pieceKey(7);
  for (auto _ : state) benchmark::DoNotOptimize(cache.FetchPiece(key));
}
BENCHMARK(BM_FetchPieceHit)->Unit(benchmark::kMicrosecond);

void BM_FetchPieceMiss(benchmark::State& state) {
  PhraseCache cache(filled().dir, int64_t{1} << 30);
  const std::string key = pieceKey(kPieces + 1);
  for (auto _ : state) benchmark::DoNotOptimize(cache.FetchPiece(key));
}
BENCHMARK(BM_FetchPieceMiss)->Unit(benchmark::kMicrosecond);

void BM_Holds(benchmark::State& state) {
  PhraseCache cache(filled().dir, int64_t{1} << 30);
  const std::string key = pieceKey(7);
  for (auto _ : state) benchmark::DoNotOptimize(cache.Holds(key));
}
BENCHMARK(BM_Holds)->Unit(benchmark::kMicrosecond);

// A store of a 2 s piece, with the eviction scan of the directory it runs.
void BM_StorePiece(benchmark::State& state) {
  PhraseCache cache(filled().dir, int64_t{1} << 30);
  const std::string key = pieceKey(7);
  const std::string samples(2 * 22050 * 2, '\2');
  for (auto _ : state) cache.StorePiece(key, kFormat, samples);
}
BENCHMARK(BM_StorePiece)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellaro

BENCHMARK_MAIN();
