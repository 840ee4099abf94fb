// SPDX-License-Identifier: MIT
// vellaro-bench-resident: how soon speech starts, per-request engine against
// the resident engine. For each mode ("resident_engine" false and true) and
// each engine profile (the plain demo engine; the device profile: 3.0 s to
// load the voice, synthesis at 0.8 times real time) it starts the daemon with
// a configuration of its own (127.0.0.1 only, free ports, no heartbeat, a
// private tmp_wav), the demo's espeak-ng engine and a stand-in aplay that
// plays at a sound card's pace (vellaro-bench-aplay), and sends each text a
// number of times, one request at a time, waiting for DONE and for the
// daemon to be idle again. With --instant-player the player takes the audio
// as fast as it comes (as ALSA's null device), so that DONE shows the engine's
// and the daemon's own time rather than the audio's length. --pause waits
// that long after each DONE before the next request, as a person would. Per text it prints the time
// from sending the request to the player's first audio byte, to the player's start and to DONE
// (median and max), the audio's length and the player's underruns; per run the engine starts,
// counted by the engine itself.
//
// All times are CLOCK_REALTIME nanoseconds: the player and the engine stamp
// with that clock too.
//
// Usage: vellaro-bench-resident [--daemon PATH] [--player PATH] [--source DIR]
//                               [--requests N] [--modes per-request,resident]
//                               [--profiles plain,device] [--count-run N]
//                               [--texts phrase,sentence,paragraph]
//                               [--instant-player] [--pause MS] [--chime FILE.wav]
// --chime plays that chime before every request (chime_wav): the first sound
// is then the chime's.
//        vellaro-bench-resident --stop [--trials N] [--seed S]: what a STOP
//        costs the next request (see stopBench)
// Single-threaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "clause_silence.h"
#include "listen.h"
#include "sentences.h"

extern char** environ;

namespace {

using namespace vellaro::bench;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef VELLARO_SOURCE_DIR
#define VELLARO_SOURCE_DIR "."
#endif

// The stand-in engine writes 16-bit mono WAV at 22050 Hz.
constexpr double kAudioBytesPerSecond = 22050 * 2;

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls `done` every 2 ms until it holds or `limit` passes; the limit only
// guards against a hang.
template <typename F>
bool waitFor(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Starts `path` with `env` over this process's environment, standard error
// appended to `logPath` and the other standard streams on /dev/null.
pid_t spawnDaemon(const std::string& path, const std::map<std::string, std::string>& env,
                  const std::string& logPath) {
  std::vector<std::string> entries = environmentWith(env);
  std::vector<char*> envp;
  std::transform(entries.begin(), entries.end(), std::back_inserter(envp),
                 [](std::string& e) { return e.data(); });
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The daemon must see SIGTERM and SIGINT with their default actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) die("cannot start " + path + ": " + std::strerror(rc));
  return pid;
}

struct Text {
  const char* key;  // for --texts
  const char* name;
  const char* body;
};

constexpr Text kTexts[] = {
    {"phrase", "2-word phrase", "Doors closing."},
    {"sentence", "12-word sentence",
     "The next train to arrive at platform two is the express service."},
    {"paragraph", "paragraph, 5 sentences (59 words)",
     "Welcome aboard the morning service to the city centre. This train will call at all "
     "stations except Riverside and Old Market. Please keep your belongings with you at all "
     "times and report anything unusual to a member of staff. The buffet car is located in the "
     "middle of the train. We will shortly be arriving at our first stop."},
};

struct Profile {
  std::string label;
  std::string voice;       // relative to the source directory
  std::string otherVoice;  // a second voice (absolute), or empty
};

struct Options {
  std::string daemon = "build-bench/vellaro-ttsd";
  std::string player;
  std::string source = VELLARO_SOURCE_DIR;
  int requests = 10;
  int countRun = 0;
  std::vector<std::string> modes = {"per-request", "resident"};
  std::vector<std::string> profiles = {"plain", "device"};
  std::vector<std::string> texts = {"phrase", "sentence", "paragraph"};
  bool instantPlayer = false;
  int pauseMs = 0;
  // --stop
  bool stop = false;
  int trials = 10;
  unsigned seed = 1;
  // --listen
  bool listen = false;
  std::vector<std::string> factors = {"0.8"};
  std::vector<std::string> corpus;  // empty: all of it
  std::string svg, svgText = "hello", svgFactor = "0.8";
  std::string shape;  // extra members of the device profile
  std::string chime;  // chime_wav for every run; empty: none
  // --kit: each corpus text without and with a chime of this many seconds
  bool kit = false;
  double kitChime = 1.2;
};

// One request's figures in milliseconds from the send.
struct Sample {
  double firstByte = 0, playerStart = 0, done = 0, audio = 0;
  long long bytes = 0;  // the audio the player got
  int underruns = 0;
  double firstSound = 0;  // the simulated card's first start
  double stall = 0;       // time dry between underruns and the next audio, summed
  // Streamed: the start the daemon planned, from its "Playback starts" line
  // (0 without one).
  double planned = 0;
  // With Run::capture: tmp_wav after the request, and the engine's standard
  // error, the player's events and the daemon's log that the request added;
  // `sent` is when the request went out (CLOCK_REALTIME ns).
  std::string wav, engineErr, events, daemonLog;
  int64_t sent = 0;
};

// The start the daemon planned for a streamed request, in ms from `sent`
// (CLOCK_REALTIME ns), from the "Playback starts" line of its log: the line's
// time stamp is when it acted on the plan, and the line says how much later
// that was than the plan. The daemon runs with TZ=UTC0. 0 without the line.
double plannedStart(const std::string& daemonLog, int64_t sent) {
  for (const std::string& line : lines(daemonLog)) {
    std::tm tm{};
    long usec = 0;
    double startsMs = 0, plannedMs = 0;
    if (std::sscanf(line.c_str(),
                    "%d/%d/%d %d:%d:%d.%ld [INFO] Playback starts %lf ms after the request "
                    "(planned: %lf ms)",
                    &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                    &usec, &startsMs, &plannedMs) != 9) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const double at = static_cast<double>(::timegm(&tm)) * 1e3 + static_cast<double>(usec) / 1e3;
    return at - (startsMs - plannedMs) - static_cast<double>(sent) / 1e6;
  }
  return 0;
}

double maximum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// One daemon with one mode and one engine profile.
class Run {
 public:
  Run(const Options& o, bool resident, const Profile& p) : o_(o), resident_(resident), p_(p) {
    char tmpl[] = "/tmp/vellaro-bench-resident.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
    fs::create_symlink(fs::absolute(o.player), dir_ + "/bin/aplay");
    sock_ = udpSocket(0, &statusPort_);
    int probe = -1;
    const int probeFd = udpSocket(0, &probe);
    listenPort_ = probe;
    ::close(probeFd);
  }
  ~Run() {
    stopDaemon();
    ::close(sock_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Keeps what each request leaves behind (see Sample): the engine runs
  // through a wrapper that appends its standard error to a file, and the
  // player writes its events.
  void capture() { capture_ = true; }

  // False (with a note printed) when this run cannot be measured.
  bool start() {
    const std::string src = fs::absolute(o_.source).string();
    std::ostringstream cfg;
    cfg << "{\"listen_port\": " << listenPort_ << ", \"status_port\": " << statusPort_
        << ", \"heartbeat_interval\": 0, \"tmp_wav\": \"" << dir_ << "/speech.wav\""
        << ", \"piper_bin\": \"" << enginePath(src) << "\""
        << ", \"piper_lib_dir\": \"" << src << "/demo/piper/lib\""
        << ", \"espeak_data\": \"" << src << "/demo/piper/espeak-ng-data\""
        << ", \"voices\": [\"" << (p_.voice.starts_with('/') ? p_.voice : src + "/" + p_.voice)
        << "\"" << (p_.otherVoice.empty() ? "" : ", \"" + p_.otherVoice + "\"") << "]"
        << ", \"resident_engine\": " << (resident_ ? "true" : "false");
    if (!o_.chime.empty()) cfg << ", \"chime_wav\": \"" << fs::absolute(o_.chime).string() << "\"";
    cfg << "}\n";
    writeFile(dir_ + "/config.json", cfg.str());
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"TTS_EXTENSION_DIR", dir_},
        {"TTS_CONFIG", dir_ + "/config.json"},
        {"PATH", dir_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"VELLARO_STANDIN_LOG", dir_ + "/engine.log"},
        {"VELLARO_PLAYER_LOG", dir_ + "/player.log"}};
    if (o_.instantPlayer) env["VELLARO_PLAYER_INSTANT"] = "1";
    if (capture_) {
      env["VELLARO_PLAYER_EVENTS"] = dir_ + "/events.log";
      env["TZ"] = "UTC0";  // the engine's log times are read as UTC
    }
    pid_ = spawnDaemon(o_.daemon, env, dir_ + "/daemon.log");
    const int64_t spawned = realtimeNs();
    if (!waitFor([&] { return has("[INFO] TTS daemon ready") || !alive(); }, 30s) || !alive()) {
      die("the daemon did not become ready; its log:\n" + log());
    }
    if (resident_ && !has("[INFO] Resident engine: on")) {
      std::printf(
          "  skipped: this daemon does not run a resident engine (no \"[INFO] Resident "
          "engine: on\" line with \"resident_engine\": true)\n");
      return false;
    }
    if (resident_) {
      // The preload: the first request must not pay for the voice's load.
      if (!waitFor([&] { return countOf(readFile(dir_ + "/engine.log"), "ready ") > 0; }, 60s)) {
        die("the resident engine never reported its voice loaded; the daemon's log:\n" + log());
      }
      std::printf(
          "  waited for the preload before the first request: engine ready %.0f ms "
          "after the daemon's start\n",
          static_cast<double>(realtimeNs() - spawned) / 1e6);
    }
    return true;
  }

