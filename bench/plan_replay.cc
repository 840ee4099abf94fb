// SPDX-License-Identifier: MIT
// vellaro-bench-plan: when streamed playback starts, replayed in a second
// instead of listened to in minutes. It drives the daemon's own planner
// (EngineRate and PlanStartWithSpread, start_plan.h) as the streaming loop
// does, over the listening corpus (bench/listen.h) cut as the daemon cuts it,
// with each piece's real audio length, and an engine of a chosen shape that
// makes a request's pieces back to back. Per run it prints, for each text,
// the start, the hindsight start (the earliest start that would not have run
// dry, given when each piece was really ready), underruns and stall; then a
// bound that no planner can beat: one that knows every piece's audio and the
// engine's mean pace, and is unsure only of each line's own draw.
//
// The audio: each piece spoken once by the demo engine (file mode, its
// default voice), less the sentence silence the daemon does not play after a
// piece that ends at a clause mark (ClauseSilenceBytes), as
// vellaro-bench-resident's daemon plays it. The engine: one process for the
// whole corpus, as the preloaded resident engine is; each line takes its
// factor times its speech (its audio less the silence piper appends, one
// sentence's worth): steady, uneven (each line's factor drawn evenly within
// ±30 %, seeded), a cold first line (the process's first at 2.4), or one
// that slows down (0.6 for its first two lines, 1.5 after), the shapes the
// demo engine's bench fields give. What it leaves out: the feeding lead
// (lines are taken up back to back, as the lead is there to make them), the
// loop's chunked writes, the engine's work around each line, the cache.
// Against the daemon (vellaro-bench-resident --listen, steady at 0.8) its
// starts agree within 10 ms on 13 of the 25 texts; elsewhere the daemon
// starts up to 0.5 s later, for the work around each line, and a piece that
// holds two of the engine's sentences is made 0.16 s sooner than here. The
// demo engine's uneven draws are its own.
//
// Usage: vellaro-bench-plan [--factors 0.8,0.95,2.0] [--shapes steady,uneven,cold,slowdown]
//          [--corpus KEY,...] [--texts] [--seeds N] [--engine PATH]
//   (the cold first line and the slowdown run over the 9 texts the
//   listening benchmark's runs of them take, unless --corpus is given)
//   --texts   a row per text besides each run's summary
//   --seeds   draws of the uneven corpus for the bound (default 40)
//   --engine  the demo engine (default: the source tree's demo/piper/piper)
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "child.h"
#include "clause_silence.h"
#include "fileio.h"
#include "listen.h"
#include "sentences.h"
#include "start_plan.h"
#include "wav.h"

namespace fs = std::filesystem;
using namespace vellaro;
using vellaro::bench::die;
using vellaro::bench::median;
using vellaro::bench::splitList;

namespace {

constexpr double kUnevenness = 0.3;
constexpr unsigned kSeed = 7;
// The texts the cold first line and the slowdown run over, as the listening
// benchmark's runs of them do.
const std::vector<std::string> kNine = {"pm",    "titles", "times",     "nocomma", "commas",
                                        "hello", "list",   "paragraph", "web"};

struct Piece {
  size_t weight;
  double audio;    // seconds, as the daemon plays it
  bool clause;     // cut at a clause mark: played without the engine's silence
  double silence;  // else: the engine's silence at its end, which costs it no synthesis
};

struct Text {
  std::string key;
  std::vector<Piece> pieces;
  std::string streamed;        // the pieces' samples as the daemon plays them
  std::string whole;           // the text's samples, spoken whole
  std::vector<double> cuts;    // seconds into `streamed` where a clause piece ends
  std::vector<size_t> starts;  // where each piece's samples start in `streamed`
  WavFormat format;
};

// The samples of `text` spoken by the demo engine into `wav`.
std::string speak(const std::string& engine, const std::string& voice, const fs::path& wav,
                  const std::string& text, WavFormat& format) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  Result<Child> child = Child::Start(
      {engine, {engine, "--model", voice, "--output_file", wav.string()}, env, true, false, false});
  if (!child.ok()) die(child.text());
  child.value().Communicate(text + "\n");
  if (!Succeeded(child.value().Reap())) die("the demo engine failed on: " + text);
  const int fd = OpenRead(wav.string(), Links::Refuse);
  if (fd < 0) die("no WAV for: " + text);
  const Result<WavLayout> layout = ReadWavLayout(fd);
  if (!layout.ok()) die(layout.text());
  const WavLayout& l = layout.value();
  std::string data(static_cast<size_t>(l.dataSize), '\0');
  if (::pread(fd, data.data(), data.size(), static_cast<off_t>(l.dataOffset)) !=
      static_cast<ssize_t>(data.size())) {
    die("short WAV for: " + text);
  }
  ::close(fd);
  format = l.format;
  return data;
}

