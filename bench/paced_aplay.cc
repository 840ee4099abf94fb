// SPDX-License-Identifier: MIT
// vellaro-bench-aplay: a stand-in for ALSA's aplay that plays at the pace of
// a sound card without one; the benchmarks use it, and so does the demo on a
// machine without a sound card. It takes the arguments the daemon gives aplay:
//   aplay -q [-D DEV] FILE.wav
//   aplay -q [-D DEV] -t raw -f FORMAT -r RATE -c CHANNELS -
// with aplay's start delay and buffer time (-R/--start-delay US,
// -B/--buffer-time US), the long forms (--device=DEV ...) and values joined
// to short options (-Dnull). It consumes the audio as a card with a 500 ms
// buffer would: playback starts once the buffer holds the start threshold
// (aplay's: the whole buffer unless -R says otherwise) or the input has
// ended, and the buffer then empties at the audio's byte rate. When it runs
// dry while more input is still to come, it prints "underrun!!! (at least N
// ms long)" on standard error, as aplay does, and waits for the threshold
// again. At the end of the input it drains the buffer and exits 0. The
// device name is ignored.
//
// With $VELLARO_PLAYER_INSTANT set it takes the audio as fast as it comes,
// as ALSA's null device does, so that a benchmark sees the engine's and the
// daemon's own time without the length of the audio.
//
// When $VELLARO_PLAYER_LOG names a file, it appends one line to it as it ends:
//   START_NS FIRST_BYTE_NS END_NS UNDERRUNS BYTES PLAY_NS STALL_NS
// with CLOCK_REALTIME nanoseconds (FIRST_BYTE_NS is 0 when no audio came):
// PLAY_NS is when the simulated card first started playing (0 if never), the
// moment a listener first hears something; STALL_NS the time it spent dry
// between an underrun and the next audio, summed.
// When $VELLARO_PLAYER_EVENTS names a file, it appends what happened, one
// event a line, as it ends (kept in memory until then, so that writing them
// costs the pacing nothing): "read NS BYTES" for each read of audio, "run NS"
// when the card starts, "dry NS" when it runs out mid-stream, "end NS" when
// the last sample has played; CLOCK_REALTIME nanoseconds. At most
// kMaxEvents are kept.
// SIGTERM and SIGINT end it at once (exit 0, as aplay), still writing the
// line; SIGKILL ends it without one.
// With $VELLARO_PLAYER_TRACE set it also writes "trace: running" and
// "trace: dry" on standard error as the simulated card starts and runs out,
// so that a test can wait for those moments.
//
// Single-threaded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t gStopped = 0;

void onStop(int) {
  gStopped = 1;
}

int64_t nowNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "aplay (stand-in): %s\n", what.c_str());
  std::exit(1);
}

int bytesPerSample(std::string_view format) {
  if (format == "U8" || format == "S8") return 1;
  if (format == "S16_LE" || format == "S16_BE" || format == "U16_LE") return 2;
  if (format == "S24_3LE") return 3;
  if (format == "S24_LE" || format == "S32_LE" || format == "FLOAT_LE") return 4;
  return 0;
}

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool readFully(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) {
      if (gStopped) return false;
      continue;
    }
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads a WAV header from `fd` up to the start of its sample data and
// returns the byte rate (0 when it is not a WAV this stand-in can pace).
int64_t wavByteRate(int fd) {
  unsigned char riff[12];
  if (!readFully(fd, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return 0;
  }
  int64_t rate = 0;
  for (;;) {
    unsigned char chunk[8];
    if (!readFully(fd, chunk, sizeof chunk)) return 0;
    const uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) return rate;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      unsigned char fmt[16];
      if (!readFully(fd, fmt, sizeof fmt)) return 0;
      rate = le32(fmt + 8);
      if (::lseek(fd, static_cast<off_t>(size - 16 + (size & 1)), SEEK_CUR) < 0) return 0;
    } else if (::lseek(fd, static_cast<off_t>(size + (size & 1)), SEEK_CUR) < 0) {
      return 0;
    }
  }
}

constexpr size_t kMaxEvents = 100000;

// The simulated card: a buffer that a running device empties at byteRate.
struct Card {
  int64_t byteRate = 0;
  int64_t capacity = 0;   // bytes in the buffer time (500 ms by default)
  int64_t threshold = 0;  // bytes that start a stopped card
  int64_t buffered = 0;   // bytes in the buffer at `at`
  int64_t at = 0;         // CLOCK_MONOTONIC ns of the last update
  bool running = false;
  int64_t dryAt = -1;  // when a running buffer emptied mid-stream
  int underruns = 0;
  int64_t playedAt = -1;  // CLOCK_MONOTONIC ns of the first start
  int64_t stallNs = 0;    // summed time dry between an underrun and the next audio

