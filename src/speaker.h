// SPDX-License-Identifier: MIT
// The Speaker owns the outside programs that turn a request into sound: the
// piper engine, which reads the text on stdin and writes a WAV file at
// cfg.TmpWAV, and ALSA's aplay, which plays it. synthesize and playWAV each
// run one child to its end; Stop kills whichever child runs at that moment.
// Speak drives one spoken request from the choice of voice to the end of
// playback and reports its progress to the client (speech_job.cc).
//
// A request's audio comes from the phrase cache (cache.h), copied to TmpWAV
// for the file player, or else from the one way of speaking (SpeechWay,
// speech_way.h) chosen at construction:
//   the per-request way (per_request_way.h): synthesize -> TmpWAV -> playWAV
//   the streaming way (streaming_way.h): the resident engine -> pieces -> the
//   stream player
// A way reaches the Speaker's children only through JobChildren and reports
// what happened; whatever the way, Speak alone decides whether that was a
// STOP, logs the outcome and returns the final status.
//
// A STOP ends the request it was aimed at for good, whatever instant it comes
// at: every request is admitted with a JobTicket, and once a Stop has come
// after the admission, the request's job starts no child and queues no status
// any more. A child that runs is killed. So after the STOP's READY the client
// hears nothing more of that request. STOP is decided here alone.
//
// Thread safety: one thread at a time runs jobs (synthesize, playWAV, Speak,
// Preload); Admit, Current, Stop and Shutdown may be called from any thread
// at any moment. `mu` is held only to start and register a child, to empty a
// slot, to queue a job's status and while kills are sent; never while a child
// is awaited. The process must not ignore SIGCHLD (children have to stay
// waitable); SIGPIPE needs no set-up (see child.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache.h"
#include "child.h"
#include "config.h"
#include "error.h"
#include "lexicon.h"
#include "speech_kit.h"
#include "speech_way.h"
#include "status.h"
#include "test_seams.h"
#include "thread_annotations.h"
#include "udp.h"
#include "warm_list.h"

namespace vellaro {

// The end of one job: its final status ("DONE" or an "ERROR:" line) for
// `dest`, or nothing when the job was stopped. The final status is queued by
// whoever frees the daemon for the next request, once it has done so, so that
// a client answering it at once is never told BUSY.
struct JobEnd {
  std::string dest;
  std::optional<std::string> final;
};

class Speaker : public JobChildren {
 public:
  explicit Speaker(Config config);
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;
  ~Speaker() override;  // ends the resident engine, if any

  // Runs the engine once, to its end, with req.Text on stdin. Success on exit
  // status 0; otherwise FailureText of the outcome and the error output.
  // After Shutdown it starts nothing and fails with "speaker is shut down".
  // With a ticket, a Stop that came after the ticket's admission refuses the
  // start ("stopped").
  // `output`, when given, is written instead of TmpWAV.
  Status synthesize(const Request& req, const std::string& voicePath, JobTicket ticket = {},
                    const std::string& output = {});

  // Runs "aplay -q <TmpWAV>" (with AudioDevice set, "aplay -q -D <device>
  // <TmpWAV>") once, to its end, with the daemon's environment, standard
  // input and output on /dev/null and standard error collected (bounded like
  // the engine's). Success on exit status 0; otherwise the outcome's error
  // text. Fails like synthesize after Shutdown or a Stop. `player`, when given,
  // receives whether the player started and its error output, whatever the
  // outcome.
  Status playWAV(JobTicket ticket = {}, PlayerRun* player = nullptr);

  // The ticket of a request admitted now. Called by the dispatcher when it
  // accepts a request, so that a STOP it handles later ends that request even
  // if its job has not begun yet.
  JobTicket Admit() EXCLUDES(mu);

  // False once a Stop (or Shutdown) has come after `ticket` was admitted.
  bool Current(JobTicket ticket) EXCLUDES(mu) override;

  // Kills the running engine or player, if any, ends every request admitted
  // so far, and returns without waiting. A resident engine stays loaded: the
  // job that used it discards the piece it is working on.
  void Stop() EXCLUDES(mu);

  // Stop, kill the resident engine too, and refuse every later start: for
  // shutdown, so that a job about to start a child cannot leave one running
  // once the process has exited.
  void Shutdown() EXCLUDES(mu);

  // Reads the pronunciation list, if one is configured, and logs what that
  // said. With the resident engine on, then starts it for the first voice
  // without scale arguments, so that the first request does not wait for the
  // voice to load either. Runs on the job thread, before any job. A failure is
  // logged.
  void Preload();

  // One spoken request admitted with `ticket`: the voice check, "SPEAKING"
  // (queued here, unless stopped), the audio made and played one of the three
  // ways, each step logged. Returns the final status ("DONE" or an "ERROR:"
  // line) for the caller to queue; nothing when a Stop came after the
  // admission, which the job logs as "[INFO] Synthesis interrupted by STOP"
  // (nothing played yet) or "[INFO] Playback interrupted by STOP". A cache
  // hit replaces the engine's run by a copy of the cached WAV to TmpWAV;
  // after a miss, the engine's WAV is stored once playback has ended. Before
  // the engine runs, TmpWAV is made afresh (PrepareOutputFile); when that
  // fails, the job ends with "ERROR:synthesis failed: " and its text. With a
  // pronunciation list, the list is looked at again (its lines logged) and
  // the engine and the cache key get the respelt text; the log line keeps
  // the client's.
  JobEnd Speak(const Request& req, StatusQueue& statusCh, JobTicket ticket);

