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
// A STOP ends the request it was aimed at for good, whatever instant it comes
// at: every request is admitted with a JobTicket, and once a Stop has come
// after the admission, the request's job starts no child and queues no status
// any more. A child that runs is killed. So after the STOP's READY the client
// hears nothing more of that request.
//
// Thread safety: one thread at a time runs jobs (synthesize, playWAV, Speak);
// Admit, Current, Stop and Shutdown may be called from any thread at any
// moment. `mu` is held only to start and register a child, to empty a slot,
// to queue a job's status and while kills are sent; never while a child is
// awaited. The process must not ignore SIGCHLD
// (children have to stay waitable); SIGPIPE needs no set-up (see child.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"
#include "child.h"
#include "config.h"
#include "error.h"
#include "resident_engine.h"
#include "status.h"
#include "udp.h"

namespace vellaro {

// The reachable side of a running child: what Stop needs to kill it. The
// pidfd belongs to the thread that started the child, which closes it after
// reaping; a kill through it can never reach a recycled pid.
struct ChildSlot {
  pid_t pid = -1;
  int pidfd = -1;      // -1 when the slot is empty
  bool owned = false;  // the pidfd is the slot's own copy, closed when emptied
  bool empty() const { return pidfd < 0; }
};

// What a request was admitted with: how many stops the Speaker had seen then.
// A ticket without a count belongs to no request; only Shutdown refuses it.
struct JobTicket {
  std::optional<uint64_t> stopsSeen;
};

// How a child's run ended with respect to STOP.
struct StopMark {
  bool refused = false;  // never started: the request had been stopped (or shut down)
  bool killed = false;   // started, and then killed by Stop or Shutdown
  bool any() const { return refused || killed; }
};

// The end of one job: its final status ("DONE" or an "ERROR:" line) for
// `dest`, or nothing when the job was stopped. The final status is queued by
// whoever frees the daemon for the next request, once it has done so, so that
// a client answering it at once is never told BUSY.
struct JobEnd {
  std::string dest;
  std::optional<std::string> final;
};

class Speaker {
 public:
  explicit Speaker(Config config);
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;
  ~Speaker();  // ends the resident engine, if any

  // Runs the engine once, to its end, with req.Text on stdin. Success on exit
  // status 0; otherwise the outcome's error text, followed by
  // " — stderr: " and the trimmed error output when there was any. After
  // Shutdown it starts nothing and fails with "speaker is shut down".
  // `stop`, when given, tells whether Stop (or Shutdown) ended the run or kept
  // it from starting: a child that dies by a signal of its own is a failure,
  // not a stop. With a ticket, a Stop that came after the ticket's admission
  // refuses the start.
  Status synthesize(const Request& req, const std::string& voicePath, StopMark* stop = nullptr,
                    JobTicket ticket = {});

  // Runs "aplay -q <TmpWAV>" (with AudioDevice set, "aplay -q -D <device>
  // <TmpWAV>") once, to its end, with the daemon's environment, standard
  // input and output on /dev/null and standard error collected (bounded like
  // the engine's). Success on exit status 0; otherwise the outcome's error
  // text. Fails like synthesize after Shutdown. `errorOutput`, when given,
  // receives the player's error output, untrimmed, whatever the outcome.
  Status playWAV(StopMark* stop = nullptr, JobTicket ticket = {},
                 std::string* errorOutput = nullptr);

  // The ticket of a request admitted now. Called by the dispatcher when it
  // accepts a request, so that a STOP it handles later ends that request even
  // if its job has not begun yet.
  JobTicket Admit();

  // False once a Stop (or Shutdown) has come after `ticket` was admitted.
  bool Current(JobTicket ticket);

  // Kills the running engine or player, if any, ends every request admitted
  // so far, and returns without waiting. A resident engine stays loaded: the
  // job that used it discards the piece it is working on.
  void Stop();

  // Stop, kill the resident engine too, and refuse every later start: for
  // shutdown, so that a job about to start a child cannot leave one running
  // once the process has exited.
  void Shutdown();

  // With the resident engine on, starts it for the first voice without scale
  // arguments, so that the first request does not wait for the voice to load
  // either. Runs on the job thread, before any job. A failure is logged.
  void Preload();

  // One spoken request admitted with `ticket`: the voice check, "SPEAKING"
  // (queued here, unless stopped), the engine, the player, each step logged.
  // Returns the final status ("DONE" or an "ERROR:" line) for the caller to
  // queue; nothing when a Stop came after the admission, which the job logs as
  // "[INFO] Synthesis interrupted by STOP" (nothing played yet) or "[INFO]
  // Playback interrupted by STOP". A cache hit replaces the engine's run by a
  // copy of the cached WAV to TmpWAV; after a miss, the engine's WAV is stored
  // once playback has ended. Before the engine runs, TmpWAV is made afresh
  // (PrepareOutputFile); when that fails, the job ends with "ERROR:synthesis
  // failed: " and its text.
  JobEnd Speak(const Request& req, StatusQueue& statusCh, JobTicket ticket);

