// SPDX-License-Identifier: MIT
// The daemon's entry point: start-up (logging, banner, extension directory,
// configuration, settings report), then the run loop, which starts the tasks
// and waits on requests and signals for the dispatcher (dispatcher.h).
//
// Threads: the main thread (start-up, then the dispatcher), the command
// listener, the status sender, the optional heartbeat, the signal watcher and
// the one speech-job thread.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "cache.h"
#include "config.h"
#include "dispatcher.h"
#include "log.h"
#include "notify.h"
#include "queue.h"
#include "speaker.h"
#include "start_thread.h"
#include "status.h"
#include "text.h"
#include "udp.h"

namespace vellaro {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The directory of the running executable, from /proc/self/exe.
Result<std::string> executableDir() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Error{"readlink /proc/self/exe: " + ErrnoText(errno)};
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // Linux marks an executable that was deleted while running; the mark is not
  // part of the directory.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Error{"executable path is not absolute: " + path};
  return slash == 0 ? std::string("/") : CleanPath(std::string_view(path).substr(0, slash));
}

Config startUp() {
  InitLog();
  const std::string rule = "[INFO] ============================================";
  Log(rule);
  Log("[INFO]  Vellaro \u2014 Starting");
  Log(rule);
  // A device's journal must say which release runs.
  Log("[INFO] Version " VELLARO_VERSION);

  std::string extDir = envValue("TTS_EXTENSION_DIR");
  if (extDir.empty()) {
    Result<std::string> dir = executableDir();
    if (!dir.ok()) LogFatal("[FATAL] Cannot determine executable path: " + dir.text());
    extDir = dir.value();
    Log("[WARN] TTS_EXTENSION_DIR not set \u2014 using binary directory: " + extDir);
  }
  Log("[INFO] Extension directory: " + extDir);

  std::string configPath = envValue("TTS_CONFIG");
  const bool configNamed = !configPath.empty();
  if (configPath.empty()) configPath = CleanPath(extDir + "/config.json");
  Log("[INFO] Config path: " + configPath);
  // A missing config.json in the extension is the ordinary case; a file that
  // someone named on purpose and that is not there is a mistake worth a line.
  if (configNamed && ConfigFileMissing(configPath)) {
    Log("[WARN] TTS_CONFIG names a file that does not exist: " + configPath +
        " \u2014 using defaults");
  }

  Config cfg = Load(configPath, extDir);

  const std::vector<std::string> problems = cfg.Validate();
  for (const std::string& p : problems) Log("[ERROR] Config validation: " + p);
  if (!problems.empty()) {
    LogFatal("[FATAL] " + std::to_string(problems.size()) +
             " configuration problem(s) found \u2014 cannot start");
  }

  Log("[INFO] Listen port  : " + std::to_string(cfg.ListenPort));
  Log("[INFO] Status port  : " + std::to_string(cfg.StatusPort));
  Log("[INFO] Piper binary : " + cfg.PiperBin);
  Log("[INFO] Voices loaded: " + std::to_string(cfg.Voices.size()));
  for (size_t i = 0; i < cfg.Voices.size(); ++i) {
    Log("[INFO]   Voice " + std::to_string(i + 1) + ": " + BaseName(cfg.Voices[i]));
  }
  // The opt-in settings are reported only when they are in use.
  if (PhraseCacheEnabled(cfg)) {
    Log("[INFO] Phrase cache : " + cfg.CacheDir + " (" + std::to_string(cfg.CacheMaxMB) + " MiB)");
  } else if (!cfg.CacheDir.empty()) {
    Log("[WARN] Phrase cache disabled: cache_max_mb is " + std::to_string(cfg.CacheMaxMB));
  }
  if (!cfg.AudioDevice.empty()) Log("[INFO] Audio device : " + cfg.AudioDevice);
  if (cfg.ResidentEngine) Log("[INFO] Resident engine: on");
  if (!cfg.ListenAddress.empty()) Log("[INFO] Listen address: " + cfg.ListenAddress);
  if (!cfg.AllowedSenders.empty()) {
    std::string senders;
    for (const std::string& s : cfg.AllowedSenders) senders += (senders.empty() ? "" : ", ") + s;
    Log("[INFO] Allowed senders: " + senders);
  }
  return cfg;
}