  // Sends `text` once and returns its figures.
  Sample speak(const char* text) {
    const std::string request = "VOICE:1 TEXT:" + std::string(text);
    while (receive(sock_, 0ms)) {
    }
    const size_t errBefore = readFile(dir_ + "/engine.err").size();
    const size_t eventsBefore = readFile(dir_ + "/events.log").size();
    const size_t logBefore = log().size();
    const int64_t sent = realtimeNs();
    sendTo(sock_, listenPort_, request);
    ++sent_;
    int64_t doneAt = 0;
    for (;;) {
      const auto status = receive(sock_, 300s);
      if (!status) die("no DONE within 300 s; the daemon's log:\n" + log());
      if (*status == "DONE") {
        doneAt = realtimeNs();
        break;
      }
      if (*status != "SPEAKING") die("the daemon answered " + *status + "; its log:\n" + log());
    }
    if (!waitFor([&] { return countOf(log(), "[INFO] Idle") >= sent_; }, 30s)) {
      die("the daemon did not become idle; its log:\n" + log());
    }
    const std::vector<std::string> played = lines(readFile(dir_ + "/player.log"));
    if (static_cast<int>(played.size()) != sent_) {
      die("expected " + std::to_string(sent_) + " player runs, found " +
          std::to_string(played.size()));
    }
    long long began = 0, first = 0, end = 0, bytes = 0, play = 0, stall = 0;
    int underruns = 0;
    if (std::sscanf(played.back().c_str(), "%lld %lld %lld %d %lld %lld %lld", &began, &first, &end,
                    &underruns, &bytes, &play, &stall) < 5 ||
        first == 0) {
      die("the player's record is incomplete: " + played.back());
    }
    auto ms = [&](int64_t t) { return static_cast<double>(t - sent) / 1e6; };
    Sample s;
    s.firstByte = ms(first);
    s.playerStart = ms(began);
    s.done = ms(doneAt);
    s.audio = static_cast<double>(bytes) / kAudioBytesPerSecond;
    s.bytes = bytes;
    s.underruns = underruns;
    s.firstSound = play > 0 ? ms(play) : 0;
    s.stall = static_cast<double>(stall) / 1e6;
    s.sent = sent;
    if (capture_) {
      s.wav = readFile(dir_ + "/speech.wav");
      s.engineErr = readFile(dir_ + "/engine.err").substr(errBefore);
      s.events = readFile(dir_ + "/events.log").substr(eventsBefore);
      s.daemonLog = log().substr(logBefore);
      s.planned = plannedStart(s.daemonLog, sent);
    }
    return s;
  }

