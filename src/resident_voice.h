// The resident engine's whole life, in one room: preloaded before the first
// request, started when a request needs it, replaced when a request asks for
// another voice or other scales, started again after it ended, and dropped at
// the end. Between requests it also throws away what a stopped request left
// in the engine. The streaming way asks it for an engine that is ready for a
// request, and the engine (resident_engine.h) makes the pieces.
//
// The process is started through JobChildren in the Speaker's resident slot,
// which only Shutdown kills; everything else here runs on the job thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>

#include "config.h"
#include "error.h"
#include "resident_engine.h"
#include "speech_way.h"
#include "start_plan.h"

namespace vellaro {

class ResidentVoice {
 public:
  // `cfg`, `children` and `answerBound` (the test seam of resident_engine.h)
  // must outlive this object.
  ResidentVoice(const Config& cfg, JobChildren& children, const AnswerRule& answerBound);
  ResidentVoice(const ResidentVoice&) = delete;
  ResidentVoice& operator=(const ResidentVoice&) = delete;
  ~ResidentVoice();  // ends the engine at once

  // Starts the engine for the first voice without scale arguments, so that
  // the first request does not wait for the voice to load. A failure is
  // logged ("[WARN] Resident engine not preloaded: ...").
  void Preload();

  // An engine that serves `key` and has nothing outstanding: the one loaded,
  // or a new one when there is none, when it ended while idle or failed
  // while a stopped request's lines were thrown away (logged as warnings),
  // or when it serves another key (a changed voice file is logged). Fails with the reason the
  // engine could not be started, or "stopped" when `wakeFd` (-1: none) became readable while
  // a stopped request's lines were thrown away, or when a Stop after `ticket` refused the
  // start. Never takes the wake-up: the caller's later waits see it too.
  Result<ResidentEngine*> Ready(const EngineKey& key, JobTicket ticket, int wakeFd);

  // After a request: an engine that has ended is dropped, so that the next
  // request starts a new one.
  void Settle();

  // What the loaded engine has shown of its pace, for planning when a
  // request's playback may start; a new engine starts from the priors.
  EngineRate& Rate() { return rate_; }
  // When the loaded engine was started: a request that began before has its
  // first answer include the voice's load, which says nothing of its pace.
  std::chrono::steady_clock::time_point StartedAt() const { return startedAt_; }

 private:
  // Closes the engine (its input first, a kill after `grace`) and empties the
  // resident slot.
  void drop(std::chrono::milliseconds grace);
  Status start(const EngineKey& key, JobTicket ticket);

  const Config& cfg_;
  JobChildren& children_;
  const AnswerRule& answerBound_;
  std::unique_ptr<ResidentEngine> engine_;
  pid_t pid_ = -1;  // the engine's process, as registered in the resident slot
  EngineRate rate_;
  std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace vellaro