  bool trace = false;
  // CLOCK_REALTIME less CLOCK_MONOTONIC, for the events.
  int64_t realOffset = 0;
  std::vector<std::string>* events = nullptr;

  void note(const char* what, int64_t monoNs, int64_t bytes = -1) {
    if (events == nullptr || events->size() >= kMaxEvents) return;
    char line[80];
    if (bytes >= 0) {
      std::snprintf(line, sizeof line, "%s %lld %lld\n", what,
                    static_cast<long long>(monoNs + realOffset), static_cast<long long>(bytes));
    } else {
      std::snprintf(line, sizeof line, "%s %lld\n", what,
                    static_cast<long long>(monoNs + realOffset));
    }
    events->push_back(line);
  }

  void start(int64_t now) {
    running = true;
    if (playedAt < 0) playedAt = now;
    note("run", now);
    if (trace) std::fputs("trace: running\n", stderr);
  }
  // Brings the buffer to `now`.
  void advance(int64_t now) {
    if (running) {
      const int64_t played = (now - at) * byteRate / 1000000000;
      if (played >= buffered) {
        dryAt = at + buffered * 1000000000 / byteRate;
        buffered = 0;
        running = false;
        note("dry", dryAt);
        if (trace) std::fputs("trace: dry\n", stderr);
      } else {
        buffered -= played;
      }
    }
    at = now;
  }
  // Nanoseconds until the buffer holds no more than `level` bytes.
  int64_t nsUntil(int64_t level) const {
    if (!running || buffered <= level) return 0;
    return (buffered - level) * 1000000000 / byteRate + 1;
  }
};

// The signal mask while waiting: the stop signals are blocked at all other
// times, so one that comes just before a wait still ends that wait.
sigset_t gWaitMask;

// Waits up to `ns` (forever when negative) for `fd` (none when negative) to
// become readable or a stop signal; true when `fd` is readable.
bool waitFor(int fd, int64_t ns) {
  pollfd p{fd, POLLIN, 0};
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const int ready = ::ppoll(&p, fd >= 0 ? 1 : 0, ns >= 0 ? &ts : nullptr, &gWaitMask);
  if (ready < 0 && errno != EINTR) fail(std::string("ppoll: ") + std::strerror(errno));
  return ready > 0;
}

void appendEvents(const std::vector<std::string>& events) {
  const char* path = std::getenv("VELLARO_PLAYER_EVENTS");
  if (path == nullptr || *path == '\0') return;
  std::string all;
  for (const std::string& e : events) all += e;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) {
    std::perror("aplay (stand-in): events");
  }
  ::close(fd);
}

void appendLog(int64_t start, int64_t first, int underruns, int64_t bytes, int64_t played,
               int64_t stallNs) {
  const char* path = std::getenv("VELLARO_PLAYER_LOG");
  if (path == nullptr || *path == '\0') return;
  char line[200];
  const int n = std::snprintf(line, sizeof line, "%lld %lld %lld %d %lld %lld %lld\n",
                              static_cast<long long>(start), static_cast<long long>(first),
                              static_cast<long long>(nowNs(CLOCK_REALTIME)), underruns,
                              static_cast<long long>(bytes), static_cast<long long>(played),
                              static_cast<long long>(stallNs));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line, static_cast<size_t>(n)) != n) std::perror("aplay (stand-in): log");
  ::close(fd);
}

// What aplay was asked to do.
struct Args {
  std::string type = "wav", format = "U8", input;
  int64_t rate = 8000, channels = 1;
  int64_t startDelayUs = 0;   // -R: 0 or less counts back from a full buffer
  int64_t bufferUs = 500000;  // -B
};

// aplay's options that take a value, as a short letter and a long name.
struct ValueOption {
  char letter;
  std::string_view name;
};
constexpr ValueOption kValueOptions[] = {
    {'D', "device"},   {'t', "file-type"},   {'f', "format"},      {'r', "rate"},
    {'c', "channels"}, {'R', "start-delay"}, {'B', "buffer-time"}, {'F', "period-time"},
};

