// SPDX-License-Identifier: MIT
// Micro-benchmark of what a request's voice files cost before the engine
// runs: the identity the phrase cache and the resident engine key on. Three
// stat calls were the whole cost when a file was known by its size and time;
// a file known by its content adds a hash, computed only when the file moved.
// Cases: the three stat calls alone (the old cost), StampVoiceFiles on files
// that did not move (the cost now), and StampVoiceFiles with a model that
// moved before each call (its content read in full: a model of 16 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cache.h"

namespace vellaro {
namespace {

constexpr size_t kModelBytes = 16 << 20;

// A directory with an engine, a model of kModelBytes and its companion,
// made once; removed at exit.
struct Files {
  std::string dir, engine, model;
  Files() {
    char tmpl[] = "/tmp/vellaro-bench-files-XXXXXX";
    dir = ::mkdtemp(tmpl);
    engine = dir + "/piper";
    model = dir + "/voice.onnx";
    write(engine, std::string(64 << 10, 'e'));
    write(model, std::string(kModelBytes, 'm'));
    write(model + ".json", R"({"espeak": {"voice": "en-us"}})");
    // A file changed in the last two seconds is always read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~Files() {
    for (const std::string& f : {engine, model, model + ".json"}) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
  }
  static void write(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) std::abort();
    ::close(fd);
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_ThreeStats(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    struct stat st {};
    for (const std::string& p : {f.engine, f.model, f.model + ".json"}) {
      benchmark::DoNotOptimize(::stat(p.c_str(), &st));
    }
  }
}
BENCHMARK(BM_ThreeStats)->Unit(benchmark::kMicrosecond);

void BM_StampUnmoved(benchmark::State& state) {
  const Files& f = files();
  if (!StampVoiceFiles(f.engine, f.model, f.dir).ok()) state.SkipWithError("stamp failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(StampVoiceFiles(f.engine, f.model, f.dir));
  }
}
BENCHMARK(BM_StampUnmoved)->Unit(benchmark::kMicrosecond);

void BM_StampModelMoved(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    state.PauseTiming();
    ::utimensat(AT_FDCWD, f.model.c_str(), nullptr, 0);  // moves its times
    state.ResumeTiming();
    benchmark::DoNotOptimize(StampVoiceFiles(f.engine, f.model, f.dir));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kModelBytes));
}
BENCHMARK(BM_StampModelMoved)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellaro

BENCHMARK_MAIN();
