// vellaro-bench-aplay: a stand-in for ALSA's aplay that plays at the pace of
// a sound card without one. It takes the arguments the daemon gives aplay:
//   aplay -q [-D DEV] FILE.wav
//   aplay -q [-D DEV] -t raw -f FORMAT -r RATE -c CHANNELS -
// and consumes the audio as a card with a 500 ms buffer would: playback starts
// once the buffer is full or the input has ended, and the buffer then empties
// at the audio's byte rate. When it runs dry while more input is still to
// come, it prints "underrun!!! (at least N ms long)" on standard error, as
// aplay does, and waits for a full buffer again. At the end of the input it
// drains the buffer and exits 0.
//
// When $VELLARO_PLAYER_LOG names a file, it appends one line to it as it ends:
//   START_NS FIRST_BYTE_NS END_NS UNDERRUNS BYTES
// with CLOCK_REALTIME nanoseconds (FIRST_BYTE_NS is 0 when no audio came).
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

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

// The simulated card: a buffer that a running device empties at byteRate.
struct Card {
  int64_t byteRate = 0;
  int64_t capacity = 0;  // bytes in 500 ms
  int64_t buffered = 0;  // bytes in the buffer at `at`
  int64_t at = 0;        // CLOCK_MONOTONIC ns of the last update
  bool running = false;
  int64_t dryAt = -1;  // when a running buffer emptied mid-stream
  int underruns = 0;

  bool trace = false;

  void start() {
    running = true;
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

void appendLog(int64_t start, int64_t first, int underruns, int64_t bytes) {
  const char* path = std::getenv("VELLARO_PLAYER_LOG");
  if (path == nullptr || *path == '\0') return;
  char line[160];
  const int n =
      std::snprintf(line, sizeof line, "%lld %lld %lld %d %lld\n", static_cast<long long>(start),
                    static_cast<long long>(first), static_cast<long long>(nowNs(CLOCK_REALTIME)),
                    underruns, static_cast<long long>(bytes));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line, static_cast<size_t>(n)) != n) std::perror("aplay (stand-in): log");
  ::close(fd);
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

  std::string type = "wav", format = "U8", input;
  int64_t rate = 8000, channels = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("option " + std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "-q") continue;
    if (a == "-D") {
      value();
    } else if (a == "-t") {
      type = value();
    } else if (a == "-f") {
      format = value();
    } else if (a == "-r") {
      rate = std::atoll(value().c_str());
    } else if (a == "-c") {
      channels = std::atoll(value().c_str());
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fail("unknown option " + std::string(a));
    } else {
      input = a;
    }
  }

  int fd = STDIN_FILENO;
  if (!input.empty() && input != "-") {
    fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(input + ": " + std::strerror(errno));
  }
  Card card;
  card.trace = std::getenv("VELLARO_PLAYER_TRACE") != nullptr;
  if (type == "raw") {
    card.byteRate = rate * channels * bytesPerSample(format);
  } else {
    card.byteRate = wavByteRate(fd);
  }
  if (card.byteRate <= 0) fail("cannot tell the byte rate of the input");
  card.capacity = std::max<int64_t>(card.byteRate / 2, 1);

  int64_t first = 0, bytes = 0;
  bool ended = false;
  char buf[65536];
  card.at = nowNs(CLOCK_MONOTONIC);
  while (!gStopped) {
    card.advance(nowNs(CLOCK_MONOTONIC));
    if (ended) {
      // Whatever is left plays out, then the player exits.
      if (!card.running && card.buffered > 0) card.start();
      if (card.buffered == 0) break;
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
      card.dryAt = -1;
    }
    bytes += n;
    card.buffered += n;
    if (!card.running && card.buffered >= card.capacity) card.start();
  }
  appendLog(start, first, card.underruns, bytes);
  return 0;
}