// The signals that end the daemon in an orderly way: each one's default
// action would end it too, but without a log line and with the engine or the
// player left running. SIGQUIT gives up its core dump for the same reason.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// Starts one of the tasks that live as long as the process. The daemon is no
// use without any of them, so a thread the system refuses ends it.
template <class F>
void startTask(const std::string& name, F&& fn) {
  Result<std::thread> thread = StartThread(std::forward<F>(fn));
  if (!thread.ok()) LogFatal("[FATAL] Cannot start the " + name + ": " + thread.text());
  thread.value().detach();
}

[[noreturn]] void runLoop(const Config& cfg) {
  // The ending signals are blocked before the first thread starts, so every
  // thread inherits the mask and the signals can only be taken by the
  // watcher below; children get a clean mask when they start.
  sigset_t watched;
  sigemptyset(&watched);
  for (const int sig : kEndingSignals) sigaddset(&watched, sig);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  // Read before any thread starts: it takes its variables out of the
  // environment that the children inherit.
  ServiceNotifier serviceManager = ServiceNotifier::FromEnvironment();
  SetServiceStatusSocket(serviceManager.socketAddress());

  // The dispatcher waits on requests and signals together through one
  // notifier that both queues poke.
  Notifier wake;
  BoundedQueue<Request> requestCh(8, &wake);
  StatusQueue statusCh(16);

  // Both sockets are open before READY=1 goes out, so that a request sent
  // the moment the service manager hears of the daemon waits in the command
  // socket, and its answer has a socket to leave by. Each is then served by
  // a task of its own.
  // Both settings passed Validate, so neither can fail here.
  Result<std::optional<BindAddress>> listenAt = CommandAddress(cfg.ListenAddress);
  Result<SenderGate> gate = CommandGate(cfg.AllowedSenders);
  if (!listenAt.ok()) LogFatal("[FATAL] " + listenAt.text());
  if (!gate.ok()) LogFatal("[FATAL] " + gate.text());
  const int commandFd = bindCommandSocket(cfg.ListenPort, listenAt.value());
  const int statusFd = openStatusSender(cfg.StatusPort);
  startTask("command listener", [commandFd, &requestCh, g = std::move(gate.value())]() mutable {
    serveCommands(commandFd, requestCh, std::move(g));
  });
  startTask("status sender",
            [statusFd, &cfg, &statusCh] { serveStatus(statusFd, cfg.StatusPort, statusCh); });
  if (cfg.HeartbeatInterval > 0) {
    startTask("heartbeat", [&cfg, &statusCh] { runHeartbeat(cfg, statusCh); });
  }

  BoundedQueue<int> sigCh(1, &wake);
  startTask("signal watcher", [&sigCh, watched] {
    for (;;) {
      int sig = 0;
      if (sigwait(&watched, &sig) == 0) sigCh.TryPut(sig);  // a full sigCh drops it
    }
  });

  Speaker speaker(cfg);
  SpeechJobs jobs(speaker, statusCh, requestCh);
  if (Status s = jobs.Launch(); !s.ok())
    LogFatal("[FATAL] Cannot start the speech job: " + s.text());
  Log("[INFO] TTS daemon ready");
  serviceManager.Ready();
  NotifyStatus("idle");
  jobs.Open();

  Dispatcher dispatcher(speaker, jobs, statusCh, serviceManager);
  bool signalsFirst = false;
  for (;;) {
    // Fed from this loop, so that a dispatcher that stops taking requests
    // stops feeding the watchdog.
    serviceManager.KeepAlive();
    const uint64_t epoch = wake.Epoch();
    std::optional<int> sig;
    std::optional<Request> req;
    // Neither queue has priority: alternate which one is looked at first.
    if (signalsFirst) {
      sig = sigCh.TryTake();
      if (!sig) req = requestCh.TryTake();
    } else {
      req = requestCh.TryTake();
      if (!req) sig = sigCh.TryTake();
    }
    signalsFirst = !signalsFirst;

    if (sig) {
      dispatcher.Signal(*sig);
      ::_exit(0);
    }
    if (req) {
      dispatcher.Handle(std::move(*req));
    } else if (const auto due = serviceManager.NextKeepAlive()) {
      wake.WaitPastUntil(epoch, *due);
    } else {
      wake.WaitPast(epoch);
    }
  }
}

}  // namespace
}  // namespace vellaro

int main() {
  // A child that closes its input early must not take the daemon down with
  // SIGPIPE; write errors are handled where they occur.
  ::signal(SIGPIPE, SIG_IGN);
  const vellaro::Config cfg = vellaro::startUp();
  vellaro::runLoop(cfg);
}