Args parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-q" || a == "--quiet") continue;
    if (a.size() < 2 || a[0] != '-') {
      args.input = a;
      continue;
    }
    // "--name=value", "--name value", "-Xvalue" or "-X value".
    const ValueOption* option = nullptr;
    std::optional<std::string> joined;
    if (a[1] == '-') {
      const std::string_view body = a.substr(2);
      const std::string_view name = body.substr(0, body.find('='));
      for (const ValueOption& o : kValueOptions) {
        if (o.name == name) option = &o;
      }
      if (name.size() < body.size()) joined = std::string(body.substr(name.size() + 1));
    } else {
      for (const ValueOption& o : kValueOptions) {
        if (o.letter == a[1]) option = &o;
      }
      if (a.size() > 2) joined = std::string(a.substr(2));
    }
    if (option == nullptr) fail("unknown option " + std::string(a));
    if (!joined && i + 1 >= argc) fail("option " + std::string(a) + " needs a value");
    const std::string value = joined ? *joined : argv[++i];
    const int64_t number = std::atoll(value.c_str());
    switch (option->letter) {
      case 't':
        args.type = value;
        break;
      case 'f':
        args.format = value;
        break;
      case 'r':
        args.rate = number < 300 ? number * 1000 : number;  // as aplay: "-r 22" is in kHz
        break;
      case 'c':
        args.channels = number;
        break;
      case 'R':
        args.startDelayUs = number;
        break;
      case 'B':
        if (number > 0) args.bufferUs = number;
        break;
      default:  // the device and the period time change nothing here
        break;
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t start = nowNs(CLOCK_REALTIME);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, &gWaitMask);
  ::sigdelset(&gWaitMask, SIGTERM);
  ::sigdelset(&gWaitMask, SIGINT);

  const Args args = parseArgs(argc, argv);
  int fd = STDIN_FILENO;
  if (!args.input.empty() && args.input != "-") {
    fd = ::open(args.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(args.input + ": " + std::strerror(errno));
  }
  Card card;
  card.trace = std::getenv("VELLARO_PLAYER_TRACE") != nullptr;
  std::vector<std::string> events;
  if (const char* e = std::getenv("VELLARO_PLAYER_EVENTS"); e != nullptr && *e != '\0') {
    card.events = &events;
    card.realOffset = nowNs(CLOCK_REALTIME) - nowNs(CLOCK_MONOTONIC);
  }
  if (args.type == "raw") {
    card.byteRate = args.rate * args.channels * bytesPerSample(args.format);
  } else {
    card.byteRate = wavByteRate(fd);
  }
  if (card.byteRate <= 0) fail("cannot tell the byte rate of the input");
  card.capacity = std::max<int64_t>(card.byteRate * args.bufferUs / 1000000, 1);
  // aplay's start threshold: the start delay's worth of audio, or (a delay
  // of 0 or less) the whole buffer less that much.
  card.threshold = card.byteRate * args.startDelayUs / 1000000;
  if (args.startDelayUs <= 0) card.threshold += card.capacity;
  card.threshold = std::clamp<int64_t>(card.threshold, 1, card.capacity);

  if (std::getenv("VELLARO_PLAYER_INSTANT") != nullptr) {
    int64_t first = 0, bytes = 0;
    char buf[65536];
    for (ssize_t n; !gStopped && waitFor(fd, -1) && (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) fail(std::string("read: ") + std::strerror(errno));
      if (first == 0) first = nowNs(CLOCK_REALTIME);
      bytes += n;
    }
    appendLog(start, first, 0, bytes, first, 0);
    return 0;
  }

  int64_t first = 0, bytes = 0;
  bool ended = false;
  char buf[65536];
  card.at = nowNs(CLOCK_MONOTONIC);
  while (!gStopped) {
    card.advance(nowNs(CLOCK_MONOTONIC));
    if (ended) {
      // Whatever is left plays out, then the player exits.
      if (!card.running && card.buffered > 0) card.start(card.at);
      if (card.buffered == 0) {
        card.note("end", card.at);
        break;
      }
      waitFor(-1, card.nsUntil(0));
      continue;
    }
    const int64_t room = card.capacity - card.buffered;
    if (room <= 0) {
      waitFor(-1, card.nsUntil(card.capacity - card.capacity / 10));  // a period of 50 ms frees up
      continue;
    }
    // Wait for input, but no longer than the buffer lasts: running dry must
    // be noticed when it happens.
    if (!waitFor(fd, card.running ? card.nsUntil(0) : -1)) continue;
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(room, sizeof buf)));
    if (n < 0) fail(std::string("read: ") + std::strerror(errno));
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    card.advance(now);
    if (n == 0) {
      ended = true;
      continue;
    }
    if (first == 0) first = nowNs(CLOCK_REALTIME);
    if (card.dryAt >= 0) {
      std::fprintf(stderr, "underrun!!! (at least %.3f ms long)\n",
                   static_cast<double>(now - card.dryAt) / 1e6);
      ++card.underruns;
      card.stallNs += now - card.dryAt;
      card.dryAt = -1;
    }
    bytes += n;
    card.buffered += n;
    card.note("read", now, n);
    if (!card.running && card.buffered >= card.threshold) card.start(now);
  }
  appendEvents(events);
  const int64_t played =
      card.playedAt < 0 ? 0 : card.playedAt + nowNs(CLOCK_REALTIME) - nowNs(CLOCK_MONOTONIC);
  appendLog(start, first, card.underruns, bytes, played, card.stallNs);
  return 0;
}