  // Warming: the warm list (cache_warm) made into the cache by the job
  // thread while it has no request, one step at a time, invisibly: no
  // status, no busy mark, one log line when it starts and one when it ends.
  // Job thread only, but for Interrupt.
  //
  // True while there is warming to do: after start-up, and again once a
  // listed voice's files have changed (WarmCheck).
  bool WarmWanted() const { return warmWanted; }
  // Before each step: takes back the wake-ups, so that during the step a
  // readable one means that a request or a STOP wants the job thread.
  void WarmBegin() { (void)takeWake(); }
  // One step: the plan (and the opening line), one entry made, or the end
  // (the marks settled and the closing line).
  void WarmStep();
  // After a job: warming is wanted again when a listed voice's files have
  // changed since the last warming.
  void WarmCheck();
  // Gives the job thread back to a request: wakes a warm step's waits and
  // kills its per-request engine. Only while a warm step runs, never a job.
  void Interrupt() EXCLUDES(mu);

  // Admits `req` and speaks it, queueing the final status itself: for callers
  // that have no busy mark to clear first.
  void Speak(const Request& req, StatusQueue& statusCh);

  // JobChildren: the way in for the ways of speaking (see speech_way.h).
  Result<Child> StartChild(const ChildSpec& launch, ChildRole role, JobTicket ticket)
      EXCLUDES(mu) override;
  void ReleaseChild(ChildRole role, pid_t pid, bool kill = false) EXCLUDES(mu) override;

  // ---- Test seams (test_seams.h). The daemon sets neither; set them before
  // the first job, and nothing else touches them. ----
  // Called by the job thread at named points ("engine", "engine-done",
  // "fetched", "played", "stored", and the streaming way's own), so that a
  // test can act (for example Stop) at exactly that moment.
  PointHook testPoint;
  // How long the resident engine may leave a line unanswered; empty for the
  // engine's own bound. Copied into each engine the Speaker starts.
  AnswerRule answerBound;
  // JobChildren's way to testPoint.
  void ReachPoint(std::string_view point) override {
    if (testPoint) testPoint(point);
  }

 private:
  // The reachable side of a running child: what Stop needs to kill it. The
  // slot owns its copy of the pidfd, closed when the slot is emptied, so a
  // kill through it can never reach a recycled pid.
  struct ChildSlot {
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the slot is empty
    bool empty() const { return pidfd < 0; }
  };

  ChildSlot& slotLocked(ChildRole role) REQUIRES(mu);
  // Kills the children in the slots (the resident engine only when
  // `withResident`) and wakes the streaming way's waits.
  void killLocked(bool withResident) REQUIRES(mu);
  // True when `ticket` may no longer start children or queue statuses.
  bool refusedLocked(JobTicket ticket) const REQUIRES(mu);

  // Queues a job's status unless the job's request has been stopped; under
  // mu, so that a Stop's READY, queued after Stop returns, comes after it.
  // A non-empty `serviceStatus` goes to the service manager the same way, so
  // that it cannot overtake the "idle" that follows a Stop.
  void report(JobTicket ticket, StatusQueue& statusCh, const std::string& dest, std::string message,
              std::string_view serviceStatus = {}) EXCLUDES(mu);

  // Runs one registered child to its end: the whole of synthesize and playWAV
  // but for the choice of command. `errOut` receives its error output;
  // `started`, whether the child was started at all.
  Result<ChildOutcome> run(const ChildSpec& launch, ChildRole role, std::string_view input,
                           JobTicket ticket, std::string& errOut, bool& started);
  // The wake-up of the job beginning now: earlier ones are taken back, once
  // per request, so that from here on a readable descriptor means a Stop of
  // this request. Nothing else reads it.
  Result<int> takeWake();

  // The one place that tells a request's outcome: stores a finished
  // utterance in the cache under `storeKey`, logs the outcome line and
  // returns the final status, or none once the request has been stopped.
  JobEnd tell(std::string dest, JobTicket ticket, const Spoken& spoken,
              const std::string& storeKey);

  const Config cfg;
  // Used by Speak alone, so only by the one job thread: no lock.
  PhraseCache cache;
  // The pronunciation list, looked at again at each request; the job thread
  // alone, like the cache.
  LexiconFile lexicon;
  // What the player gets around the speech; the job thread alone.
  SpeechKit kit;

  // Readable after a Stop (an eventfd): the ways' waits watch it.
  // Written by Stop and Shutdown, read by the job thread. `fd` is -1 when it
  // could not be made, and `error` says why.
  struct Wake {
    int fd = -1;
    std::string error;
  };
  static Wake makeWake();
  const Wake wake;

  // Warming's state; the job thread alone.
  WarmList warmList;
  bool warmWanted = false;
  std::optional<WarmPlan> warmPlan;
  size_t warmNext = 0;  // in warmPlan->missing
  size_t warmMade = 0;
  std::chrono::steady_clock::time_point warmBegun;
  // The listed voices' files as the last plan found them.
  std::map<std::string, std::optional<VoiceFiles>> warmFiles;
  std::string voicePathOf(const Request& req) const;
  std::map<std::string, std::optional<VoiceFiles>> stampWarmVoices() const;

  // The way chosen at construction (the streaming way with the resident
  // engine on, else the per-request way); the job thread alone.
  std::unique_ptr<SpeechWay> way;

  Mutex mu;
  ChildSlot piperCmd GUARDED_BY(mu);     // the per-request engine
  ChildSlot aplayCmd GUARDED_BY(mu);     // the file player or the stream player
  ChildSlot residentCmd GUARDED_BY(mu);  // the resident engine; killed by Shutdown only
  bool closed GUARDED_BY(mu) = false;    // set by Shutdown, never cleared
  uint64_t stops GUARDED_BY(mu) = 0;     // Stop and Shutdown calls so far
};

// Logs "[WARN] Player error output: %q" with the trimmed `output`, unless it
// is empty: after a playback failure, ALSA's reason.
void logPlayerOutput(std::string_view output);

}  // namespace vellaro