  // For the STOP benchmark, which drives requests one status at a time.
  // Sends `request` and waits for SPEAKING; returns when it went out.
  int64_t begin(const std::string& request) {
    while (receive(sock_, 0ms)) {
    }
    const int64_t at = realtimeNs();
    sendTo(sock_, listenPort_, request);
    ++sent_;
    expect("SPEAKING");
    return at;
  }
  // Sends STOP and waits for its READY; returns when it went out.
  int64_t stop() {
    const int64_t at = realtimeNs();
    sendTo(sock_, listenPort_, "STOP");
    expect("READY");
    return at;
  }
  void expect(const std::string& status) {
    const auto got = receive(sock_, 300s);
    if (!got || *got != status) {
      die("expected " + status + ", got " + got.value_or("nothing") + "; the daemon's log:\n" +
          log());
    }
  }
  void waitIdle() {
    if (!waitFor([&] { return countOf(log(), "[INFO] Idle") >= sent_; }, 60s)) {
      die("the daemon did not become idle; its log:\n" + log());
    }
  }
  // When the listener first heard the player that started after `since`
  // (CLOCK_REALTIME ns); 0 when none did.
  int64_t firstSoundAfter(int64_t since) const {
    for (const std::string& line : lines(readFile(dir_ + "/player.log"))) {
      long long began = 0, first = 0, end = 0, bytes = 0, play = 0;
      int underruns = 0;
      if (std::sscanf(line.c_str(), "%lld %lld %lld %d %lld %lld", &began, &first, &end, &underruns,
                      &bytes, &play) == 6 &&
          began >= since && play > 0) {
        return play;
      }
    }
    return 0;
  }
  std::string engineErr() const { return readFile(dir_ + "/engine.err"); }
  std::string daemonLog() const { return log(); }

  int requests() const { return sent_; }
  int engineStarts() const { return countOf(readFile(dir_ + "/engine.log"), "start "); }