double byteRate(const WavFormat& f) {
  return static_cast<double>(f.sampleRate) * static_cast<double>(f.FrameBytes());
}

std::vector<Text> corpus(const std::vector<std::string>& keys, const std::string& engine,
                         const std::string& voice) {
  char tmpl[] = "/tmp/vellaro-bench-plan.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  std::vector<Text> out;
  for (const auto& c : bench::listen::kCorpus) {
    if (!keys.empty() && std::find(keys.begin(), keys.end(), c.key) == keys.end()) continue;
    const std::vector<std::string> pieces = PacePieces(SplitSentences(c.body, "en-us"));
    Text t;
    t.key = c.key;
    WavFormat f;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // As the daemon plays it: less the clause silence after a clause
      // piece, else with the silence measured.
      const bool clause = i + 1 < pieces.size() && EndsClause(pieces[i]);
      std::string pcm = speak(engine, voice, dir / "piece.wav", pieces[i], f);
      const uint64_t zeros = ClauseSilenceBytes(pcm, f, true, kPiperSentenceSilence);
      Piece p{SpokenWeight(pieces[i]), 0, clause, 0};
      if (clause) {
        pcm.resize(pcm.size() - zeros);
      } else {
        p.silence = static_cast<double>(zeros) / byteRate(f);
      }
      p.audio = static_cast<double>(pcm.size()) / byteRate(f);
      t.starts.push_back(t.streamed.size());
      t.streamed += pcm;
      if (clause) t.cuts.push_back(static_cast<double>(t.streamed.size()) / byteRate(f));
      t.pieces.push_back(p);
    }
    if (!t.cuts.empty()) t.whole = speak(engine, voice, dir / "whole.wav", c.body, f);
    t.format = f;
    out.push_back(std::move(t));
  }
  fs::remove_all(dir);
  return out;
}

// The engine's factor for each line it makes, in the order it makes them.
class Engine {
 public:
  Engine(const std::string& shape, double factor, unsigned seed)
      : shape_(shape), factor_(factor), rng_(seed) {}
  double next() {
    const size_t n = lines_++;
    if (shape_ == "uneven") {
      return factor_ * std::uniform_real_distribution<>(1 - kUnevenness, 1 + kUnevenness)(rng_);
    }
    if (shape_ == "cold") return n == 0 ? 2.4 : factor_;
    if (shape_ == "slowdown") return n < 2 ? 0.6 : 1.5;
    return factor_;
  }

 private:
  std::string shape_;
  double factor_;
  std::mt19937 rng_;
  size_t lines_ = 0;
};

struct Outcome {
  double start = 0, hindsight = 0, stall = 0;
  int underruns = 0;
};

// When each piece is ready, its engine starting on the request at 0 and
// paced on the speech: piper appends its silence after the synthesis.
std::vector<double> readyTimes(const Text& t, Engine& engine) {
  std::vector<double> ready;
  double at = 0;
  for (const Piece& p : t.pieces) ready.push_back(at += engine.next() * (p.audio - p.silence));
  return ready;
}

