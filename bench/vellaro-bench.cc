// SPDX-License-Identifier: MIT
// vellaro-bench: loopback measurements of the daemon binary. It starts the
// daemon on a throw-away extension directory with stand-in engine and player
// scripts, and reports
//   - start-up: time from spawn to "TTS daemon ready", idle resident memory;
//   - PING -> READY round trips (p50, p99) and the highest PING rate at which
//     no reply is lost, for the daemon and for a bare UDP echo server that
//     answers the way the daemon does, with the ratios;
//   - the daemon's overhead around its children: request -> engine start and
//     engine end -> player start, against a plain spawn of the same script
//     measured in the same run (the posix_spawn floor);
//   - whether a client's job statuses all arrive while another host floods
//     PINGs at rising rates.
// Only 127.0.0.1 is used, and the daemon runs without a heartbeat.
//
// Usage: vellaro-bench --daemon PATH [--seconds S] [--samples N]
//                      [--only startup,ping,children,flood]
//        vellaro-bench echo LISTEN_PORT STATUS_PORT    (the echo baseline)
// Single-threaded except for one receiver thread during the rate runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"

extern char** environ;

namespace {

using namespace vellaro::bench;
using Clock = std::chrono::steady_clock;

double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(path.c_str(), mode);
}

// Socket drops the kernel counted for the UDP socket bound at `port`
// (/proc/net/udp, last column).
int64_t socketDrops(int port) {
  std::istringstream in(readFile("/proc/net/udp"));
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  int64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local;
    f >> sl >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    std::string last;
    for (std::string w; f >> w;) last = w;
    drops += std::atoll(last.c_str());
  }
  return drops;
}

struct Stats {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
  };
  s.p50 = at(0.50), s.p90 = at(0.90), s.p99 = at(0.99), s.max = v.back();
  return s;
}

// ---------------------------------------------------------------- echo server

// Answers every datagram with READY, sent from a socket of its own to the
// sender's address at the status port: the daemon's reply path without the
// parse, the queues, the threads and the log.
[[noreturn]] void runEcho(int listenPort, int statusPort) {
  const int in = udpSocket(listenPort);
  const int out = udpSocket(0);
  char buf[8192];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(in, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
    from.sin_port = htons(static_cast<uint16_t>(statusPort));
    ::sendto(out, "READY", 5, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

// ---------------------------------------------------------------- processes

struct Process {
  pid_t pid = -1;
};

// Starts argv[0] with `env` added to this process's environment, its
// standard error on `errFd` and its other standard streams on /dev/null.
Process spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int errFd) {
  std::vector<std::string> entries = environmentWith(env);
  std::vector<char*> envp, args;
  std::transform(entries.begin(), entries.end(), std::back_inserter(envp),
                 [](std::string& e) { return e.data(); });
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  std::transform(argCopy.begin(), argCopy.end(), std::back_inserter(args),
                 [](std::string& a) { return a.data(); });
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, errFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  Process p;
  const int rc = ::posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return p;
}

void terminate(Process& p) {
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  p.pid = -1;
}

std::string vmField(pid_t pid, std::string_view field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) {
      std::istringstream f(line.substr(field.size() + 1));
      std::string kb;
      f >> kb;
      return kb;
    }
  }
  return "?";
}

// ---------------------------------------------------------------- the daemon

// The executable beside this one named `name`.
std::string besideMe(const std::string& name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find my own executable");
  self[n] = '\0';
  return (std::filesystem::path(self).parent_path() / name).string();
}

// Which stand-in children the daemon runs.
enum class Children {
  kScripts,  // sh scripts that stamp with `date +%s%N`, as a real wrapper would
  kNative,   // vellaro-bench-stamp, static: almost nothing between exec and stamp
};

