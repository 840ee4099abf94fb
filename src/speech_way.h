// What a way of speaking works with, besides the Speaker's own per-request
// engine and file player: the request it is given, the narrow way in to the
// Speaker's children (JobChildren), and what it hands back (Spoken), from
// which the Speaker alone writes the outcome line and the final status.
//
// A way of speaking makes the audio of one request and plays it; it never
// logs the request's outcome and never queues a status. STOP is decided by
// the Speaker: a way asks Current, starts its children through StartChild
// (refused once the request is stopped) and waits on StopWake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "child.h"
#include "error.h"
#include "fileio.h"
#include "udp.h"

namespace vellaro {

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
  // nothing starts: `refused` is set and the text is "stopped" ("speaker is
  // shut down"). The slot keeps a copy of the pidfd of its own, so the caller
  // may reap the child when it likes; it calls ReleaseChild first.
  virtual Result<Child> StartChild(const ChildSpec& launch, ChildRole role, JobTicket ticket,
                                   bool& refused) = 0;

  // Empties the slot of `role` if it still holds `pid`, killing the child
  // first with `kill` (for an owner that gives up on a child that may still
  // run). True when a Stop (or Shutdown) had emptied it first: that is, when
  // it killed the child.
  virtual bool ReleaseChild(ChildRole role, pid_t pid, bool kill = false) = 0;

  // False once a Stop (or Shutdown) has come after `ticket` was admitted.
  virtual bool Current(JobTicket ticket) = 0;

  // A descriptor that becomes readable at the next Stop or Shutdown, for a
  // poll that must end at once then; wake-ups of earlier stops are taken back
  // first (Current tells of those). Fails when the descriptor could not be
  // made at start-up.
  virtual Result<int> StopWake() = 0;

  // The test seam (Speaker::testPoint) at the named point.
  virtual void ReachPoint(std::string_view point) = 0;
};

// One request as a way of speaking gets it: the voice has been chosen and
// checked, the synthesis line logged and "SPEAKING" queued.
struct Utterance {
  const Request& req;
  const std::string& voicePath;
  JobTicket ticket;
  const std::string& storeKey;  // its phrase cache key; empty when it is not cached
};

// How a way of speaking ended a request.
struct Spoken {
  enum class Kind { Done, Stopped, SynthesisFailed, PlaybackFailed };
  Kind kind = Kind::Done;
  bool played = false;       // the player had started
  std::string error;         // a failure's text
  std::string playerOutput;  // the player's error output, after a playback failure
  // With Done: TmpWAV holds the whole utterance, written as this file, and
  // may go into the phrase cache. Nothing when it does not.
  std::optional<FileId> made;

  static Spoken Stopped(bool played) { return {Kind::Stopped, played, {}, {}, {}}; }
  static Spoken SynthesisFailed(std::string error) {
    return {Kind::SynthesisFailed, false, std::move(error), {}, {}};
  }
};

}  // namespace vellaro
