// SPDX-License-Identifier: MIT
#include "testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Supports end-to-end tests that run the daemon as a real child process and talk to it over
// loopback UDP. A fixture fills a temporary directory with voices, a sound setup and a config
// file, picks a listen port, and starts the daemon with an environment pointing at that directory.
// Requests leave from one socket, status messages come back on another, and the daemon's stderr
// goes to a log file that tests poll for expected lines. The config must be written before the
// daemon starts, because it carries both port numbers. Destructors kill a daemon that is still
// running and delete the directories.
extern char** environ;

namespace vellaro::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vellaro-XXXXXX";
  // mkdtemp replaces the X characters in place, so path_ can be taken from templ only after this
  // call.
  if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content, int mode) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  {
    // The inner scope closes the stream, and so flushes it, before the mode is changed and the
    // path is handed back. The explicit chmod makes the final mode independent of the umask.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

std::string TempDir::Mkdir(const std::string& name) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(full);
  return full;
}

// A file that cannot be opened reads as an empty string; Children() relies on this when a process
// vanishes during its scan.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Port 0 lets the kernel choose; getsockname then reports the real number, so boundPort is right
// in both cases.
int boundSocket(int port, int* boundPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind 127.0.0.1:" << port << ": " << std::strerror(errno);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *boundPort = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Reserves a port by holding a file lock named after it, so test processes running side by side do
// not pick the same one. The lock lasts until the process ends. A second call in the same process
// also gets a different port, since flock conflicts between separate opens of one file.
int FreeUdpPort() {
  // Ports from kLowest up to the ephemeral range, locked in a directory of
  // this user's; a strange range, or no directory to lock in, leaves the
  // kernel's choice.
  constexpr int kLowest = 10000;
  // This default survives if the proc file cannot be opened. With 32768 the candidates are 10000
  // to 32767, a span of 22768.
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  const std::filesystem::path locks =
      std::filesystem::temp_directory_path() / ("vellaro-test-ports-" + std::to_string(::getuid()));
  ::mkdir(locks.c_str(), 0700);
  if (ephemeral < kLowest + 1000 || ::access(locks.c_str(), W_OK) != 0) {
    int port = 0;
    ::close(boundSocket(0, &port));
    return port;
  }
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
  const int span = ephemeral - kLowest;
  // Starts at a random offset and wraps, trying each port at most once: with a span of 22768,
  // offset 22767 gives port 32767 and the next try is 10000.
  for (int tries = 0, at = static_cast<int>(pick() % static_cast<unsigned>(span)); tries < span;
       ++tries, at = (at + 1) % span) {
    const int port = kLowest + at;
    const std::string lock = (locks / (std::to_string(port) + ".lock")).string();
    // A flock belongs to the open file description, which a forked child shares. O_CLOEXEC drops
    // the child's copy at exec, so a started daemon does not prolong the reservation.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Free on the wildcard address, where the daemon binds it.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (!free) {
      ::close(fd);
      continue;
    }
    return port;  // the lock stays held: `fd` is never closed
  }
  ADD_FAILURE() << "no free UDP port below " << ephemeral;
  return 0;
}

UdpPeer::UdpPeer(int port) {
  fd_ = boundSocket(port, &port_);
}

UdpPeer::~UdpPeer() {
  ::close(fd_);
}