// A throw-away extension directory, one per kind of stand-in children
// (ext-sh/, ext-native/, with bin-sh/ and bin-native/ for the player). The
// children append their start (the engine its end too) as nanoseconds since
// the epoch to files in the stamp directory.
class Fixture {
 public:
  explicit Fixture(std::string daemon) : daemon_(std::move(daemon)) {
    std::string templ = "/tmp/vellaro-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp failed");
    dir_ = templ;
    writeFile(dir_ + "/ext-sh/piper/piper",
              "#!/bin/sh\ndate +%s%N >> \"$BENCH_STAMPS/engine_start\"\ncat > /dev/null\n"
              "date +%s%N >> \"$BENCH_STAMPS/engine_end\"\n",
              0755);
    writeFile(dir_ + "/bin-sh/aplay", "#!/bin/sh\ndate +%s%N >> \"$BENCH_STAMPS/player_start\"\n",
              0755);
    const std::string stamp = besideMe("vellaro-bench-stamp");
    std::filesystem::create_directories(dir_ + "/ext-native/piper");
    std::filesystem::create_directories(dir_ + "/bin-native");
    std::filesystem::create_symlink(stamp, dir_ + "/ext-native/piper/piper");
    std::filesystem::create_symlink(stamp, dir_ + "/bin-native/aplay");
    for (const char* ext : {"/ext-sh", "/ext-native"}) {
      std::filesystem::create_directories(dir_ + ext + "/piper/lib");
      std::filesystem::create_directories(dir_ + ext + "/piper/espeak-ng-data");
      writeFile(dir_ + ext + "/voices/a.onnx", "model");
      writeFile(dir_ + ext + "/voices/a.onnx.json", "{}");
    }
    std::filesystem::create_directories(dir_ + "/stamps");
    listenPort = freePort();
    statusPort = freePort();
    writeFile(dir_ + "/config.json", "{\"listen_port\": " + std::to_string(listenPort) +
                                         ", \"status_port\": " + std::to_string(statusPort) +
                                         ", \"heartbeat_interval\": 0, \"tmp_wav\": \"" + dir_ +
                                         "/speech.wav\", \"voices\": [\"voices/a.onnx\"]}");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::map<std::string, std::string> env(Children c) const {
    const std::string kind = c == Children::kNative ? "native" : "sh";
    return {{"TTS_EXTENSION_DIR", dir_ + "/ext-" + kind},
            {"TTS_CONFIG", dir_ + "/config.json"},
            {"PATH", dir_ + "/bin-" + kind + ":/usr/bin:/bin"},
            {"BENCH_STAMPS", dir_ + "/stamps"}};
  }
  Process start(int errFd, Children c = Children::kScripts) const {
    return spawn({daemon_}, env(c), errFd);
  }
  // The stand-in player, for starting it without the daemon.
  std::string player(Children c) const {
    return dir_ + (c == Children::kNative ? "/bin-native/aplay" : "/bin-sh/aplay");
  }
  const std::string& dir() const { return dir_; }
  std::string stamps(const char* name) const { return dir_ + "/stamps/" + name; }
  void clearStamps() const {
    for (const char* n : {"engine_start", "engine_end", "player_start"}) {
      std::filesystem::remove(stamps(n));
    }
  }

  int listenPort = 0;
  int statusPort = 0;

 private:
  std::string daemon_;
  std::string dir_;
};

// A daemon whose log goes to the file `logPath` (empty: /dev/null), started
// and awaited until it answers PING.
class RunningDaemon {
 public:
  RunningDaemon(const Fixture& f, std::string logPath, Children c = Children::kScripts)
      : logPath_(std::move(logPath)) {
    const int fd = logPath_.empty()
                       ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                       : ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    proc_ = f.start(fd, c);
    ::close(fd);
    const int s = udpSocket(f.statusPort);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      sendTo(s, f.listenPort, "PING");
      up = receive(s, std::chrono::milliseconds(50)).has_value();
    }
    ::close(s);
    if (!up) die("the daemon does not answer PING; log:\n" + log());
  }
  ~RunningDaemon() {
    terminate(proc_);
    if (!logPath_.empty()) std::filesystem::remove(logPath_);
  }
  pid_t pid() const { return proc_.pid; }
  bool logged() const { return !logPath_.empty(); }
  std::string log() const { return logPath_.empty() ? std::string() : readFile(logPath_); }

 private:
  std::string logPath_;
  Process proc_;
};

// CPU time in nanoseconds that all threads of `pid` have run so far.
int64_t cpuNs(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    total += std::atoll(readFile(task.path().string() + "/schedstat").c_str());
  }
  return total;
}