// Playback from `start`: how often and how long it runs dry, and the
// hindsight start.
void play(const Text& t, const std::vector<double>& ready, Outcome& o) {
  double before = 0;
  for (size_t i = 0; i < ready.size(); ++i) {
    o.hindsight = std::max(o.hindsight, ready[i] - before);
    before += t.pieces[i].audio;
  }
  double at = o.start;
  for (size_t i = 0; i < ready.size(); ++i) {
    if (ready[i] > at + 1e-9) {
      if (i > 0) {
        ++o.underruns;
        o.stall += ready[i] - at;
      }
      at = ready[i];
    }
    at += t.pieces[i].audio;
  }
}

// The daemon's planner on one request: at each arrival before playback, the
// piece feeds the rate (the request's first line as such) and the plan is
// made again; playback starts once a plan is not later than its time, on an
// arrival or when a plan comes due. Pieces after the start feed the rate.
Outcome daemonPlan(const Text& t, const std::vector<double>& ready, EngineRate& rate) {
  std::vector<PieceProgress> progress(t.pieces.size());
  for (size_t i = 0; i < t.pieces.size(); ++i) progress[i].weight = t.pieces[i].weight;
  size_t arrived = 0;
  const auto arrive = [&] {
    const double from = arrived == 0 ? 0 : ready[arrived - 1];
    progress[arrived].ready = ready[arrived];
    progress[arrived].audio = t.pieces[arrived].audio;
    const Piece& p = t.pieces[arrived];
    rate.Observe(p.weight, p.audio, ready[arrived] - from, arrived == 0);
    ++arrived;
  };
  Outcome o;
  double now = 0;
  while (true) {
    const double plan = PlanStartWithSpread(progress, now, rate);
    if (plan <= now) break;
    const double next = arrived < ready.size() ? ready[arrived] : 1e300;
    if (plan < next) {
      now = plan;
      if (PlanStartWithSpread(progress, now, rate) <= now) break;
      continue;
    }
    now = next;
    arrive();
  }
  o.start = now;
  while (arrived < ready.size()) arrive();
  play(t, ready, o);
  return o;
}

// A planner that knows each piece's audio and the engine's mean factor:
// its margin is `deviations` times the line's own spread (evenly within ±u:
// u over the root of 3) times the root of the sum of squares of the
// syntheses ahead.
Outcome knownPacePlan(const Text& t, const std::vector<double>& ready, double factor,
                      double deviations) {
  const double spread = kUnevenness / std::sqrt(3.0);
  const auto plan = [&](double now, size_t arrived) {
    double start = now, before = 0, squares = 0;
    double free = arrived == 0 ? 0 : ready[arrived - 1];
    for (size_t i = 0; i < t.pieces.size(); ++i) {
      double at = 0, margin = 0;
      if (i < arrived) {
        at = ready[i];
      } else {
        const double synthesis = factor * (t.pieces[i].audio - t.pieces[i].silence);
        at = free + synthesis;
        if (i == arrived) at = std::max(at, now);
        free = at;
        squares += synthesis * synthesis;
        margin = deviations * spread * std::sqrt(squares);
      }
      start = std::max(start, at + margin - before);
      before += t.pieces[i].audio;
    }
    return start;
  };
  Outcome o;
  double now = 0;
  size_t arrived = 0;
  while (true) {
    const double s = plan(now, arrived);
    if (s <= now) break;
    const double next = arrived < ready.size() ? ready[arrived] : 1e300;
    if (s < next) {
      now = s;
      if (plan(now, arrived) <= now) break;
      continue;
    }
    now = next;
    ++arrived;
  }
  o.start = now;
  play(t, ready, o);
  return o;
}

bench::listen::Heard heard(const std::string& pcm, const WavFormat& f) {
  return bench::listen::hear(WavHeader(f, pcm.size()).value() + pcm);
}

