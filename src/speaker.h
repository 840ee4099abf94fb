// The Speaker owns the two outside programs that turn a request into sound:
// the piper engine, which reads the text on stdin and writes a WAV file at
// cfg.TmpWAV, and ALSA's aplay, which plays it. synthesize and playWAV each
// run one child to its end; Stop kills whichever child runs at that moment.
// Speak drives one spoken request from the choice of voice to the end of
// playback and reports its progress to the client.
//
// Thread safety: one thread at a time runs jobs (synthesize, playWAV, Speak);
// Stop and Shutdown may be called from any thread at any moment. `mu` is held
// only to start and register a child, to empty a slot and while kills are
// sent; never while a child is awaited.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "config.h"
#include "error.h"
#include "status.h"
#include "udp.h"

namespace vellaro {

// The reachable side of a running child: what Stop needs to kill it. The
// pidfd belongs to the thread that started the child, which closes it after
// reaping; a kill through it can never reach a recycled pid.
struct ChildSlot {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the slot is empty
  bool empty() const { return pidfd < 0; }
};

class Speaker {
 public:
  explicit Speaker(Config config);
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Runs the engine once, to its end, with req.Text on stdin. Success on exit
  // status 0; otherwise the outcome's error text, followed by
  // " — stderr: " and the trimmed error output when there was any.
  Status synthesize(const Request& req, const std::string& voicePath);

  // Runs "aplay -q <TmpWAV>" once, to its end.
  Status playWAV();

  // Kills the running engine or player, if any, and returns without waiting.
  void Stop();

  // Stop, and refuse every later start: for shutdown, so that a job about to
  // start a child cannot leave one running once the process has exited.
  void Shutdown();

  // One spoken request, reported through sendStatus to req.From.
  void Speak(const Request& req, StatusQueue& statusCh);

 private:
  // REQUIRES: mu is held.
  void killLocked();

  const Config cfg;

  std::mutex mu;
  ChildSlot piperCmd;   // guarded by mu
  ChildSlot aplayCmd;   // guarded by mu
  bool closed = false;  // guarded by mu; set by Shutdown, never cleared
};

}  // namespace vellaro