// ---------------------------------------------------------------- measurements

struct StartUp {
  std::vector<double> readyMs;   // spawn -> "TTS daemon ready" read from the pipe
  std::vector<double> inProcMs;  // first log line -> ready line, by the log's own stamps
  std::vector<double> rssKiB;    // VmRSS once ready and idle
  std::vector<double> threads;
  std::vector<double> anonKiB;  // RssAnon: the daemon's own heap and stacks
  std::vector<double> fileKiB;  // RssFile: mapped executable and libraries
};

// Microseconds since midnight of a log line's "HH:MM:SS.uuuuuu" stamp.
double lineMicros(std::string_view line) {
  if (line.size() < 26) return 0;
  const auto num = [&](size_t pos, size_t len) {
    return std::atof(std::string(line.substr(pos, len)).c_str());
  };
  return ((num(11, 2) * 60 + num(14, 2)) * 60 + num(17, 2)) * 1e6 + num(20, 6);
}

StartUp measureStartUp(const Fixture& f, int runs) {
  StartUp r;
  for (int i = 0; i < runs; ++i) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) die("pipe2 failed");
    const auto t0 = Clock::now();
    Process p = f.start(pipefd[1]);
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    Clock::time_point ready{};
    while (ready == Clock::time_point{}) {
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) die("the daemon ended before it was ready:\n" + text);
      text.append(buf, static_cast<size_t>(n));
      if (text.find("TTS daemon ready") != std::string::npos) ready = Clock::now();
    }
    r.readyMs.push_back(us(ready - t0) / 1000);
    const size_t readyLine = text.rfind('\n', text.find("TTS daemon ready"));
    r.inProcMs.push_back(
        (lineMicros(std::string_view(text).substr(readyLine + 1)) - lineMicros(text)) / 1000);
    // Let the listener and sender threads finish their start before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.rssKiB.push_back(std::atof(vmField(p.pid, "VmRSS:").c_str()));
    r.threads.push_back(std::atof(vmField(p.pid, "Threads:").c_str()));
    r.anonKiB.push_back(std::atof(vmField(p.pid, "RssAnon:").c_str()));
    r.fileKiB.push_back(std::atof(vmField(p.pid, "RssFile:").c_str()));
    ::kill(p.pid, SIGTERM);
    while (::read(pipefd[0], buf, sizeof buf) > 0) {
    }
    ::close(pipefd[0]);
    ::waitpid(p.pid, nullptr, 0);
  }
  return r;
}

// Sequential PING -> READY round trips.
std::vector<double> roundTrips(int listenPort, int statusPort, int samples, int* lost) {
  const int rx = udpSocket(statusPort);
  const int tx = udpSocket(0);
  std::vector<double> v;
  *lost = 0;
  for (int i = 0; i < samples + samples / 10; ++i) {
    const auto t0 = Clock::now();
    sendTo(tx, listenPort, "PING");
    const auto reply = receive(rx, std::chrono::milliseconds(1000));
    const auto t1 = Clock::now();
    if (!reply) {
      ++*lost;
      continue;
    }
    if (i >= samples / 10) v.push_back(us(t1 - t0));  // the first tenth warms up
  }
  ::close(rx);
  ::close(tx);
  return v;
}

struct RateRun {
  int rate = 0;
  int sent = 0;
  int received = 0;
  int64_t serverSocketDrops = 0;  // the command socket's receive queue overflowed
  int64_t clientSocketDrops = 0;  // ours: the measurement itself lost replies
  int statusQueueDrops = 0;       // the daemon's "Status channel full" warnings
};

