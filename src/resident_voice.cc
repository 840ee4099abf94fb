// SPDX-License-Identifier: MIT
#include "resident_voice.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_lines.h"
#include "log.h"
#include "sentences.h"

namespace vellaro {
namespace {

// How long a replaced engine gets to end by itself once its input is closed.
constexpr std::chrono::milliseconds kCloseGrace{1000};

}  // namespace

double LeftoverSeconds(std::span<const size_t> weights, double inWorkFor, const EngineRate& rate) {
  const double perUnit = rate.AudioPerUnit() * rate.RealTimeFactor();
  double left = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    double line = static_cast<double>(weights[i]) * perUnit;
    if (i == 0) line = std::max(0.0, line - inWorkFor);
    left += line;
  }
  return left;
}

bool RestartBeatsDiscard(double leftoverSeconds, std::optional<double> loadSeconds) {
  return loadSeconds.has_value() && *loadSeconds + kRestartMargin < leftoverSeconds;
}

double NextLineIn(size_t weight, double inWorkFor, const EngineRate& rate, double factor) {
  const double predicted = static_cast<double>(weight) * rate.AudioPerUnit() * factor;
  return predicted - inWorkFor - (kFeedLeadSeconds + kMarginShare * predicted);
}

ResidentVoice::ResidentVoice(const Config& cfg, JobChildren& children,
                             const AnswerRule& answerBound)
    : cfg_(cfg), children_(children), answerBound_(answerBound) {}

ResidentVoice::~ResidentVoice() {
  drop(std::chrono::milliseconds(0));
}

void ResidentVoice::Preload() {
  if (cfg_.Voices.empty() || cfg_.Voices.front().empty()) return;
  // A ticket of no request: only Shutdown refuses it, and then there is
  // nothing to say.
  if (Result<ResidentEngine*> e =
          Ready(KeyFor(cfg_, cfg_.Voices.front(), Request{}), JobTicket{}, -1);
      !e.ok() && children_.Current(JobTicket{})) {
    Log("[WARN] Resident engine not preloaded: " + e.text());
  }
}

Result<ResidentEngine*> ResidentVoice::Ready(const EngineKey& key, JobTicket ticket, int wakeFd) {
  if (engine_ && engine_->ExitedWhileIdle()) {
    Log("[WARN] Resident engine exited while idle: " + engine_->EndText() +
        " \u2014 starting it again");
    drop(std::chrono::milliseconds(0));
  }
  if (engine_) {
    if (std::optional<std::string> why = FilesChanged(engine_->key(), key)) {
      Log("[INFO] Restarting the resident engine: " + *why);
    }
    if (!(engine_->key() == key)) drop(kCloseGrace);
  }
  bool samePace = false;
  if (engine_ && engine_->Outstanding() > 0) {
    if (std::optional<std::string> why = restartBeatsLeftovers()) {
      Log("[INFO] Restarting the resident engine: " + *why);
      drop(std::chrono::milliseconds(0));
      samePace = true;
    }
  }
  if (engine_ && engine_->Outstanding() > 0) {
    // What a stopped request left behind is finished and thrown away first.
    Result<bool> gone = engine_->DiscardOutstanding(wakeFd);
    if (gone.ok() && !gone.value()) return Error{"stopped"};
    if (!gone.ok()) {
      Log("[WARN] Resident engine failed " + gone.text() + " \u2014 starting it again");
      drop(std::chrono::milliseconds(0));
    }
    children_.ReachPoint("discarded");
  }
  if (!engine_) {
    if (Status s = start(key, ticket, samePace); !s.ok()) return Error{s.text()};
    children_.ReachPoint("engine-started");
  }
  return engine_.get();
}

std::optional<std::string> ResidentVoice::restartBeatsLeftovers() {
  // The priors alone are no ground to kill an engine: its pace must have
  // been seen, beyond a request's first line, which may be cold.
  if (rate_.observations() == 0) return std::nullopt;
  std::vector<size_t> weights;
  for (const std::string& text : engine_->OutstandingTexts()) weights.push_back(SpokenWeight(text));
  const double left = LeftoverSeconds(weights, engine_->InWorkFor(), rate_);
  const std::optional<double> load = engine_->LoadSeconds();
  if (!RestartBeatsDiscard(left, load)) return std::nullopt;
  char why[160];
  std::snprintf(why, sizeof why,
                "a stopped request left %.1f s of synthesis, more than the %.1f s its voice "
                "took to load",
                left, *load);
  return std::string(why);
}

Status ResidentVoice::start(const EngineKey& key, JobTicket ticket, bool samePace) {
  Result<std::unique_ptr<ResidentEngine>> made = ResidentEngine::Prepare(cfg_, key, answerBound_);
  if (!made.ok()) return Error{made.text()};
  Result<ChildSpec> cmd = made.value()->Command();
  if (!cmd.ok()) return Error{cmd.text()};
  Result<Child> child = children_.StartChild(cmd.value(), ChildRole::Resident, ticket);
  if (!child.ok()) return Error{child.text()};
  const pid_t pid = child.value().pid();
  if (Status s = made.value()->Adopt(std::move(child.value())); !s.ok()) {
    children_.ReleaseChild(ChildRole::Resident, pid);
    return s;
  }
  engine_ = std::move(made.value());
  pid_ = pid;
  // The same voice on the same board keeps its pace, and the request after a
  // STOP plans with what the engine before it learnt.
  if (!samePace) rate_ = EngineRate{};
  startedAt_ = std::chrono::steady_clock::now();
  return Status::Ok();
}

void ResidentVoice::Settle() {
  if (engine_ && !engine_->Running()) drop(std::chrono::milliseconds(0));
}

void ResidentVoice::drop(std::chrono::milliseconds grace) {
  if (!engine_) return;
  engine_->Close(grace);
  children_.ReleaseChild(ChildRole::Resident, pid_);
  engine_.reset();
  pid_ = -1;
}

}  // namespace vellaro
