// SPDX-License-Identifier: MIT
// A way of speaking: what one implements (SpeechWay, at the end), the
// request it is given (Utterance), the narrow way in to the Speaker's
// children (JobChildren), and what it hands back (Spoken), from which the
// Speaker alone writes the outcome line and the final status.
//
// A way of speaking makes the audio of one request and plays it; it never
// logs the request's outcome and never queues a status. STOP is decided by
// the Speaker: a way asks Current, starts its children through StartChild
// (refused once the request is stopped) and lets every wait of its own end
// when the request's wake-up descriptor (Utterance::wake) becomes readable. It
// reports what happened, never whether that was a stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cache.h"
#include "child.h"
#include "error.h"
#include "fileio.h"
#include "udp.h"
#include "warm_list.h"

namespace vellaro {

class SpeechKit;

// What a request was admitted with: how many stops the Speaker had seen then.
// A ticket without a count belongs to no request; only Shutdown refuses it.
struct JobTicket {
  std::optional<uint64_t> stopsSeen;
};

// The kill slots of the Speaker: which child of a request sits where. A
// Stop kills the engine and the player; the resident engine outlives a
// request and is killed by Shutdown alone.
enum class ChildRole { Engine, Player, Resident };

// The Speaker's children as a way of speaking may use them.
class JobChildren {
 public:
  virtual ~JobChildren() = default;

  // Starts `launch` and registers it in the slot of `role`, as one step under
  // the Speaker's lock, so that a Stop finds either nothing or a started
  // child. Once a Stop has come after `ticket`'s admission (or Shutdown),
  // nothing starts and the text is "stopped" ("speaker is shut down"). The
  // slot keeps a copy of the pidfd of its own, so the caller may reap the
  // child when it likes; it calls ReleaseChild first.
  virtual Result<Child> StartChild(const ChildSpec& launch, ChildRole role, JobTicket ticket) = 0;

  // Empties the slot of `role` if it still holds `pid`, killing the child
  // first with `kill` (for an owner that gives up on a child that may still
  // run). A slot that no longer holds it was emptied by a Stop, which killed
  // the child.
  virtual void ReleaseChild(ChildRole role, pid_t pid, bool kill = false) = 0;

  // False once a Stop (or Shutdown) has come after `ticket` was admitted. A
  // way asks it before each step that would make the request go on (a child
  // started, a line sent), so that nothing of a stopped request follows the
  // STOP's READY; what a stop means for the outcome is the Speaker's to say.
  virtual bool Current(JobTicket ticket) = 0;

  // ---- Test seam: calls Speaker::testPoint, if a test set one, with the
  // name of the point the job has reached; does nothing in the daemon. ----
  virtual void ReachPoint(std::string_view point) = 0;
};

// One request as a way of speaking gets it: the voice has been chosen and
// checked, the synthesis line logged and "SPEAKING" queued.
struct Utterance {
  // The request with its text as the engine is to hear it: respelt by the
  // pronunciation list, when one is configured.
  const Request& req;
  const std::string& voicePath;
  JobTicket ticket;
  const std::string& storeKey;  // its phrase cache key; empty when it is not cached
  // Readable from the first Stop after the request's job began (earlier
  // wake-ups were taken back before, once: Current tells of those). A
  // descriptor to poll, never to read. Fails when it could not be made at
  // start-up; only a way that waits on it needs it.
  const Result<int>& wake;
  // The lead-in, chime and tail to play around the speech (speech_kit.h);
  // null when none is configured.
  SpeechKit* kit;
};

// What a way of speaking did with a request: facts only. Whether a failure
// was the work of a STOP is for the Speaker to decide (Current), not the way.
struct Spoken {
  bool played = false;       // the player had started
  std::string engineError;   // making the audio failed, or stopped short
  std::string playerError;   // playing it failed, or stopped short
  std::string playerOutput;  // the player's error output, after a playback failure
  // With no error: TmpWAV holds the whole utterance, written as this file,
  // and may go into the phrase cache. Nothing when it does not.
  std::optional<FileId> made;

  bool ok() const { return engineError.empty() && playerError.empty(); }
  static Spoken EngineFailed(std::string error) {
    Spoken s;
    s.engineError = std::move(error);
    return s;
  }
};

// What a run of the file player leaves besides its result.
struct PlayerRun {
  bool started = false;     // the player's process was started
  std::string errorOutput;  // what it wrote on standard error, untrimmed
};

// A run of the file player as a way reports it: `played` is `s` with `run`;
// `made` goes on to a success.
inline Spoken FilePlayed(const Status& played, PlayerRun run, std::optional<FileId> made) {
  Spoken spoken;
  spoken.played = run.started;
  if (played.ok()) {
    spoken.made = made;
  } else {
    spoken.playerError = played.text();
    spoken.playerOutput = std::move(run.errorOutput);
  }
  return spoken;
}

// One entry of the warm list to make into the cache while the daemon is idle
// (warm_list.h): `text` spoken as `req` asks with `voicePath`, for the entry
// `key` as the warm plan keyed it, marked warm for `tag`.
struct WarmWork {
  const Request& req;
  const std::string& voicePath;
  std::string_view text;  // a piece of req.Text (resident engine) or all of it
  const std::string& key;
  std::string_view tag;
  PhraseCache& cache;
  // Readable when a request or a STOP wants the job thread back.
  int wake = -1;
};

// What became of one WarmWork.
enum class Warmed {
  Made,         // stored (or found stored meanwhile)
  Failed,       // cannot be made now: the engine failed, or the files moved
  Interrupted,  // given up for a request or a STOP; to be made again later
};

// One way of making a request's audio and playing it: an engine run per
// request into a file for the file player, or an engine kept loaded that
// streams pieces to a stream player. The Speaker holds the one chosen at
// start-up and calls it once per request that the phrase cache could not
// serve, on the job thread; `tell` then turns what it reports into the
// outcome. A way that waits on anything lets the wait end at Utterance::wake.
class SpeechWay {
 public:
  virtual ~SpeechWay() = default;

  // Before the first request: whatever makes the first one faster (a voice
  // loaded). A failure is logged, never fatal.
  virtual void Preload() {}

  // Makes and plays `u`.
  virtual Spoken Speak(const Utterance& u) = 0;

  // Makes `w` into the cache, playing nothing and reporting nothing. Gives
  // up at once when w.wake becomes readable.
  virtual Warmed Warm(const WarmWork& w) = 0;

  // How this way cuts a listed text for warming, and the cache key of one
  // cut of it spoken as `req` asks with `voicePath` (none when the files
  // cannot be examined): the key a request of that text looks up.
  virtual WarmUnit WarmCut() const = 0;
  virtual std::optional<std::string> WarmKey(const Request& req, const std::string& voicePath,
                                             std::string_view text) = 0;
};

}  // namespace vellaro