void UdpPeer::SendTo(int port, std::string_view payload) const {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const ssize_t n = ::sendto(fd_, payload.data(), payload.size(), 0,
                             reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (n != static_cast<ssize_t>(payload.size()))
    ADD_FAILURE() << "sendto: " << std::strerror(errno);
}

std::optional<UdpPeer::Datagram> UdpPeer::Receive(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  // Zero means the timeout passed and a negative result means an error; both come back as nullopt.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut short.
  std::string buf(65536, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  // An empty datagram gives n = 0 and a Datagram with an empty payload, which differs from
  // nullopt.
  buf.resize(static_cast<size_t>(n));
  return Datagram{buf, ntohs(from.sin_port)};
}

// The quiet time restarts after each datagram, so it bounds the gap between messages and not the
// total wait.
std::vector<std::string> UdpPeer::Drain(std::chrono::milliseconds quiet) const {
  std::vector<std::string> got;
  while (auto d = Receive(quiet)) got.push_back(d->payload);
  return got;
}

// The environment and argument arrays are built before fork, leaving the child little more than
// system calls before execve. Setup failures in the child are written to the log and end it with
// status 127.
Daemon::Daemon(std::map<std::string, std::string> env, std::optional<uid_t> user,
               const std::vector<ResourceLimit>& limits) {
  logPath_ = dir_.path() + "/daemon.log";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // try_emplace keeps an existing key, so values passed by the caller win over inherited ones.
    if (eq != std::string::npos) env.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into the strings in entries, so they are collected only once that vector
  // has stopped growing.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A cross-built daemon runs through the emulator, which this host does not
  // start by itself for foreign binaries.
  std::string emulator = VELLARO_EMULATOR;
  std::string path = VELLARO_DAEMON_PATH;
  std::vector<char*> argv;
  if (!emulator.empty()) argv.push_back(emulator.data());
  argv.push_back(path.data());
  argv.push_back(nullptr);

  // The descriptor dup2 makes for stderr does not inherit O_CLOEXEC, so the log stays open across
  // execve while logFd itself closes.
  const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(logFd, STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    // Order matters: once setuid has given up root, the groups and gid could no longer be changed.
    // The uid number also serves as the gid.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
      static constexpr char kFailed[] = "cannot change user\n";
      (void)!::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
      ::_exit(127);
    }
    for (const ResourceLimit& l : limits) {
      // Soft and hard limits are set alike, so an unprivileged daemon cannot raise its own limit
      // again.
      const rlimit r{l.value, l.value};
      if (::setrlimit(l.resource, &r) != 0) {
        static constexpr char kFailed[] = "cannot set limit\n";
        (void)!::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        ::_exit(127);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
}

Daemon::~Daemon() {
  // After WaitExit has reaped the child, its pid may belong to another process. A failed fork
  // leaves -1, which kill would take as every process it may signal.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Daemon::Log() const {
  return ReadFile(logPath_);
}

bool UnderEmulation() {
  return VELLARO_EMULATOR[0] != '\0';
}

namespace {

// gtest's "threadsafe" death tests run the statement in a fresh copy of the
// test binary. Under qemu-user a guest cannot exec another guest binary (no
// binfmt registration here), so the copy is started through the emulator.
// The command line is known only once gtest has parsed it, hence the
// environment's SetUp.
class EmulatedDeathTests : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> argv = ::testing::internal::GetArgvs();
    // The emulator becomes the program to run and the test binary its first argument, with the
    // remaining arguments unchanged.
    argv.insert(argv.begin(), VELLARO_EMULATOR);
    ::testing::internal::SetInjectableArgvs(argv);
  }
};

// Registration happens during static initialization, before the tests run; gtest takes ownership
// of the object.
[[maybe_unused]] const ::testing::Environment* const kEmulatedDeathTests =
    UnderEmulation() ? ::testing::AddGlobalTestEnvironment(new EmulatedDeathTests) : nullptr;

}  // namespace

// Counts matching lines, not occurrences: two hits on one line add 1.
int CountLines(const std::string& log, std::string_view needle) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last check after the deadline catches a condition met during the final sleep, and makes a
  // zero timeout still test once.
  return done();
}

// The count covers the whole log since the daemon started, so waiting for a repeated message needs
// the running total.
bool Daemon::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout,
                        int count) const {
  return WaitUntil([&] { return CountLines(Log(), needle) >= count; }, timeout);
}

void Daemon::Signal(int sig) const {
  ::kill(pid_, sig);
}

// Returns the exit status, or 128 plus the signal number, so SIGKILL (9) gives 137. On timeout it
// returns -1 and leaves the process to a later call or the destructor.
int Daemon::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

std::vector<pid_t> Daemon::Children() const {
  std::vector<pid_t> kids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return kids;
  while (dirent* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi gives 0 for names that are not numbers, which skips the entries that are not processes.
    if (p <= 0) continue;
    const std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // The command name may itself contain spaces and parentheses, so parsing starts after the last
    // one. From "42 (a) b) S 7" the rest is "S 7", giving state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_) kids.push_back(p);
  }
  ::closedir(d);
  return kids;
}