// The mean power, in dB of full scale, of the windows of `pcm` that are not
// quiet (16-bit samples).
double activeLevelDb(const std::string& pcm, const WavFormat& f) {
  const bench::listen::Heard h = heard(pcm, f);
  double sum = 0, n = 0;
  for (size_t i = 0; i < h.power.size(); ++i) {
    if (h.silent[i]) continue;
    sum += h.power[i];
    ++n;
  }
  return n > 0 && sum > 0 ? 10 * std::log10(sum / n) : -200;
}

// `t`'s streamed samples with each piece after a clause cut brought down to
// the loudness of the piece before it as played, never up: each piece
// peaks at full scale, so it cannot be raised without clipping.
std::string matched(const Text& t) {
  std::string out = t.streamed;
  const auto piece = [&](size_t i) {
    const size_t end = i + 1 < t.starts.size() ? t.starts[i + 1] : out.size();
    return std::string_view(out).substr(t.starts[i], end - t.starts[i]);
  };
  for (size_t i = 1; i < t.pieces.size(); ++i) {
    if (!t.pieces[i - 1].clause) continue;
    const double db = activeLevelDb(std::string(piece(i - 1)), t.format) -
                      activeLevelDb(std::string(piece(i)), t.format);
    if (db >= 0) continue;
    const double gain = std::pow(10, db / 20);
    const size_t end = i + 1 < t.starts.size() ? t.starts[i + 1] : out.size();
    for (size_t b = t.starts[i]; b + 1 < end; b += 2) {
      const auto s = static_cast<int16_t>(static_cast<uint8_t>(out[b]) |
                                          (static_cast<uint8_t>(out[b + 1]) << 8));
      const auto v = static_cast<int16_t>(std::lround(s * gain));
      out[b] = static_cast<char>(v & 0xff);
      out[b + 1] = static_cast<char>((v >> 8) & 0xff);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> factors = {"0.8", "0.95", "2.0"};
  std::vector<std::string> shapes = {"steady", "uneven", "cold", "slowdown"};
  std::vector<std::string> keys;
  std::string engine = std::string(VELLARO_SOURCE_DIR) + "/demo/piper/piper";
  bool texts = false;
  int seeds = 40;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--factors") {
      factors = splitList(value());
    } else if (a == "--shapes") {
      shapes = splitList(value());
    } else if (a == "--corpus") {
      keys = splitList(value());
    } else if (a == "--engine") {
      engine = value();
    } else if (a == "--seeds") {
      seeds = std::atoi(value().c_str());
    } else if (a == "--texts") {
      texts = true;
    } else {
      die("usage: vellaro-bench-plan [--factors F,...] [--shapes steady,uneven,cold,slowdown] "
          "[--corpus KEY,...] [--texts] [--seeds N] [--engine PATH]");
    }
  }
  const std::string voice = fs::path(engine).parent_path() / "voices" / "en_US-lessac-medium.onnx";
  const std::vector<Text> all = corpus(keys, engine, voice);
  if (all.empty()) die("no text of the corpus chosen");

  std::printf(
      "| Run | texts | median start − hindsight ms | at most ms | underruns | stall ms |\n"
      "|---|---|---|---|---|---|\n");
  for (const std::string& shape : shapes) {
    // The cold first line and the slowdown have factors of their own.
    const std::vector<std::string> runFactors = shape == "cold" ? std::vector<std::string>{"0.8"}
                                                : shape == "slowdown"
                                                    ? std::vector<std::string>{"0.6"}
                                                    : factors;
    for (const std::string& f : runFactors) {
      Engine e(shape, std::atof(f.c_str()), kSeed);
      EngineRate rate;
      const bool nine = keys.empty() && (shape == "cold" || shape == "slowdown");
      std::vector<double> lags;
      double most = -1e300, stall = 0;
      int underruns = 0;
      std::string rows;
      size_t count = 0;
      for (const Text& t : all) {
        if (nine && std::find(kNine.begin(), kNine.end(), t.key) == kNine.end()) continue;
        ++count;
        const std::vector<double> ready = readyTimes(t, e);
        const Outcome o = daemonPlan(t, ready, rate);
        lags.push_back(o.start - o.hindsight);
        most = std::max(most, o.start - o.hindsight);
        underruns += o.underruns;
        stall += o.stall;
        char row[160];
        std::snprintf(row, sizeof row,
                      "  %-11s start %6.0f  hindsight %6.0f  %+6.0f ms  dry %d, %.0f ms\n",
                      t.key.c_str(), o.start * 1000, o.hindsight * 1000,
                      (o.start - o.hindsight) * 1000, o.underruns, o.stall * 1000);
        rows += row;
      }
      std::printf("| %s %s | %zu | %.0f | %.0f | %d | %.0f |\n", shape.c_str(), f.c_str(), count,
                  median(lags) * 1000, most * 1000, underruns, stall * 1000);
      if (texts) std::printf("%s", rows.c_str());
    }
  }

  std::printf(
      "\nThe bound: a planner that knows every piece's audio and the engine's mean "
      "factor, unsure only of each line's ±%.0f %% draw; %d draws of the corpus.\n\n"
      "| factor | deviations | median start − hindsight ms | requests that ran dry |\n"
      "|---|---|---|---|\n",
      kUnevenness * 100, seeds);
  for (const std::string& f : factors) {
    for (const double deviations : {0.0, 0.5, 1.0, 1.5, 2.0, 2.5}) {
      Engine e("uneven", std::atof(f.c_str()), 1);
      std::vector<double> lags;
      int dry = 0, requests = 0;
      for (int s = 0; s < seeds; ++s) {
        for (const Text& t : all) {
          const std::vector<double> ready = readyTimes(t, e);
          const Outcome o = knownPacePlan(t, ready, std::atof(f.c_str()), deviations);
          lags.push_back(o.start - o.hindsight);
          dry += o.underruns > 0;
          ++requests;
        }
      }
      std::printf("| %s | %.1f | %.0f | %.1f %% (%d of %d) |\n", f.c_str(), deviations,
                  median(lags) * 1000, 100.0 * dry / requests, dry, requests);
    }
  }
  std::printf(
      "\nLevel steps at clause cuts, dB (the level of 0.5 s of sound after a cut less that "
      "before it, against the same in the whole text): as played, and with each piece "
      "after a cut brought down to the loudness of the one before it.\n\n"
      "| Text | as played | matched |\n|---|---|---|\n");
  std::vector<double> asPlayed, asMatched;
  for (const Text& t : all) {
    if (t.cuts.empty()) continue;
    const bench::listen::Heard whole = heard(t.whole, t.format);
    const bench::listen::Heard played = heard(t.streamed, t.format);
    const bench::listen::Heard match = heard(matched(t), t.format);
    std::string a, m;
    for (const double at : t.cuts) {
      asPlayed.push_back(bench::listen::levelStep(whole, played, at));
      asMatched.push_back(bench::listen::levelStep(whole, match, at));
      char one[32];
      std::snprintf(one, sizeof one, "%s%+.1f", a.empty() ? "" : " ", asPlayed.back());
      a += one;
      std::snprintf(one, sizeof one, "%s%+.1f", m.empty() ? "" : " ", asMatched.back());
      m += one;
    }
    std::printf("| %s | %s | %s |\n", t.key.c_str(), a.c_str(), m.c_str());
  }
  const auto summary = [](const std::vector<double>& steps) {
    double most = 0, squares = 0;
    int over = 0;
    for (const double s : steps) {
      most = std::max(most, std::fabs(s));
      squares += s * s;
      over += std::fabs(s) > 1;
    }
    char out[96];
    std::snprintf(out, sizeof out, "at most %.1f dB, root mean square %.2f dB, %d over 1 dB", most,
                  steps.empty() ? 0 : std::sqrt(squares / static_cast<double>(steps.size())), over);
    return std::string(out);
  };
  std::printf("\n%zu cuts. As played: %s. Matched: %s.\n", asPlayed.size(),
              summary(asPlayed).c_str(), summary(asMatched).c_str());
  return 0;
}