  // Admits `req` and speaks it, queueing the final status itself: for callers
  // that have no busy mark to clear first.
  void Speak(const Request& req, StatusQueue& statusCh);

  // A seam for tests: when set, called by the job thread at named points
  // ("engine", "engine-done", "fetched", "played", "stored"), so that a test
  // can act (for example Stop) at exactly that moment. Set it before a job
  // starts; nothing else touches it.
  std::function<void(std::string_view point)> testPoint;

  // How long the resident engine may leave a line unanswered (see
  // AnswerRule); empty for the default. A seam for tests, copied into each
  // engine the Speaker starts: set it before the first job.
  AnswerRule answerBound;

 private:
  // Kills the children in the slots (the resident engine only when
  // `withResident`) and wakes the job. REQUIRES: mu is held.
  void killLocked(bool withResident);
  // True when `ticket` may no longer start children or queue statuses.
  // REQUIRES: mu is held.
  bool refusedLocked(JobTicket ticket) const;

  // Queues a job's status unless the job's request has been stopped; under
  // mu, so that a Stop's READY, queued after Stop returns, comes after it.
  void report(JobTicket ticket, StatusQueue& statusCh, const std::string& dest,
              std::string message);
  void reachPoint(std::string_view point) {
    if (testPoint) testPoint(point);
  }

  // Starts the child and registers it in `slot`, as one step under mu.
  // REQUIRES: mu is not held.
  // `refused` is set when a Stop after the ticket, or Shutdown, forbids it.
  // With `ownCopy`, the slot gets a copy of the pidfd that it owns: for
  // children whose owner reaps them while Stop may still kill them.
  Result<Child> startInSlot(const ChildSpec& launch, ChildSlot& slot, JobTicket ticket,
                            bool& refused, bool ownCopy = false);
  // Empties `slot` if it still holds `child`; true when Stop had emptied it
  // first, that is, when Stop killed the child. REQUIRES: mu is not held.
  bool emptySlot(ChildSlot& slot, const Child& child);
  // Plays TmpWAV, then, unless `storeKey` is empty, stores TmpWAV in the
  // cache under it if it is still the file `made`, then logs the playback's
  // outcome and returns the final status.
  JobEnd playAndReport(const std::string& dest, JobTicket ticket, const std::string& storeKey,
                       const FileId& made);
  // Runs one registered child to its end: the whole of synthesize and playWAV
  // but for the choice of command. `errOut` receives its error output;
  // `stop`, whether Stop or Shutdown ended the run or kept it from starting.
  Result<ChildOutcome> run(const ChildSpec& launch, ChildSlot& slot, std::string_view input,
                           JobTicket ticket, std::string& errOut, StopMark& stop);

  // The streaming side (streaming_job.cc): the resident engine makes the
  // request piece by piece, a streaming player plays each piece as it comes.
  JobEnd speakStreaming(const Request& req, const std::string& voicePath, int64_t voice,
                        JobTicket ticket, StatusQueue& statusCh, const std::string& dest,
                        const std::string& storeKey);
  // Makes `resident` serve `key`: restarts an engine that ended while idle,
  // replaces one for another key, discards what a stopped request left, or
  // starts one. `stop` tells whether a Stop kept it from finishing.
  Status ensureEngine(const EngineKey& key, JobTicket ticket, StopMark& stop);
  // Closes the resident engine (its input first, a kill after `grace`).
  void dropEngine(std::chrono::milliseconds grace);
  // Empties `slot` if it still holds the copy made by startInSlot; true when
  // Stop (or Shutdown) had emptied it first. REQUIRES: mu is not held.
  bool emptyOwned(ChildSlot& slot, pid_t pid);
  // Takes back the wake-ups of earlier stops.
  void drainWake();
  // One request's stream: its player and its copy at TmpWAV.
  class Stream;

  const Config cfg;
  // Used by Speak alone, so only by the one job thread: no lock.
  PhraseCache cache;

  // Readable after a Stop (an eventfd): the streaming job's waits watch it.
  // Written by Stop and Shutdown, read by the job thread.
  const int wakeFd;

  // The loaded engine between jobs, and its process; the job thread alone
  // touches them.
  std::unique_ptr<ResidentEngine> resident;
  pid_t residentPid = -1;

  std::mutex mu;
  ChildSlot piperCmd;     // guarded by mu
  ChildSlot aplayCmd;     // guarded by mu
  ChildSlot residentCmd;  // guarded by mu; owned copy; killed by Shutdown only
  bool closed = false;    // guarded by mu; set by Shutdown, never cleared
  uint64_t stops = 0;     // guarded by mu; Stop and Shutdown calls so far
};

// Logs "[WARN] Player error output: %q" with the trimmed `output`, unless it
// is empty: after a playback failure, ALSA's reason.
void logPlayerOutput(std::string_view output);

// Logs the interruption line for a job stopped before (`played` false) or
// after its player started, and ends the job without a final status.
JobEnd interrupted(std::string dest, bool played);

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