// Sends `rate` PINGs per second for `seconds`, evenly paced, and counts the
// replies until they have been quiet for half a second.
RateRun rateRun(int listenPort, int statusPort, int rate, double seconds,
                const RunningDaemon* daemon) {
  const int rx = udpSocket(statusPort);
  const int tx = udpSocket(0);
  RateRun r;
  r.rate = rate;
  const int64_t serverDrops0 = socketDrops(listenPort);
  const int queueDrops0 = daemon ? countOf(daemon->log(), "Status channel full") : 0;
  // The logged-out daemon still drops replies at its status queue; only the
  // log can tell.
  std::atomic<int> received{0};
  std::atomic<bool> sending{true};
  std::thread receiver([&] {
    auto quietSince = Clock::now();
    for (;;) {
      if (receive(rx, std::chrono::milliseconds(50))) {
        received.fetch_add(1, std::memory_order_relaxed);
        quietSince = Clock::now();
      } else if (!sending.load() && Clock::now() - quietSince > std::chrono::milliseconds(500)) {
        return;
      }
    }
  });
  // Sleeping is too coarse for the last stretch before a send: spin there.
  constexpr auto kSpinBelow = std::chrono::microseconds(200);
  const int total = static_cast<int>(rate * seconds);
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * i);
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
      if (due - now > kSpinBelow) std::this_thread::sleep_for(due - now - kSpinBelow / 2);
    }
    sendTo(tx, listenPort, "PING");
  }
  r.sent = total;
  sending = false;
  receiver.join();
  r.received = received.load();
  r.clientSocketDrops = socketDrops(statusPort);
  r.serverSocketDrops = socketDrops(listenPort) - serverDrops0;
  if (daemon && daemon->logged()) {
    r.statusQueueDrops = countOf(daemon->log(), "Status channel full") - queueDrops0;
  } else {
    r.statusQueueDrops = -1;
  }
  ::close(rx);
  ::close(tx);
  return r;
}

void printRateRun(const RateRun& r) {
  std::printf("    %7d/s  sent %7d  replies %7d  lost %6d", r.rate, r.sent, r.received,
              r.sent - r.received);
  if (r.sent != r.received) {
    std::printf("  (command socket drops %lld, status queue drops %s, client drops %lld)",
                static_cast<long long>(r.serverSocketDrops),
                r.statusQueueDrops < 0 ? "not logged" : std::to_string(r.statusQueueDrops).c_str(),
                static_cast<long long>(r.clientSocketDrops));
  }
  std::printf("\n");
}

// The highest rate on a ladder, refined by bisection, at which one run lost
// no reply.
int maxRate(int listenPort, int statusPort, double seconds, const RunningDaemon* daemon) {
  const int ladder[] = {1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000};
  int good = 0, bad = 0;
  for (const int rate : ladder) {
    const RateRun r = rateRun(listenPort, statusPort, rate, seconds, daemon);
    printRateRun(r);
    if (r.received < r.sent) {
      bad = rate;
      break;
    }
    good = rate;
  }
  for (int step = 0; step < 4 && bad != 0 && bad - good > good / 20; ++step) {
    const int mid = (good + bad) / 2;
    const RateRun r = rateRun(listenPort, statusPort, mid, seconds, daemon);
    printRateRun(r);
    (r.received < r.sent ? bad : good) = mid;
  }
  return good;
}

// PINGs sent back to back, as fast as the socket takes them: the largest
// burst that loses no reply shows how much the daemon's queues absorb.
int burst(int listenPort, int statusPort, int count) {
  const int rx = udpSocket(statusPort);
  const int tx = udpSocket(0);
  for (int i = 0; i < count; ++i) sendTo(tx, listenPort, "PING");
  int got = 0;
  while (receive(rx, std::chrono::milliseconds(300))) ++got;
  ::close(rx);
  ::close(tx);
  return got;
}

struct Target {
  std::string name;
  Stats rtt;
  int rttLost = 0;
  int maxRate = 0;
  int maxBurst = 0;
  double cpuUsPerPing = 0;
};