  // Ends the daemon with SIGTERM; returns the engine processes left running.
  int stopDaemon() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    int left = 0;
    for (const std::string& line : lines(readFile(dir_ + "/engine.log"))) {
      int pid = 0;
      if (std::sscanf(line.c_str(), "start %d", &pid) != 1) continue;
      // A pid may have been reused: count it only while it still runs the engine.
      if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find("piper") !=
          std::string::npos) {
        ++left;
      }
    }
    return left;
  }

 private:
  std::string log() const { return readFile(dir_ + "/daemon.log"); }
  // The engine the daemon runs: the demo engine, or with capture() a wrapper
  // that keeps its standard error (the daemon drains it and logs nothing per
  // piece).
  std::string enginePath(const std::string& src) const {
    const std::string engine = src + "/demo/piper/piper";
    if (!capture_) return engine;
    const std::string wrapper = dir_ + "/piper";
    writeFile(wrapper, "#!/bin/sh\nexec '" + engine + "' \"$@\" 2>>'" + dir_ + "/engine.err'\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }
  bool has(std::string_view needle) const { return log().find(needle) != std::string::npos; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  const Options& o_;
  bool resident_;
  Profile p_;
  std::string dir_;
  int sock_ = -1;
  int statusPort_ = 0;
  int listenPort_ = 0;
  pid_t pid_ = -1;
  int sent_ = 0;
  bool capture_ = false;
};

void measure(const Options& o, bool resident, const Profile& p) {
  std::printf("== %s mode (\"resident_engine\": %s), %s: %d requests per text, one at a time",
              resident ? "resident" : "per-request", resident ? "true" : "false", p.label.c_str(),
              o.requests);
  if (o.pauseMs > 0) std::printf(", %d ms apart", o.pauseMs);
  std::printf("\n");
  std::fflush(stdout);
  Run run(o, resident, p);
  if (!run.start()) return;
  const int startsBefore = run.engineStarts();
  std::printf("  %-34s %7s  %17s  %17s  %17s  %9s\n", "ms from the request, median / max",
              "audio s", "first audio byte", "player start", "DONE", "underruns");
  for (const Text& t : kTexts) {
    if (std::find(o.texts.begin(), o.texts.end(), t.key) == o.texts.end()) continue;
    std::vector<double> first, start, done;
    double audio = 0;
    int underruns = 0;
    for (int i = 0; i < o.requests; ++i) {
      if (o.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
      const Sample s = run.speak(t.body);
      first.push_back(s.firstByte);
      start.push_back(s.playerStart);
      done.push_back(s.done);
      audio = s.audio;
      underruns += s.underruns;
    }
    std::printf("  %-34s %7.2f  %8.0f / %6.0f  %8.0f / %6.0f  %8.0f / %6.0f  %9d\n", t.name, audio,
                median(first), maximum(first), median(start), maximum(start), median(done),
                maximum(done), underruns);
    std::fflush(stdout);
  }
  const int during = run.engineStarts() - startsBefore;
  std::printf(
      "  engine starts: %d before the first request, %d during %d requests of one voice "
      "(%.0f per 100 requests)\n",
      startsBefore, during, run.requests(), startsBefore + during * 100.0 / run.requests());
  if (o.countRun > 0) {
    const int before = run.engineStarts();
    for (int i = 0; i < o.countRun; ++i) run.speak(kTexts[0].body);
    std::printf("  engine starts during %d further requests of the 2-word phrase: %d\n", o.countRun,
                run.engineStarts() - before);
  }
  const int left = run.stopDaemon();
  std::printf("  engine processes left after the daemon's SIGTERM: %d\n\n", left);
}

// --listen: what a listener hears. Every corpus text in both modes at each
// real-time factor of the device profile (voice load 3.0 s), with tmp_wav,
// the engine's pieces and the player's events kept per request.
namespace heard = vellaro::bench::listen;

// The espeak-ng language of the bench's voice copies.
constexpr const char* kBenchLanguage = "en-us";

// `shape`: more members of the device profile (the demo engine's knobs for
// an uneven, cold or slowing engine), or empty.
std::string voiceCopy(const std::string& dir, const std::string& source, const std::string& f,
                      const std::string& shape) {
  const std::string onnx = dir + "/en_US-lessac-rtf" + f + ".onnx";
  fs::copy_file(fs::absolute(source) / "bench/voices/en_US-lessac-device.onnx", onnx,
                fs::copy_options::overwrite_existing);
  writeFile(onnx + ".json",
            "{\n  \"audio\": {\"sample_rate\": 22050},\n  \"espeak\": {\"voice\": \"" +
                std::string(kBenchLanguage) +
                "\"},\n"
                "  \"vellaro_bench\": {\"load_seconds\": 3.0, \"real_time_factor\": " +
                f + (shape.empty() ? "" : ", " + shape) + "}\n}\n");
  return onnx;
}

std::vector<heard::PieceSpan> pieces(const Sample& s) {
  std::vector<heard::PieceSpan> out;
  for (const std::string& line : lines(s.engineErr)) {
    std::tm tm{};
    int msec = 0;
    double factor = 0, infer = 0, audio = 0;
    if (std::sscanf(line.c_str(),
                    "[%d-%d-%d %d:%d:%d.%d] [piper] [info] Real-time factor: %lf (infer=%lf sec, "
                    "audio=%lf sec)",
                    &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                    &msec, &factor, &infer, &audio) != 10) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const double at =
        static_cast<double>(::timegm(&tm)) + msec / 1000.0 - static_cast<double>(s.sent) / 1e9;
    out.push_back({at - infer, at, audio});
  }
  return out;
}

std::vector<heard::PlayerEvent> events(const Sample& s) {
  std::vector<heard::PlayerEvent> out;
  for (const std::string& line : lines(s.events)) {
    char kind[8] = {};
    long long ns = 0, bytes = 0;
    if (std::sscanf(line.c_str(), "%7s %lld %lld", kind, &ns, &bytes) < 2) continue;
    const char k = kind[0] == 'r' && kind[1] == 'u' ? 's' : kind[0];
    out.push_back({k, static_cast<double>(ns - s.sent) / 1e9, bytes});
  }
  return out;
}

// The earliest start, in seconds from the request, from which the streamed
// request would not have run dry, given when each piece was really ready:
// the largest of ready(k) less the audio played before piece k. A piece cut
// at a clause mark plays without the engine's sentence silence, as the
// daemon plays it; the text is cut as the daemon cuts it for the bench's
// voice. Negative when the engine's lines do not match the cut.
double hindsightStart(const std::string& text, const std::vector<heard::PieceSpan>& spans) {
  const std::vector<std::string> cut =
      vellaro::PacePieces(vellaro::SplitSentences(text, kBenchLanguage));
  if (cut.size() != spans.size() || cut.empty()) return -1;
  double start = 0, before = 0;
  for (size_t k = 0; k < spans.size(); ++k) {
    start = std::max(start, spans[k].to - before);
    const bool clause = k + 1 < cut.size() && vellaro::EndsClause(cut[k]);
    before += spans[k].audio - (clause ? vellaro::kPiperSentenceSilence : 0);
  }
  return start;
}

// The cuts of a streamed request's audio: where each piece but the last
// ends, in seconds of tmp_wav, and whether it ends at a clause mark (played
// without the engine's sentence silence). Empty when the engine's lines do
// not match the cut.
std::vector<std::pair<double, bool>> cutsOf(const std::string& text,
                                            const std::vector<heard::PieceSpan>& spans) {
  const std::vector<std::string> cut =
      vellaro::PacePieces(vellaro::SplitSentences(text, kBenchLanguage));
  std::vector<std::pair<double, bool>> out;
  if (cut.size() != spans.size()) return out;
  double at = 0;
  for (size_t k = 0; k + 1 < spans.size(); ++k) {
    const bool clause = vellaro::EndsClause(cut[k]);
    at += spans[k].audio - (clause ? vellaro::kPiperSentenceSilence : 0);
    out.push_back({at, clause});
  }
  return out;
}

void listenAll(const Options& o) {
  char tmpl[] = "/tmp/vellaro-bench-voices.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die(std::string("mkdtemp: ") + std::strerror(errno));
  const std::string voices = tmpl;
  std::vector<const heard::CorpusText*> texts;
  for (const heard::CorpusText& t : heard::kCorpus) {
    if (o.corpus.empty() || std::find(o.corpus.begin(), o.corpus.end(), t.key) != o.corpus.end()) {
      texts.push_back(&t);
    }
  }
  // [factor][resident][text]
  std::map<std::string, std::map<bool, std::map<std::string, Sample>>> got;
  for (const std::string& f : o.factors) {
    const std::string voice = voiceCopy(voices, o.source, f, o.shape);
    for (const bool resident : {false, true}) {
      const char* mode = resident ? "resident" : "per-request";
      if (std::find(o.modes.begin(), o.modes.end(), mode) == o.modes.end()) continue;
      std::printf("== factor %s, %s mode: %zu texts\n", f.c_str(),
                  resident ? "resident (streamed)" : "per-request (whole text)", texts.size());
      std::fflush(stdout);
      Run run(o, resident, {"device profile, factor " + f, voice, ""});
      run.capture();
      if (!run.start()) die("no resident engine in this daemon");
      for (const heard::CorpusText* t : texts) {
        if (o.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
        got[f][resident][t->key] = run.speak(t->body);
      }
      run.stopDaemon();
    }
  }
  fs::remove_all(voices);

  // The pauses: the audio is the same at every factor; the first one's is used.
  auto& audio = got[o.factors.front()];
  const bool both = !audio[false].empty() && !audio[true].empty();
  if (both) {
    std::printf(
        "\n### Pauses (audio of factor %s; gaps: >= %.0f ms under %.0f dBFS, between the "
        "first and the last sound)\n\n",
        o.factors.front().c_str(), heard::kGapSeconds * 1000, heard::kQuietDbfs);
    std::printf(
        "| Text | whole: s, gaps | streamed: s, gaps | extra pauses | whole gaps not in "
        "streamed (whole ms → streamed ms there) | silence added ms: gaps; all quiet | duration "
        "ratio | level step dB at clause cuts, largest (cuts) |\n"
        "|---|---|---|---|---|---|---|---|\n");
    int extraTotal = 0;
    double worstRatio = 1;
    double worstStep = 0;
    for (const heard::CorpusText* t : texts) {
      const heard::Heard w = heard::hear(audio.at(false).at(t->key).wav);
      const heard::Heard st = heard::hear(audio.at(true).at(t->key).wav);
      if (!w.ok || !st.ok) {
        std::printf("| %s | no readable tmp_wav |  |  |  |  |  |\n", t->key);
        continue;
      }
      const heard::Comparison c = heard::compare(w, st);
      std::string extras = std::to_string(c.extra.size());
      for (const heard::Gap& g : c.extra) {
        extras +=
            " (" + heard::fmt("%.0f ms", g.length * 1000) + " at " + heard::fmt("%.2f s)", g.start);
      }
      std::string missing = std::to_string(c.missing);
      for (const auto& [was, now] : c.missingAs) {
        missing += " (" + heard::fmt("%.0f", was * 1000) + " → " + heard::fmt("%.0f)", now * 1000);
      }
      extraTotal += static_cast<int>(c.extra.size());
      if (std::fabs(c.ratio - 1) > std::fabs(worstRatio - 1)) worstRatio = c.ratio;
      double step = 0;
      int clauseCuts = 0;
      for (const auto& [at, clause] : cutsOf(t->body, pieces(audio.at(true).at(t->key)))) {
        if (!clause) continue;
        ++clauseCuts;
        const double one = heard::levelStep(w, st, at);
        if (std::fabs(one) > std::fabs(step)) step = one;
      }
      if (std::fabs(step) > std::fabs(worstStep)) worstStep = step;
      std::printf("| %s | %.2f, %zu | %.2f, %zu | %s | %s | %+.0f; %+.0f | %.3f | %+.1f (%d) |\n",
                  t->key, w.span(), w.gaps.size(), st.span(), st.gaps.size(), extras.c_str(),
                  missing.c_str(), c.silenceAdded * 1000, c.quietAdded * 1000, c.ratio, step,
                  clauseCuts);
    }
    std::printf(
        "\nExtra pauses over the corpus: %d; duration ratio farthest from 1: %.3f; level step "
        "at a clause cut farthest from 0: %+.1f dB\n",
        extraTotal, worstRatio, worstStep);
  }

  for (const std::string& f : o.factors) {
    std::printf("\n### Device profile, factor %s (ms from the request)\n\n", f.c_str());
    std::printf(
        "| Text | whole: first sound | streamed: first piece ready | streamed: planned "
        "start | streamed: first sound | first sound − planned | whole / streamed | "
        "underruns whole, streamed | stall ms whole, streamed | hindsight start | first sound "
        "− hindsight |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<double> whole, streamed, late, firstPieces, pastHindsight;
    int underruns[2] = {0, 0};
    double stalls[2] = {0, 0};
    for (const heard::CorpusText* t : texts) {
      const Sample& w = got[f][false][t->key];
      const Sample& st = got[f][true][t->key];
      const std::vector<heard::PieceSpan> ps = pieces(st);
      const double hindsight = hindsightStart(t->body, ps) * 1000;
      if (hindsight >= 0 && st.firstSound > 0) pastHindsight.push_back(st.firstSound - hindsight);
      const double firstPiece = ps.empty() ? 0 : ps.front().to * 1000;
      whole.push_back(w.firstSound);
      firstPieces.push_back(firstPiece);
      streamed.push_back(st.firstSound);
      if (st.planned > 0) late.push_back(st.firstSound - st.planned);
      underruns[0] += w.underruns;
      underruns[1] += st.underruns;
      stalls[0] += w.stall;
      stalls[1] += st.stall;
      std::printf(
          "| %s | %.0f | %.0f | %.0f | %.0f | %+.0f | %.1f× | %d, %d | %.0f, %.0f | %s | %s |\n",
          t->key, w.firstSound, firstPiece, st.planned, st.firstSound, st.firstSound - st.planned,
          st.firstSound > 0 ? w.firstSound / st.firstSound : 0, w.underruns, st.underruns, w.stall,
          st.stall, hindsight >= 0 ? heard::fmt("%.0f", hindsight).c_str() : "n/a",
          hindsight >= 0 ? heard::fmt("%+.0f", st.firstSound - hindsight).c_str() : "n/a");
    }
    std::printf(
        "\nFactor %s: median first sound whole %.0f ms, streamed %.0f ms (%.1f× sooner; the "
        "first piece's readiness, before which no plan can start, %.0f ms: %.1f× sooner); "
        "first sound after the planned start by at most %.0f ms (%zu of %zu texts planned); "
        "underruns whole %d, streamed %d; stall whole %.0f ms, streamed %.0f ms; first sound "
        "after the hindsight start: median %.0f ms, at most %.0f ms (%zu texts)\n",
        f.c_str(), median(whole), median(streamed),
        median(streamed) > 0 ? median(whole) / median(streamed) : 0, median(firstPieces),
        median(firstPieces) > 0 ? median(whole) / median(firstPieces) : 0, maximum(late),
        late.size(), texts.size(), underruns[0], underruns[1], stalls[0], stalls[1],
        median(pastHindsight), maximum(pastHindsight), pastHindsight.size());
  }

  if (!o.svg.empty()) {
    const std::string& f =
        std::find(o.factors.begin(), o.factors.end(), o.svgFactor) != o.factors.end()
            ? o.svgFactor
            : o.factors.front();
    auto it = got[f][true].find(o.svgText);
    if (it == got[f][true].end()) it = got[f][true].begin();
    const heard::CorpusText* t =
        *std::find_if(texts.begin(), texts.end(),
                      [&](const heard::CorpusText* c) { return c->key == it->first; });
    std::string body = t->body;
    if (body.size() > 70) body = body.substr(0, 67) + "...";
    const std::string title =
        "Streamed request, device profile at factor " + f + ": \"" + body + "\"";
    writeFile(o.svg, heard::timelineSvg(title, pieces(it->second), events(it->second),
                                        kAudioBytesPerSecond, 0.5,
                                        got[f][false][t->key].firstSound / 1000));
    std::printf("\nTimeline of \"%s\" at factor %s written to %s\n", t->key, f.c_str(),
                o.svg.c_str());
  }
}

// --kit: what an attention chime does to when speech is heard. Each corpus
// text on the device profile (the first factor), in each mode, without a
// chime and then with a chime of o.kitChime seconds (two tones made here,
// 22050 Hz mono, the voices' own format): the chime's first sound, when its
// last sample plays, when the speech's first sample plays, the engine's
// readiness and the underruns.

// A two-tone chime of `seconds` (660 Hz, then 880 Hz, each faded in and out)
// as a 22050 Hz mono 16-bit WAV.
std::string chimeWav(double seconds) {
  const uint32_t rate = 22050;
  const uint32_t n = static_cast<uint32_t>(seconds * rate);
  std::string pcm;
  for (uint32_t i = 0; i < n; ++i) {
    const bool second = i >= n / 2;
    const double t = static_cast<double>(second ? i - n / 2 : i) / rate;
    const double half = static_cast<double>(n / 2) / rate;
    const double fade = std::min({1.0, t / 0.01, (half - t) / 0.05});
    const double v = 0.3 * std::max(0.0, fade) * std::sin(2 * M_PI * (second ? 880.0 : 660.0) * t);
    // Never an exact zero, so that the chime's end can be told from silence.
    int16_t sample = static_cast<int16_t>(std::lround(v * 32767));
    if (sample == 0) sample = 1;
    pcm += static_cast<char>(sample & 0xff);
    pcm += static_cast<char>((sample >> 8) & 0xff);
  }
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int b = 0; b < bytes; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
    return out;
  };
  return "RIFF" + le(36 + static_cast<uint32_t>(pcm.size()), 4) + "WAVEfmt " + le(16, 4) +
         le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" +
         le(static_cast<uint32_t>(pcm.size()), 4) + pcm;
}

// The size of a WAV file's sample data (its "data" chunk), or -1.
long long wavDataBytes(const std::string& wav) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0) return -1;
  for (size_t at = 12; at + 8 <= wav.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(wav.data() + at + 4);
    const uint32_t size = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    if (wav.compare(at, 4, "data") == 0) {
      return std::min<long long>(size, static_cast<long long>(wav.size() - at - 8));
    }
    at += 8 + size + (size & 1);
  }
  return -1;
}

// When the byte at `offset` of the player's input played, in seconds from
// the request, from the player's events: the card plays its input in order,
// at `byteRate`, from each "run" until the next "dry" or "end". -1 when it
// never did.
double playedAtOffset(const std::vector<heard::PlayerEvent>& events, long long offset,
                      double byteRate) {
  double playedBefore = 0, runAt = -1;
  for (const heard::PlayerEvent& e : events) {
    if (e.kind == 's') {
      runAt = e.at;
    } else if ((e.kind == 'd' || e.kind == 'e') && runAt >= 0) {
      const double span = (e.at - runAt) * byteRate;
      if (static_cast<double>(offset) < playedBefore + span) {
        return runAt + (static_cast<double>(offset) - playedBefore) / byteRate;
      }
      playedBefore += span;
      runAt = -1;
    }
  }
  return -1;
}

void kitBench(const Options& o) {
  char tmpl[] = "/tmp/vellaro-bench-kit.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die(std::string("mkdtemp: ") + std::strerror(errno));
  const std::string dir = tmpl;
  const std::string f = o.factors.front();
  const std::string voice = voiceCopy(dir, o.source, f, o.shape);
  const std::string chime = dir + "/chime.wav";
  writeFile(chime, chimeWav(o.kitChime));
  const long long chimeBytes = wavDataBytes(readFile(chime));
  std::vector<const heard::CorpusText*> texts;
  for (const heard::CorpusText& t : heard::kCorpus) {
    if (o.corpus.empty() || std::find(o.corpus.begin(), o.corpus.end(), t.key) != o.corpus.end()) {
      texts.push_back(&t);
    }
  }
  for (const bool resident : {false, true}) {
    const char* mode = resident ? "resident" : "per-request";
    if (std::find(o.modes.begin(), o.modes.end(), mode) == o.modes.end()) continue;
    std::map<bool, std::map<std::string, Sample>> got;  // [with chime][text]
    for (const bool withChime : {false, true}) {
      std::printf("== %s mode, device profile factor %s, %s: %zu texts\n", mode, f.c_str(),
                  withChime ? heard::fmt("a %.2f s chime", o.kitChime).c_str() : "no chime",
                  texts.size());
      std::fflush(stdout);
      Options withOpts = o;
      withOpts.chime = withChime ? chime : "";
      Run run(withOpts, resident, {"device profile, factor " + f, voice, ""});
      run.capture();
      if (!run.start()) die("no resident engine in this daemon");
      for (const heard::CorpusText* t : texts) {
        if (o.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
        got[withChime][t->key] = run.speak(t->body);
      }
      run.stopDaemon();
    }
    std::printf(
        "\n### %s mode, a %.2f s chime (ms from the request)\n\n"
        "| Text | no chime: speech | engine ready | chime: first sound | chime ends | speech | "
        "speech − chime end | speech − no chime | underruns no chime, chime |\n"
        "|---|---|---|---|---|---|---|---|---|\n",
        mode, o.kitChime);
    std::vector<double> firsts, gaps, later, lateBeyondChime;
    int underruns[2] = {0, 0};
    for (const heard::CorpusText* t : texts) {
      const Sample& plain = got[false][t->key];
      const Sample& kit = got[true][t->key];
      const std::vector<heard::PlayerEvent> ev = events(kit);
      const long long speechBytes = wavDataBytes(kit.wav);
      // The moment the chime's last sample has played.
      const double chimeEnd =
          (playedAtOffset(ev, chimeBytes - 2, kAudioBytesPerSecond) + 2 / kAudioBytesPerSecond) *
          1000;
      // The speech begins where the player's input less the speech ends;
      // never inside the chime.
      const double speech = speechBytes < 0
                                ? -1
                                : playedAtOffset(ev, std::max(kit.bytes - speechBytes, chimeBytes),
                                                 kAudioBytesPerSecond) *
                                      1000;
      const std::vector<heard::PieceSpan> ps = pieces(kit);
      // The engine's speech ready: the whole text's, or the first piece's.
      const double ready = ps.empty() ? 0 : (resident ? ps.front().to : ps.back().to) * 1000;
      firsts.push_back(kit.firstSound);
      gaps.push_back(speech - chimeEnd);
      later.push_back(speech - plain.firstSound);
      // How much later than without a chime, beyond what a chime longer
      // than the synthesis must cost.
      lateBeyondChime.push_back(speech - std::max(plain.firstSound, chimeEnd));
      underruns[0] += plain.underruns;
      underruns[1] += kit.underruns;
      // The per-request engine writes no line per piece: its readiness is not known.
      std::printf("| %s | %.0f | %s | %.0f | %.0f | %.0f | %+.0f | %+.0f | %d, %d |\n", t->key,
                  plain.firstSound, ready > 0 ? heard::fmt("%.0f", ready).c_str() : "n/a",
                  kit.firstSound, chimeEnd, speech, speech - chimeEnd, speech - plain.firstSound,
                  plain.underruns, kit.underruns);
    }
    std::printf(
        "\n%s, chime %.2f s: chime's first sound median %.0f ms, at most %.0f ms; speech after "
        "the chime's end median %.0f ms, at most %.0f ms; speech later than without a chime "
        "median %+.0f ms; later than both the speech without a chime and the chime's end: "
        "median %+.0f ms, at most %+.0f ms; underruns without a chime %d, with %d\n\n",
        mode, o.kitChime, median(firsts), maximum(firsts), median(gaps), maximum(gaps),
        median(later), median(lateBeyondChime), maximum(lateBeyondChime), underruns[0],
        underruns[1]);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
}

// --stop: what a STOP costs the request after it. A long request (four
// sentences of about 190 characters) on the device profile is stopped at a
// seeded random moment, and an urgent two-sentence text follows 0.5 s later:
// with the same voice, so that the loaded engine serves it, and then, from
// the same moment of the same request, with a second copy of the voice, which
// needs a fresh engine. The ideal is what the engine still had to make of the
// line in work when the urgent text came, plus the urgent text's own first
// sound on an idle engine; the line in work and its end come from the
// engine's log, or, for a line the daemon killed, from the same line's
// synthesis in a full run of the long text.
constexpr const char* kLongText =
    "Ladies and gentlemen, the service to the airport has been delayed by approximately "
    "twenty minutes because of a signal failure near the central station, and we apologise "
    "for the inconvenience. Passengers for the harbour ferry should change at the next stop, "
    "where a connecting bus will be waiting outside the main entrance of the station building. "
    "Please remember to take all of your personal belongings with you when you leave the "
    "train, and report any unattended bags or parcels to a member of staff at once. Tickets "
    "and passes will be checked at the barriers, so please have them ready in your hand as "
    "you approach the exit to avoid any delays for the people behind you.";
constexpr const char* kUrgentText = "Fire alarm. Please leave the building now.";

struct EngineLine {
  int64_t from = 0, to = 0;  // CLOCK_REALTIME ns
};

// The lines the engine finished, from its log added since `since`.
std::vector<EngineLine> engineLines(const std::string& err, int64_t since) {
  Sample s;
  s.engineErr = err;
  s.sent = since;
  std::vector<EngineLine> out;
  for (const heard::PieceSpan& p : pieces(s)) {
    out.push_back(
        {since + static_cast<int64_t>(p.from * 1e9), since + static_cast<int64_t>(p.to * 1e9)});
  }
  return out;
}

void stopBench(const Options& o) {
  char tmpl[] = "/tmp/vellaro-bench-stop.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die(std::string("mkdtemp: ") + std::strerror(errno));
  const std::string voices = tmpl;
  const std::string voice = voiceCopy(voices, o.source, "0.8", o.shape);
  const std::string other = voices + "/en_US-lessac-other.onnx";
  fs::copy_file(voice, other);
  fs::copy_file(voice + ".json", other + ".json");
  std::printf(
      "== STOP benchmark: device profile (voice load 3.0 s, factor 0.8), resident mode, %d "
      "trials, seed %u\n",
      o.trials, o.seed);
  std::fflush(stdout);
  Run run(o, true, {"device profile", voice, other});
  run.capture();
  if (!run.start()) die("no resident engine in this daemon");
  const auto speakWhole = [&](const std::string& request) {
    const int64_t sent = run.begin(request);
    run.expect("DONE");
    run.waitIdle();
    return sent;
  };
  // Each line's synthesis in a whole run of the long text, and the urgent
  // text's first sound on an idle, loaded engine.
  speakWhole("VOICE:1 TEXT:Ready. Steady.");
  const size_t errBefore = run.engineErr().size();
  const int64_t longSent = speakWhole("VOICE:1 TEXT:" + std::string(kLongText));
  std::vector<double> synthesis;
  for (const EngineLine& l : engineLines(run.engineErr().substr(errBefore), longSent)) {
    synthesis.push_back(static_cast<double>(l.to - l.from) / 1e9);
  }
  std::vector<double> idle;
  for (int i = 0; i < 3; ++i) {
    const int64_t sent = speakWhole("VOICE:1 TEXT:" + std::string(kUrgentText));
    idle.push_back(static_cast<double>(run.firstSoundAfter(sent) - sent) / 1e9);
  }
  const double idleFirst = median(idle);
  std::printf("  the long text: %zu lines, synthesis s:", synthesis.size());
  for (double d : synthesis) std::printf(" %.2f", d);
  std::printf("; the urgent text's first sound on an idle engine: %.0f ms (median of 3)\n\n",
              idleFirst * 1000);
  std::printf(
      "| Trial | STOP at s | line in work | its synthesis left at the urgent request s | ideal ms "
      "| same voice: first sound ms | − ideal ms | engine restarted | other voice (fresh "
      "engine): first sound ms |\n|---|---|---|---|---|---|---|---|---|\n");

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> when(1.0, 28.0);
  std::vector<double> overIdeal;
  int laterThanFresh = 0;
  for (int trial = 1; trial <= o.trials; ++trial) {
    const double delay = when(rng);
    // One stopped long request; returns when the urgent request went out
    // and when the STOP did, with the daemon idle again.
    const auto stopped = [&](int urgentVoice, int64_t* stopAt, size_t* errAt) {
      *errAt = run.engineErr().size();
      const int64_t sent = run.begin("VOICE:1 TEXT:" + std::string(kLongText));
      std::this_thread::sleep_until(std::chrono::system_clock::time_point(
          std::chrono::nanoseconds(sent + static_cast<int64_t>(delay * 1e9))));
      *stopAt = run.stop();
      std::this_thread::sleep_until(
          std::chrono::system_clock::time_point(std::chrono::nanoseconds(*stopAt + 500'000'000)));
      const int64_t urgent =
          run.begin("VOICE:" + std::to_string(urgentVoice) + " TEXT:" + kUrgentText);
      run.expect("DONE");
      run.waitIdle();
      return std::make_pair(sent, urgent);
    };
    int64_t stopAt = 0;
    size_t errAt = 0;
    const int restartsBefore =
        countOf(run.daemonLog(), "Restarting the resident engine: a stopped request");
    const auto [sent, urgent] = stopped(1, &stopAt, &errAt);
    const double same = static_cast<double>(run.firstSoundAfter(urgent) - urgent) / 1e9;
    const bool restarted =
        countOf(run.daemonLog(), "Restarting the resident engine: a stopped request") >
        restartsBefore;
    // The line in work at the STOP: one the engine finished after it, or
    // the one after those it finished before, which then ended when the same
    // line ends in the whole run (unless the engine was idle by then).
    std::vector<EngineLine> done;
    for (const EngineLine& l : engineLines(run.engineErr().substr(errAt), sent)) {
      if (l.from < stopAt) done.push_back(l);
    }
    size_t inWork = done.size();
    int64_t ends = 0;
    if (!done.empty() && done.back().to > stopAt) {
      inWork = done.size() - 1;
      ends = done.back().to;
    } else if (inWork < synthesis.size()) {
      const int64_t from = done.empty() ? sent : done.back().to;
      ends = from + static_cast<int64_t>(synthesis[inWork] * 1e9);
      if (ends <= stopAt) ends = 0;  // idle at the STOP
    }
    const double left = std::max(0.0, static_cast<double>(ends - urgent) / 1e9);
    const double ideal = left + idleFirst;

    int64_t stopAt2 = 0;
    size_t errAt2 = 0;
    const auto fresh = stopped(2, &stopAt2, &errAt2);
    const double freshFirst =
        static_cast<double>(run.firstSoundAfter(fresh.second) - fresh.second) / 1e9;
    speakWhole("VOICE:1 TEXT:Ready. Steady.");  // the first voice loaded again

    overIdeal.push_back(same - ideal);
    if (same > freshFirst) ++laterThanFresh;
    std::printf("| %d | %.2f | %zu of %zu | %.2f | %.0f | %.0f | %+.0f | %s | %.0f |\n", trial,
                static_cast<double>(stopAt - sent) / 1e9, inWork + 1, synthesis.size(), left,
                ideal * 1000, same * 1000, (same - ideal) * 1000, restarted ? "yes" : "no",
                freshFirst * 1000);
    std::fflush(stdout);
  }
  std::printf(
      "\nSame voice after a STOP: first sound over the ideal by %.0f ms median, %.0f ms at "
      "most; later than the fresh engine in %d of %d trials\n",
      median(overIdeal) * 1000, maximum(overIdeal) * 1000, laterThanFresh, o.trials);
  run.stopDaemon();
  fs::remove_all(voices);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const fs::path self = fs::canonical("/proc/self/exe");
  o.player = (self.parent_path() / "vellaro-bench-aplay").string();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("option " + std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--daemon") {
      o.daemon = value();
    } else if (a == "--player") {
      o.player = value();
    } else if (a == "--source") {
      o.source = value();
    } else if (a == "--requests") {
      o.requests = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--count-run") {
      o.countRun = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--modes") {
      o.modes = splitList(value());
    } else if (a == "--profiles") {
      o.profiles = splitList(value());
    } else if (a == "--texts") {
      o.texts = splitList(value());
    } else if (a == "--instant-player") {
      o.instantPlayer = true;
    } else if (a == "--pause") {
      o.pauseMs = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--stop") {
      o.stop = true;
    } else if (a == "--trials") {
      o.trials = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--listen") {
      o.listen = true;
    } else if (a == "--factors") {
      o.factors = splitList(value());
    } else if (a == "--corpus") {
      o.corpus = splitList(value());
    } else if (a == "--shape") {
      o.shape = value();
      if (o.shape.find_first_of("{}\n") != std::string::npos) die("--shape takes bare members");
    } else if (a == "--kit") {
      o.kit = true;
    } else if (a == "--kit-chime") {
      o.kitChime = std::atof(value().c_str());
      if (!(o.kitChime > 0 && o.kitChime <= 30)) die("--kit-chime takes 0 to 30 seconds");
    } else if (a == "--chime") {
      o.chime = value();
      if (o.chime.find_first_of("\"\\") != std::string::npos) die("--chime takes a plain path");
    } else if (a == "--svg") {
      o.svg = value();
    } else if (a == "--svg-text") {
      o.svgText = value();
    } else if (a == "--svg-factor") {
      o.svgFactor = value();
    } else {
      std::fprintf(
          stderr,
          "usage: vellaro-bench-resident [--daemon PATH] [--player PATH] [--source DIR]\n"
          "         [--requests N] [--modes per-request,resident] "
          "[--profiles plain,device] [--count-run N]\n"
          "         [--texts phrase,sentence,paragraph] [--instant-player] [--pause MS]\n"
          "         [--chime FILE.wav]\n"
          "       vellaro-bench-resident --listen [--factors 0.8,0.95,2.0] [--corpus KEY,...]\n"
          "         [--svg FILE] [--svg-text KEY] [--svg-factor F] [--pause MS]\n"
          "         [--shape '\"unevenness\": 0.3, \"seed\": 7'] ...\n"
          "       vellaro-bench-resident --kit [--kit-chime SECONDS] [--factors F] "
          "[--corpus KEY,...] [--modes ...]\n"
          "       vellaro-bench-resident --stop [--trials N] [--seed S]\n");
      return 2;
    }
  }
  if (::access(o.daemon.c_str(), X_OK) != 0) die("no daemon at " + o.daemon);
  if (::access(o.player.c_str(), X_OK) != 0) die("no stand-in player at " + o.player);
  if (o.stop) {
    stopBench(o);
    return 0;
  }
  if (o.listen || o.kit) {
    for (const std::string& f : o.factors) {
      if (f.empty() || f.find_first_not_of("0123456789.") != std::string::npos) {
        die("not a real-time factor: " + f);
      }
    }
    if (o.factors.empty()) die("no factors");
    if (o.kit) {
      kitBench(o);
      return 0;
    }
    listenAll(o);
    return 0;
  }
  const std::map<std::string, Profile> profiles = {
      {"plain",
       {"plain demo engine (espeak-ng)", "demo/piper/voices/en_US-lessac-medium.onnx", ""}},
      {"device",
       {"device profile (voice load 3.0 s, real-time factor 0.8)",
        "bench/voices/en_US-lessac-device.onnx", ""}},
  };
  std::printf(
      "Times: CLOCK_REALTIME, from just before the request datagram is sent. \"first "
      "audio byte\": the player's first read of audio; \"player start\": its process "
      "start; \"DONE\": the status received. %s\n\n",
      o.instantPlayer ? "The player takes the audio as fast as it comes (--instant-player)."
                      : "The player plays at real-time pace with a 500 ms buffer.");
  for (const std::string& t : o.texts) {
    if (std::none_of(std::begin(kTexts), std::end(kTexts),
                     [&](const Text& k) { return t == k.key; })) {
      die("unknown text " + t + " (phrase, sentence, paragraph)");
    }
  }
  for (const std::string& m : o.modes) {
    if (m != "per-request" && m != "resident") die("unknown mode " + m);
    for (const std::string& name : o.profiles) {
      const auto p = profiles.find(name);
      if (p == profiles.end()) die("unknown profile " + name);
      measure(o, m == "resident", p->second);
    }
  }
  return 0;
}
