// Micro-benchmarks of the per-datagram text work: parsing a request, its log
// form and the %q quoting, on short commands and on inputs as large as one
// datagram (8 KiB).
#include <benchmark/benchmark.h>

#include <string>

#include "text.h"
#include "udp.h"

namespace vellaro {
namespace {

constexpr size_t kDatagram = 8192;

// `unit` repeated to exactly `size` bytes, never cutting a UTF-8 sequence
// (the tail is padded with ASCII).
std::string fill(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  s.append(size - s.size(), 'x');
  return s;
}

const std::string kAscii = "The next train to Central departs from platform 4. ";
const std::string kUtf8 = "Nächster Halt: Zürich HB \u2014 \u6b21\u306f\u6771\u4eac\u3067\u3059. ";

struct Input {
  const char* name;
  std::string datagram;
};

const Input& input(int i) {
  static const Input inputs[] = {
      {"short", "VOICE:2 RATE:1.2 TEXT:Good morning"},
      {"ping", "ping"},
      {"8KiB_ascii", "VOICE:2 RATE:1.2 NOISE:0.5 TEXT:" + fill(kAscii, kDatagram - 33)},
      {"8KiB_utf8", "VOICE:2 RATE:1.2 NOISE:0.5 TEXT:" + fill(kUtf8, kDatagram - 33)},
      // Every word before the marker is a parameter to read.
      {"8KiB_params", fill("VOICE:2 RATE:1.25 ", kDatagram - 8) + "TEXT:Hi"},
  };
  return inputs[i];
}
constexpr int kInputs = 5;

void BM_parseRequest(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const std::optional<Endpoint> from = Endpoint{"192.168.1.50", 40000};
  for (auto _ : state) benchmark::DoNotOptimize(parseRequest(in.datagram, from));
  state.SetLabel(in.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.datagram.size()));
}
BENCHMARK(BM_parseRequest)->DenseRange(0, kInputs - 1);

void BM_FormatRequest(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const Request req = parseRequest(in.datagram, Endpoint{"192.168.1.50", 40000});
  for (auto _ : state) benchmark::DoNotOptimize(req.FormatRequest());
  state.SetLabel(in.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.Text.size()));
}
BENCHMARK(BM_FormatRequest)->DenseRange(0, kInputs - 1);

void BM_Quote(benchmark::State& state) {
  static const Input inputs[] = {
      {"short", "Good morning"},
      {"8KiB_ascii", fill(kAscii, kDatagram)},
      {"8KiB_utf8", fill(kUtf8, kDatagram)},
      {"8KiB_binary",
       [] {
         std::string s(kDatagram, '\0');
         for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
         return s;
       }()},
  };
  const Input& in = inputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(Quote(in.datagram));
  state.SetLabel(in.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.datagram.size()));
}
BENCHMARK(BM_Quote)->DenseRange(0, 3);

}  // namespace
}  // namespace vellaro

BENCHMARK_MAIN();