// `pid`: the server process, for its CPU time; `daemon`: set for a daemon.
Target measureTarget(const std::string& name, int listenPort, int statusPort, int samples,
                     double seconds, pid_t pid, const RunningDaemon* daemon) {
  Target t;
  t.name = name;
  std::printf("  %s\n", name.c_str());
  const int64_t cpu0 = cpuNs(pid);
  t.rtt = stats(roundTrips(listenPort, statusPort, samples, &t.rttLost));
  t.cpuUsPerPing = static_cast<double>(cpuNs(pid) - cpu0) / 1e3 / (samples + samples / 10);
  std::printf("    round trip: p50 %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us  (lost %d)\n",
              t.rtt.p50, t.rtt.p90, t.rtt.p99, t.rtt.max, t.rttLost);
  std::printf("    CPU time of the server per PING (all threads): %.1f us\n", t.cpuUsPerPing);
  std::printf("    bursts sent back to back (PINGs -> replies):");
  bool whole = true;  // every burst so far came back complete
  for (const int n : {8, 16, 24, 32, 64, 128, 256}) {
    const int got = burst(listenPort, statusPort, n);
    std::printf("  %d->%d", n, got);
    whole = whole && got == n;
    if (whole) t.maxBurst = n;
  }
  std::printf("\n");
  t.maxRate = maxRate(listenPort, statusPort, seconds, daemon);
  std::printf("    highest rate without a lost reply: %d/s\n", t.maxRate);
  if (daemon != nullptr && daemon->logged()) {
    const std::string log = daemon->log();
    const int pings = countOf(log, "[INFO] PING from");
    std::printf("    log: %.1f lines and %.0f bytes per PING\n",
                pings ? static_cast<double>(countOf(log, "\n")) / pings : 0.0,
                pings ? static_cast<double>(log.size()) / pings : 0.0);
  }
  return t;
}
std::vector<int64_t> readStamps(const std::string& path) {
  std::vector<int64_t> v;
  std::istringstream in(readFile(path));
  for (int64_t x; in >> x;) v.push_back(x);
  return v;
}

// Microseconds since local midnight of a CLOCK_REALTIME stamp, as the log's
// own stamps count them.
double localMicros(int64_t ns) {
  const time_t sec = static_cast<time_t>(ns / 1000000000);
  tm t{};
  ::localtime_r(&sec, &t);
  return ((t.tm_hour * 60.0 + t.tm_min) * 60 + t.tm_sec) * 1e6 +
         static_cast<double>(ns % 1000000000) / 1e3;
}

// The log stamps of the lines holding `needle`, in order.
std::vector<double> lineStamps(const std::string& log, std::string_view needle) {
  std::vector<double> v;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) v.push_back(lineMicros(line));
  }
  return v;
}

// Time from just before the start of the stand-in player to its stamp, when
// started by posix_spawn (vfork-like) or by fork and execve.
std::vector<double> plainStarts(const Fixture& f, Children c, bool useFork, int runs) {
  std::vector<double> ms;
  f.clearStamps();
  const std::string script = f.player(c);
  const std::string env = "BENCH_STAMPS=" + f.dir() + "/stamps";
  for (int i = 0; i < runs; ++i) {
    const int64_t t0 = realtimeNs();
    pid_t pid = -1;
    if (useFork) {
      pid = ::fork();
      if (pid == 0) {
        char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
        char* envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                        nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
      }
    } else {
      pid = spawn({script}, {{"BENCH_STAMPS", f.dir() + "/stamps"}}, -1).pid;
    }
    ::waitpid(pid, nullptr, 0);
    ms.push_back(static_cast<double>(readStamps(f.stamps("player_start")).back() - t0) / 1e6);
  }
  std::filesystem::remove(f.stamps("player_start"));
  return ms;
}

