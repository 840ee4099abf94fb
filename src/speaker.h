// The Speaker owns the two outside programs that turn a request into sound:
// the piper engine, which reads the text on stdin and writes a WAV file at
// cfg.TmpWAV, and ALSA's aplay, which plays it. synthesize and playWAV each
// run one child to its end; Stop kills whichever child runs at that moment.
// Speak drives one spoken request from the choice of voice to the end of
// playback and reports its progress to the client.
//
// With a phrase cache configured, Speak plays a request it has spoken before
// from the cache without running the engine, and stores what the engine
// makes for the next time (see cache.h).
//
// Thread safety: one thread at a time runs jobs (synthesize, playWAV, Speak);
// Stop and Shutdown may be called from any thread at any moment. `mu` is held
// only to start and register a child, to empty a slot and while kills are
// sent; never while a child is awaited. The process must not ignore SIGCHLD
// (children have to stay waitable); SIGPIPE needs no set-up (see child.h).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"
#include "child.h"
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
  // " — stderr: " and the trimmed error output when there was any. After
  // Shutdown it starts nothing and fails with "speaker is shut down".
  // `stopped`, when given, tells whether Stop (or Shutdown) ended the run: a
  // child that dies by a signal of its own is a failure, not a stop.
  Status synthesize(const Request& req, const std::string& voicePath, bool* stopped = nullptr);

  // Runs "aplay -q <TmpWAV>" (with AudioDevice set, "aplay -q -D <device>
  // <TmpWAV>") once, to its end, with the daemon's environment, standard
  // input and output on /dev/null and standard error collected (bounded like
  // the engine's). Success on exit status 0; otherwise the outcome's error
  // text. Fails like synthesize after Shutdown. `errorOutput`, when given,
  // receives the player's error output, untrimmed, whatever the outcome.
  Status playWAV(bool* stopped = nullptr, std::string* errorOutput = nullptr);

  // Kills the running engine or player, if any, and returns without waiting.
  void Stop();

  // Stop, and refuse every later start: for shutdown, so that a job about to
  // start a child cannot leave one running once the process has exited.
  void Shutdown();

  // One spoken request, reported through sendStatus to req.From: the voice
  // check, "SPEAKING", the engine, the player and "DONE" or an "ERROR:" line,
  // each step logged. A child killed by Stop ends the job without a status.
  // A cache hit replaces the engine's run by a copy of the cached WAV to
  // TmpWAV; after a miss, the engine's WAV is stored once playback has ended.
  void Speak(const Request& req, StatusQueue& statusCh);

 private:
  // REQUIRES: mu is held.
  void killLocked();

  // Starts the child and registers it in `slot`, as one step under mu.
  // REQUIRES: mu is not held.
  // `refused` is set when Shutdown forbids any start.
  Result<Child> startInSlot(const ChildSpec& launch, ChildSlot& slot, bool& refused);
  // Empties `slot` if it still holds `child`; true when Stop had emptied it
  // first, that is, when Stop killed the child. REQUIRES: mu is not held.
  bool emptySlot(ChildSlot& slot, const Child& child);
  // Plays TmpWAV, then, unless `storeKey` is empty, stores TmpWAV in the
  // cache under it, then logs and reports the playback's outcome.
  void playAndReport(const std::string& dest, StatusQueue& statusCh, const std::string& storeKey);
  // Runs one registered child to its end: the whole of synthesize and playWAV
  // but for the choice of command. `errOut` receives its error output;
  // `stopped`, whether Stop or Shutdown ended the run.
  Result<ChildOutcome> run(const ChildSpec& launch, ChildSlot& slot, std::string_view input,
                           std::string& errOut, bool& stopped);

  const Config cfg;
  // Used by Speak alone, so only by the one job thread: no lock.
  PhraseCache cache;

  std::mutex mu;
  ChildSlot piperCmd;   // guarded by mu
  ChildSlot aplayCmd;   // guarded by mu
  bool closed = false;  // guarded by mu; set by Shutdown, never cleared
};

// The engine's optional arguments for `req`: "--length_scale" and
// "--noise_scale", each with its value, for the scales above zero.
std::vector<std::string> scaleArguments(const Request& req);

// `value` in the "%.3f" form: fixed-point with three decimals, "+Inf" for
// positive infinity.
std::string formatScale(double value);

// `env` with LD_LIBRARY_PATH set, in a single entry, to `libDir` followed by
// ":" and the old value when that was non-empty. The old value is the first
// entry's, as getenv would read it.
std::vector<std::string> engineEnvironment(std::vector<std::string> env, std::string_view libDir);

}  // namespace vellaro
