// SPDX-License-Identifier: MIT
// Micro-benchmarks of the per-datagram text work: parsing a request, its log
// form and the %q quoting, on short commands and on inputs as large as one
// datagram (8 KiB); and the cutting of a request's text into the pieces the
// resident engine speaks, on 8 KiB and 64 KiB texts of the shapes that once
// made it quadratic; and the pronunciation list's pass over an 8 KiB text with
// 10,000 entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lexicon.h"
#include "sentences.h"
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

// Texts for the splitter. Each shape stresses another path: every byte a
// candidate cut (run-on, commas, sentences), none at all (solid), and
// multi-byte characters with full-width marks (mixed).
struct Shape {
  const char* name;
  std::string_view unit;
  std::string_view lead = "";  // a first sentence before the filler
};
constexpr Shape kShapes[] = {
    {"runon", "a "},  // a word every two bytes, no mark anywhere
    {"short+runon", "a ", "Hi. "},
    {"solid", "x"},
    {"commas", "ab, "},
    {"sentences", "Go now. "},
    {"mixed",
     "Next stop Z\u00fcrich HB, \u6b21\u306f\u6771\u4eac\u3067\u3059\u3002 "
     "\u0421\u043b\u0435\u0434\u0443\u044e\u0449\u0430\u044f: "
     "\u0645\u062d\u0637\u0629; Dr. Smith at 3.30 p.m. on Platform 2! "},
};
constexpr int kShapeCount = sizeof kShapes / sizeof kShapes[0];

// What the streaming job does with a request's text.
void BM_Split(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const std::string text =
      std::string(shape.lead) +
      fill(shape.unit, static_cast<size_t>(state.range(1)) - shape.lead.size());
  size_t pieces = 0;
  for (auto _ : state) {
    std::vector<std::string> out = PacePieces(SplitSentences(text));
    pieces = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(shape.name) + " " + std::to_string(pieces) + " pieces");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Split)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kShapeCount - 1, 1), {8 << 10, 64 << 10}})
    ->Unit(benchmark::kMicrosecond);

// 10,000 made-up place names of two to four syllables (a tenth of them
// two-word phrases, some with non-ASCII letters), each respelled.
std::vector<LexiconEntry> placeNames() {
  static constexpr std::string_view kSyllables[] = {
      "ka",  "lo",  "zü", "mar", "ber",  "łó",   "dź",    "ström", "vik", "an",
      "tel", "gra", "ne", "sø",  "rich", "haus", "ville", "ton",   "ça",  "mé"};
  constexpr size_t kCount = sizeof kSyllables / sizeof kSyllables[0];
  std::vector<LexiconEntry> entries;
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % kCount;
  };
  while (entries.size() < 10000) {
    std::string word;
    const size_t syllables = 2 + next() % 3;
    for (size_t i = 0; i < syllables; ++i) word += kSyllables[next()];
    if (entries.size() % 10 == 0) word += std::string(" ") + std::string(kSyllables[next()]) + "a";
    entries.push_back({word, "re " + word});
  }
  return entries;
}

// An announcement repeated to 8 KiB: words the list has (by construction of
// placeNames, some of these hit), capitalised, and words it does not.
std::string announcement(const std::vector<LexiconEntry>& entries) {
  std::string unit;
  for (size_t i = 0; i < 12; ++i) {
    std::string name = entries[i * 811].word;
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(name[0]));
    unit += "The next train to " + name + " departs from platform " + std::to_string(i) + ". ";
  }
  return fill(unit, kDatagram);
}

// One pass per iteration; the median and the worst of the passes are the
// figures, as a request pays one pass and a listener notices the slow one.
void BM_Lexicon(benchmark::State& state) {
  const std::vector<LexiconEntry> entries = placeNames();
  const Lexicon lexicon(entries);
  const std::string text = announcement(entries);
  std::vector<double> micros;
  size_t out = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    std::string applied = lexicon.Apply(text);
    const auto end = std::chrono::steady_clock::now();
    out = applied.size();
    benchmark::DoNotOptimize(applied);
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["worst_us"] = micros.back();
  state.SetLabel(std::to_string(lexicon.size()) + " entries, " + std::to_string(text.size()) +
                 " -> " + std::to_string(out) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Lexicon)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellaro

BENCHMARK_MAIN();
