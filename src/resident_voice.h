// SPDX-License-Identifier: MIT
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
#include <optional>
#include <span>
#include <string>

#include "config.h"
#include "error.h"
#include "resident_engine.h"
#include "speech_way.h"
#include "start_plan.h"

namespace vellaro {

// What a stopped request left in the engine, and whether to wait for it.
// The next request waits for the engine to finish those lines before its
// own first line is taken up, or for a new engine to load its voice: the
// cheaper of the two should win, so that the request after a STOP (an
// alarm, often) waits no longer than a fresh engine would.

// Predicted seconds of synthesis left in the lines outstanding, given the
// SpokenWeight of each in the order sent (the first is the one in work),
// the seconds the engine has already spent on the first, and the engine's
// pace. Never negative: a line in work past its prediction is taken to be
// about to finish.
double LeftoverSeconds(std::span<const size_t> weights, double inWorkFor, const EngineRate& rate);

// True when a new engine is predicted to be ready for the next request
// sooner than the loaded one: its learnt `loadSeconds` (empty when the load
// of this voice has not been seen) plus kRestartMargin is below
// `leftoverSeconds`. The margin favours the loaded engine, whose pace is
// known, over a load that may take longer than last time.
inline constexpr double kRestartMargin = 0.5;
bool RestartBeatsDiscard(double leftoverSeconds, std::optional<double> loadSeconds);

// When the next line of a request is sent. A line in the engine's input is a
// line a STOP cannot take back: the next request waits for its synthesis. So
// the engine holds the line it works on, and gets the next one only once the
// one in work is predicted to end within a lead: a STOP then leaves at most
// the line in work, but for the lead's last moments. The lead covers how late
// the job may look (kFeedLeadSeconds: while a piece plays, the job looks
// after each chunk it writes to the player, a third to a half of a second of
// audio) and how far the prediction may be off (kMarginShare of it, as the
// planner allows), so that the engine still works back to back, as the
// planner assumes.
inline constexpr double kFeedLeadSeconds = 0.55;

// Seconds from now until the next line is due, for an engine whose line in
// work has SpokenWeight `weight` and has had `inWorkFor` seconds of the
// engine (0 while it loads); 0 or less: due now. `factor`: the engine's
// seconds of synthesis per second of audio for that line (EngineRate's
// RealTimeFactor, or FirstLineFactor for a request's first line).
double NextLineIn(size_t weight, double inWorkFor, const EngineRate& rate, double factor);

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
  // or when it serves another key (a changed voice file is logged), or when a
  // stopped request left it more synthesis than a new engine takes to load,
  // once its pace has been seen (logged, the pace kept). Fails with the reason the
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
  // `samePace`: the new engine replaces one of the same key, whose pace it
  // keeps.
  Status start(const EngineKey& key, JobTicket ticket, bool samePace);
  // Why a new engine would be ready sooner than the loaded one, whose lines
  // a stopped request left; nothing when it would not.
  std::optional<std::string> restartBeatsLeftovers();

  const Config& cfg_;
  JobChildren& children_;
  const AnswerRule& answerBound_;
  std::unique_ptr<ResidentEngine> engine_;
  pid_t pid_ = -1;  // the engine's process, as registered in the resident slot
  EngineRate rate_;
  std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace vellaro
