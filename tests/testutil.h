// SPDX-License-Identifier: MIT
// Helpers for tests that run the real daemon or talk UDP on loopback: a
// temporary directory, free ports, a loopback UDP peer and a daemon process
// whose log the test can wait on.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellaro::testing {

using namespace std::chrono_literals;

// The source tree, for the tests that read the demo, packaging and docs.
inline const std::string kSourceDir = VELLARO_SOURCE_DIR;

// A fresh directory under $TMPDIR (or /tmp), removed with its content at the
// end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to path()/name (creating directories) and returns the
  // full path.
  std::string Write(const std::string& name, std::string_view content, int mode = 0644) const;
  std::string Mkdir(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// A UDP port that is free on every address and stays this process's to
// hand out: below the kernel's ephemeral range, where no socket bound to port
// 0 lands, so that no client socket of another test takes it before the
// daemon binds it, and held by a lock file until the process ends, so that no
// other test process picks it too (the files stay, one a port, in
// vellaro-test-ports-<uid>/ of the temporary directory).
int FreeUdpPort();

// A UDP socket bound to 127.0.0.1 at `port` (0: any free port).
class UdpPeer {
 public:
  explicit UdpPeer(int port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int port() const { return port_; }
  void SendTo(int port, std::string_view payload) const;
  // The next datagram's payload and the sender's port, or nothing after
  // `timeout`.
  struct Datagram {
    std::string payload;
    int fromPort = 0;
  };
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = 10s) const;
  // Payloads received until `timeout` passes without a new datagram.
  std::vector<std::string> Drain(std::chrono::milliseconds quiet = 300ms) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A resource limit (soft and hard) that the daemon starts under, as prlimit
// would set it.
struct ResourceLimit {
  int resource;  // RLIMIT_AS, RLIMIT_STACK, ...
  rlim_t value;
};

// The daemon binary, started with a chosen environment and its standard
// error captured in a file.
class Daemon {
 public:
  // `env` is added to (and overrides) the test's own environment. With
  // `user`, the daemon runs as that user and group, without supplementary
  // groups (the test must be root); the log shows "cannot change user" and
  // the daemon never starts when the change fails. `limits` are set before
  // the daemon starts; "cannot set limit" is logged when that fails.
  explicit Daemon(std::map<std::string, std::string> env, std::optional<uid_t> user = {},
                  const std::vector<ResourceLimit>& limits = {});
  ~Daemon();  // kills the daemon if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  std::string Log() const;
  // True once a log line contains `needle` (at least `count` times).
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = 20s,
                  int count = 1) const;
  void Signal(int sig) const;
  // The exit status, or -1 on a timeout, 128+N when ended by signal N.
  int WaitExit(std::chrono::milliseconds timeout = 20s);
  // Direct children of the daemon process right now.
  std::vector<pid_t> Children() const;
  int OpenDescriptors() const;

 private:
  TempDir dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// True when the tests run under a user-mode emulator (the cross-built
// suite under qemu-aarch64). Tests that need what the emulator cannot give
// skip themselves then.
bool UnderEmulation();

// Polls `done` every 10 ms until it holds (true) or `timeout` passes (false).
// The timeout only guards against a hang.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// Number of lines of `log` that contain `needle`.
int CountLines(const std::string& log, std::string_view needle);

// Fails the current test when the log holds a sanitizer report.
void ExpectNoSanitizerReport(const std::string& log);

// A small valid WAV file: 16-bit mono silence of `samples` samples.
std::string TinyWav(uint32_t samples = 200);

// The set-up for running the real daemon: a test directory holding
// fixture.wav (TinyWav), an extension directory ext/ with piper/lib,
// piper/espeak-ng-data and two voices (piper/voices/a.onnx and b.onnx, each
// with its ".json"), a HOME whose .asoundrc sends aplay to ALSA's null
// device, a client socket and a socket on the status port. The test writes
// its own engine (ext/piper/piper) and player (bin/aplay).
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes config.json: free ports, no heartbeat, the WAV at speech.wav in
  // the test's directory and the two voices; `extra` adds members.
  void writeConfig(const std::string& extra = "");
  // The daemon's environment: the test's directories, and PATH with bin/
  // first when `fakePlayer`.
  std::map<std::string, std::string> env(bool fakePlayer = true);
  // Starts the daemon and waits until it is ready.
  std::unique_ptr<Daemon> start(std::map<std::string, std::string> e);
  // Sends `payload` from the client and returns the next status.
  std::string ask(std::string_view payload);
  // The next status, or "<timeout>".
  std::string next(std::chrono::milliseconds timeout = 15s);
  // Sends `payload`, expects "SPEAKING" and then a status that begins with
  // `last`, and waits until the daemon is idle again.
  void speak(const Daemon& d, std::string_view payload, const std::string& last = "DONE");
  // Checks that no status is still on its way: a PING's READY, which the
  // daemon queues after everything queued before it, is the next status.
  void expectNothingMore(const Daemon& d);

  TempDir dir_;
  std::unique_ptr<UdpPeer> statusPeer_;
  UdpPeer client_;
  int listenPort_ = 0;
  int jobs_ = 0;  // jobs the daemon has finished, as speak counts them; reset by start
};

}  // namespace vellaro::testing