void measureChildren(const Fixture& f, Children c, int jobs, const std::string& logPath) {
  // What the same child costs to start without the daemon (for the scripts:
  // the shell, then `date`). Subtracting it leaves the daemon's own share.
  const Stats spawnStart = stats(plainStarts(f, c, false, jobs));
  const Stats forkStart = stats(plainStarts(f, c, true, jobs));

  RunningDaemon d(f, logPath, c);
  const int rx = udpSocket(f.statusPort);
  const int tx = udpSocket(0);
  std::vector<int64_t> sent;
  for (int i = 0; i < jobs; ++i) {
    sent.push_back(realtimeNs());
    sendTo(tx, f.listenPort, "TEXT:benchmark");
    for (;;) {
      const auto s = receive(rx, std::chrono::milliseconds(5000));
      if (!s) die("no DONE from the daemon; log:\n" + d.log());
      if (*s == "DONE") break;
      if (*s != "SPEAKING") die("unexpected status " + *s + "; log:\n" + d.log());
    }
    // Wait for the job's "_DONE" so the next request is not refused as BUSY.
    for (int w = 0; w < 500 && countOf(d.log(), "Idle") <= i; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::close(rx);
  ::close(tx);
  const auto es = readStamps(f.stamps("engine_start"));
  const auto ee = readStamps(f.stamps("engine_end"));
  const auto ps = readStamps(f.stamps("player_start"));
  const std::string log = d.log();
  const auto received = lineStamps(log, "[DEBUG] Received SPEAK");
  const auto synth = lineStamps(log, "[INFO] Synthesizing");
  if (es.size() != sent.size() || ee.size() != sent.size() || ps.size() != sent.size() ||
      received.size() != sent.size() || synth.size() != sent.size()) {
    die("stamps and log lines do not match the jobs");
  }
  std::vector<double> toReceived, toSynth, toEngine, synthToEngine, toPlayer;
  for (size_t i = 0; i < sent.size(); ++i) {
    const double sentUs = localMicros(sent[i]);
    toReceived.push_back((received[i] - sentUs) / 1e3);
    toSynth.push_back((synth[i] - sentUs) / 1e3);
    toEngine.push_back(static_cast<double>(es[i] - sent[i]) / 1e6);
    synthToEngine.push_back((localMicros(es[i]) - synth[i]) / 1e3);
    toPlayer.push_back(static_cast<double>(ps[i] - ee[i]) / 1e6);
  }
  const Stats sr = stats(toReceived), ss = stats(toSynth), se = stats(toEngine),
              sy = stats(synthToEngine), sl = stats(toPlayer);
  const auto row = [](const char* what, const Stats& st) {
    std::printf("  %-44s p50 %6.2f ms  p90 %6.2f ms  max %6.2f ms\n", what, st.p50, st.p90, st.max);
  };
  row("plain posix_spawn of the player -> its stamp", spawnStart);
  row("plain fork + execve of the player -> its stamp", forkStart);
  row("request sent -> \"Received SPEAK\" logged", sr);
  row("request sent -> \"Synthesizing\" logged", ss);
  row("request sent -> engine's start stamp", se);
  row("\"Synthesizing\" logged -> engine's start stamp", sy);
  row("engine's end stamp -> player's start stamp", sl);
  // The target: the text reaches a running engine within 0.3 ms of what a
  // bare posix_spawn of the same child takes, both measured in this run.
  std::printf(
      "  text -> engine start over the posix_spawn floor (p50): %.2f - %.2f = %.2f ms "
      "(target: at most 0.30 ms)\n",
      se.p50, spawnStart.p50, se.p50 - spawnStart.p50);
  std::printf("  the engine's start alone (\"Synthesizing\" -> stamp) over the floor: %.2f ms\n",
              sy.p50 - spawnStart.p50);
  std::printf(
      "  daemon's share (p50 minus plain posix_spawn): request -> engine %.2f ms, "
      "engine end -> player %.2f ms\n",
      se.p50 - spawnStart.p50, sl.p50 - spawnStart.p50);
  std::printf("  of which fork + execve costs over posix_spawn here: %.2f ms per child start\n",
              forkStart.p50 - spawnStart.p50);
}

// ---------------------------------------------------------------- PING flood

// A second host floods PINGs while a client speaks: the flood comes from
// 127.0.0.2, whose READY replies go to 127.0.0.2 at the status port, and the
// client's statuses to 127.0.0.1 at the same port, so the two are told apart
// as they would be on a network.
struct FloodRun {
  int offered = 0;     // PINGs per second asked for; 0: as fast as one thread sends
  double sent = 0;     // PINGs per second actually sent
  double seconds = 0;  // the run's length, flood on
  int jobs = 0, speaking = 0, done = 0, busy = 0, requestsLost = 0;
  int64_t replies = 0, listenDrops = 0;
  int queueFullWarnings = 0;
};

FloodRun floodRun(const Fixture& f, int rate, int jobs, const std::string& logPath) {
  constexpr uint32_t kFloodHost = 0x7f000002;  // 127.0.0.2
  FloodRun r;
  r.offered = rate;
  RunningDaemon d(f, logPath);
  const int64_t dropsBefore = socketDrops(f.listenPort);
  const int status = udpSocket(f.statusPort);
  const int floodReplies = udpSocket(f.statusPort, nullptr, kFloodHost);
  const int client = udpSocket(0);
  const int flooder = udpSocket(0, nullptr, kFloodHost);

  std::atomic<bool> running{true};
  std::atomic<int64_t> sent{0}, replies{0};
  std::thread drain([&] {
    char buf[64];
    while (running) {
      pollfd p{floodReplies, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(floodReplies, buf, sizeof buf, 0) > 0) ++replies;
    }
  });
  const auto t0 = Clock::now();
  std::thread flood([&] {
    // Paced in 1 ms steps: the PINGs due by now, then a short sleep.
    while (running) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      const int64_t due = rate > 0 ? static_cast<int64_t>(elapsed * rate) : sent + 64;
      for (; sent < due && running; ++sent) sendTo(flooder, f.listenPort, "PING");
      if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood is on
  for (int i = 0; i < jobs; ++i) {
    sendTo(client, f.listenPort, "TEXT:flood " + std::to_string(i));
    ++r.jobs;
    std::optional<std::string> first = receive(status, std::chrono::milliseconds(2000));
    if (!first) {
      ++r.requestsLost;  // the kernel dropped the SPEAK at the daemon's socket
      continue;
    }
    if (*first == "BUSY") ++r.busy;
    if (*first != "SPEAKING") continue;
    ++r.speaking;
    std::optional<std::string> end = receive(status, std::chrono::milliseconds(5000));
    if (end && *end == "DONE") ++r.done;
  }
  running = false;
  flood.join();
  drain.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.sent = static_cast<double>(sent) / seconds;
  r.seconds = seconds;
  r.replies = replies;
  r.listenDrops = socketDrops(f.listenPort) - dropsBefore;
  r.queueFullWarnings = countOf(d.log(), "Status channel full");
  for (int fd : {status, floodReplies, client, flooder}) ::close(fd);
  return r;
}

// Rates per second first; every column after "run s" counts over the whole
// run.
void measureFlood(const Fixture& f, const std::string& logPath) {
  std::printf("  %-38s| counts over the run:\n", "PINGs per second:");
  std::printf("  %-10s %-9s %-9s %-6s | %-10s %-10s %-6s %-9s %-13s %-13s %s\n", "offered/s",
              "sent/s", "READY/s", "run s", "SPEAKING", "DONE", "BUSY", "SPEAKs", "listen drops",
              "READY replies", "queue-full warnings");
  for (int rate : {1000, 5000, 10000, 20000, 50000, 0}) {
    const FloodRun r = floodRun(f, rate, 20, logPath);
    const std::string offered = rate > 0 ? std::to_string(rate) : "unpaced";
    std::printf(
        "  %-10s %-9.0f %-9.0f %-6.1f | %2d/%-7d %2d/%-7d %-6d %2d lost   %-13lld %-13lld %d\n",
        offered.c_str(), r.sent, static_cast<double>(r.replies) / r.seconds, r.seconds, r.speaking,
        r.jobs - r.requestsLost, r.done, r.speaking, r.busy, r.requestsLost,
        static_cast<long long>(r.listenDrops), static_cast<long long>(r.replies),
        r.queueFullWarnings);
  }
}

// `only`: empty for every section, or a comma-separated list of
// "startup", "ping", "children" and "flood".
int runBench(const std::string& daemon, double seconds, int samples, const std::string& only) {
  const auto wanted = [&only](const char* section) {
    return only.empty() ||
           ("," + only + ",").find(std::string(",") + section + ",") != std::string::npos;
  };
  Fixture f(daemon);
  // A log on tmpfs costs the daemon less than one on disk; both are measured.
  const std::string shmLog = std::filesystem::is_directory("/dev/shm")
                                 ? "/dev/shm/vellaro-bench-" + std::to_string(::getpid()) + ".log"
                                 : f.dir() + "/daemon-tmpfs.log";

  if (wanted("startup")) {
    std::printf("== Start-up (20 runs)\n");
    const StartUp su = measureStartUp(f, 20);
    const Stats ready = stats(su.readyMs), inproc = stats(su.inProcMs), rss = stats(su.rssKiB);
    std::printf(
        "  spawn -> \"TTS daemon ready\" read from its stderr:  p50 %.2f ms  p90 %.2f ms  "
        "max %.2f ms\n",
        ready.p50, ready.p90, ready.max);
    std::printf("  first log line -> ready line (log stamps):        p50 %.2f ms  max %.2f ms\n",
                inproc.p50, inproc.max);
    std::printf(
        "  idle VmRSS: p50 %.0f KiB  max %.0f KiB  (RssAnon %.0f KiB, RssFile %.0f KiB; "
        "threads: %.0f)\n",
        rss.p50, rss.max, stats(su.anonKiB).p50, stats(su.fileKiB).p50, stats(su.threads).p50);
  }
  if (wanted("ping")) {
    std::printf("\n== PING -> READY on loopback (%d round trips; %.1f s per rate run)\n", samples,
                seconds);
    std::vector<Target> targets;
    const std::pair<const char*, std::string> logs[] = {
        {"daemon, log to a disk file", f.dir() + "/daemon.log"},
        {"daemon, log to a tmpfs file", shmLog},
        {"daemon, log to /dev/null", ""},
    };
    for (const auto& [name, path] : logs) {
      RunningDaemon d(f, path);
      targets.push_back(
          measureTarget(name, f.listenPort, f.statusPort, samples, seconds, d.pid(), &d));
      std::printf("    VmRSS after the load: %s KiB (VmHWM %s KiB)\n",
                  vmField(d.pid(), "VmRSS:").c_str(), vmField(d.pid(), "VmHWM:").c_str());
    }
    {
      const int echoPort = freePort();
      Process echo = spawn({besideMe("vellaro-bench"), "echo", std::to_string(echoPort),
                            std::to_string(f.statusPort)},
                           {}, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      targets.push_back(measureTarget("bare UDP echo", echoPort, f.statusPort, samples, seconds,
                                      echo.pid, nullptr));
      // The echo is a dynamically linked C++ program too: a floor for memory.
      std::printf("    echo's VmRSS: %s KiB (RssAnon %s KiB, RssFile %s KiB)\n",
                  vmField(echo.pid, "VmRSS:").c_str(), vmField(echo.pid, "RssAnon:").c_str(),
                  vmField(echo.pid, "RssFile:").c_str());
      terminate(echo);
    }
    const Target& echo = targets.back();
    std::printf("\n  Ratios to the bare echo:\n");
    for (size_t i = 0; i + 1 < targets.size(); ++i) {
      const Target& t = targets[i];
      std::printf(
          "    %-28s round trip p50 x%.2f  p99 x%.2f  CPU per PING x%.1f  highest rate x%.3f\n",
          t.name.c_str(), t.rtt.p50 / echo.rtt.p50, t.rtt.p99 / echo.rtt.p99,
          t.cpuUsPerPing / echo.cpuUsPerPing,
          echo.maxRate ? static_cast<double>(t.maxRate) / echo.maxRate : 0.0);
    }
  }
  if (wanted("children")) {
    std::printf("\n== Children (30 spoken requests, stand-in sh scripts, log on tmpfs)\n");
    measureChildren(f, Children::kScripts, 30, shmLog);
    std::printf("\n== Children (30 spoken requests, static stand-in binary, log on tmpfs)\n");
    measureChildren(f, Children::kNative, 30, shmLog);
  }
  if (wanted("flood")) {
    std::printf(
        "\n== PING flood from 127.0.0.2 while 127.0.0.1 speaks 20 requests (sh children, log "
        "on tmpfs)\n");
    measureFlood(f, shmLog);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string_view(argv[1]) == "echo") {
    runEcho(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  std::string daemon;
  double seconds = 1.0;
  int samples = 5000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--daemon" && i + 1 < argc) {
      daemon = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--samples" && i + 1 < argc) {
      samples = std::atoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: vellaro-bench --daemon PATH [--seconds S] [--samples N]\n"
                   "                     [--only startup,ping,children,flood]\n"
                   "       vellaro-bench echo LISTEN_PORT STATUS_PORT\n");
      return 2;
    }
  }
  if (daemon.empty() || seconds <= 0 || samples <= 0) {
    std::fprintf(stderr, "vellaro-bench: --daemon PATH is required\n");
    return 2;
  }
  return runBench(daemon, seconds, samples, only);
}