int Daemon::OpenDescriptors() const {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

void ExpectNoSanitizerReport(const std::string& log) {
  for (const char* marker : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(log.find(marker), std::string::npos) << "sanitizer report in the daemon's log:\n"
                                                   << log;
  }
}

// Builds a silent mono 16-bit WAV at 22050 Hz. For 100 samples the data size is 200, the RIFF size
// 236 (36 header bytes follow that field) and the whole string 244 bytes.
std::string TinyWav(uint32_t samples) {
  std::string w = "RIFF";
  // WAV numbers are little-endian: 22050 is 0x5622 and is written as 22 56 00 00.
  auto u32 = [&w](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&w](uint16_t v) {
    w.push_back(static_cast<char>(v & 0xff));
    w.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + samples * 2);
  w += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(22050), u32(44100), u16(2), u16(16);
  w += "data";
  u32(samples * 2);
  w.append(samples * 2, '\0');
  return w;
}

void DaemonFixture::SetUp() {
  dir_.Write("fixture.wav", TinyWav());
  dir_.Mkdir("ext/piper/lib");
  dir_.Mkdir("ext/piper/espeak-ng-data");
  for (const char* v : {"a", "b"}) {
    dir_.Write(std::string("ext/piper/voices/") + v + ".onnx", "model");
    dir_.Write(std::string("ext/piper/voices/") + v + ".onnx.json",
               R"({"espeak": {"voice": "en-us"}})");
  }
  // Makes ALSA's default device discard sound; it takes effect because env() points HOME at this
  // directory.
  dir_.Write("home/.asoundrc", "pcm.!default { type null }\n");
  statusPeer_ = std::make_unique<UdpPeer>();
  listenPort_ = FreeUdpPort();
}

// Needs the ports chosen in SetUp. The extra text is spliced in as further JSON members, without a
// leading comma.
void DaemonFixture::writeConfig(const std::string& extra) {
  std::string cfg = "{\"listen_port\": " + std::to_string(listenPort_) +
                    ", \"status_port\": " + std::to_string(statusPeer_->port()) +
                    ", \"heartbeat_interval\": 0, \"tmp_wav\": \"" + dir_.path() +
                    "/speech.wav\", \"voices\": [\"piper/voices/a.onnx\", \"piper/voices/b.onnx\"]";
  if (!extra.empty()) cfg += ", " + extra;
  cfg += "}";
  dir_.Write("config.json", cfg);
}

std::map<std::string, std::string> DaemonFixture::env(bool fakePlayer) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  // Putting the directory's bin first lets a program placed there shadow the system one of the
  // same name.
  if (fakePlayer) path = dir_.path() + "/bin:" + path;
  return {{"TTS_EXTENSION_DIR", dir_.path() + "/ext"},
          {"TTS_CONFIG", dir_.path() + "/config.json"},
          {"VELLARO_TEST_DIR", dir_.path()},
          {"HOME", dir_.path() + "/home"},
          {"PATH", path}};
}

std::unique_ptr<Daemon> DaemonFixture::start(std::map<std::string, std::string> e) {
  // A new daemon starts with a fresh log, so the count of Idle lines that speak() expects starts
  // over too.
  jobs_ = 0;
  auto d = std::make_unique<Daemon>(std::move(e));
  EXPECT_TRUE(d->WaitForLog("[INFO] TTS daemon ready")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("Listening on UDP")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("Status sender ready")) << d->Log();
  return d;
}

// The answer arrives on the status socket in order of arrival, so an earlier unread message would
// be returned instead.
std::string DaemonFixture::ask(std::string_view payload) {
  client_.SendTo(listenPort_, payload);
  return next();
}

std::string DaemonFixture::next(std::chrono::milliseconds timeout) {
  auto d = statusPeer_->Receive(timeout);
  return d ? d->payload : "<timeout>";
}

void DaemonFixture::speak(const Daemon& d, std::string_view payload, const std::string& last) {
  SCOPED_TRACE(std::string(payload));
  EXPECT_EQ(ask(payload), "SPEAKING") << d.Log();
  const std::string got = next();
  // Compares only a prefix, so the message may carry more text after the expected start.
  EXPECT_EQ(got.substr(0, last.size()), last) << d.Log();
  // The log keeps earlier Idle lines, so the second job must wait for two of them; waiting for one
  // would succeed at once.
  EXPECT_TRUE(d.WaitForLog("[INFO] Idle", 20s, ++jobs_)) << d.Log();
}

// A leftover status message would be read ahead of the reply to PING and fail the comparison,
// which avoids waiting out a silent period.
void DaemonFixture::expectNothingMore(const Daemon& d) {
  EXPECT_EQ(ask("PING"), "READY") << d.Log();
}

}  // namespace vellaro::testing
