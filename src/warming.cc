// SPDX-License-Identifier: MIT
// Warming: the Speaker's side of the warm list (warm_list.h). The job thread
// takes one step at a time while it has no request (SpeechJobs, dispatcher.h),
// so a request waits for no more than the step in work, and Interrupt ends
// that step at once: a per-request engine is killed, and a line given to the
// resident engine is left for the next request to discard, as after a STOP.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "command_lines.h"
#include "log.h"
#include "speaker.h"

namespace vellaro {
namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string twoDecimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::string Speaker::voicePathOf(const Request& req) const {
  // The list's lines were checked against the voices when it was read.
  const size_t n = static_cast<size_t>(req.Voice);
  return n >= 1 && n <= cfg.Voices.size() ? cfg.Voices[n - 1] : std::string();
}

std::map<std::string, std::optional<VoiceFiles>> Speaker::stampWarmVoices() const {
  std::map<std::string, std::optional<VoiceFiles>> files;
  for (const WarmText& t : warmList.texts) {
    const std::string path = voicePathOf(t.req);
    if (files.contains(path)) continue;
    Result<VoiceFiles> stamp = StampVoiceFiles(cfg.PiperBin, path, cfg.EspeakData);
    files[path] = stamp.ok() ? std::optional<VoiceFiles>(std::move(stamp.value())) : std::nullopt;
  }
  return files;
}

void Speaker::WarmStep() {
  const std::string& tag = cfg.CacheWarm;
  if (!warmPlan) {
    warmBegun = std::chrono::steady_clock::now();
    warmFiles = stampWarmVoices();
    warmPlan = PlanWarming(
        warmList.texts, way->WarmCut(),
        [this](const Request& req, std::string_view text) {
          return way->WarmKey(req, voicePathOf(req), text);
        },
        [this](const std::string& key) { return cache.Holds(key); });
    // The pieces of the voice that is loaded first are made last, so that a
    // resident engine ends warming with that voice loaded again.
    std::stable_partition(warmPlan->missing.begin(), warmPlan->missing.end(),
                          [this](const WarmPiece& p) {
                            const Request& req = warmList.texts[p.text].req;
                            return req.Voice != 1 || !scaleArguments(req).empty();
                          });
    warmNext = 0;
    warmMade = 0;
    Log("[INFO] Warming the phrase cache: " + std::to_string(warmList.texts.size()) + " texts, " +
        std::to_string(warmPlan->wanted.size()) + " entries, " +
        std::to_string(warmPlan->missing.size()) + " to make");
    return;
  }
  if (warmNext < warmPlan->missing.size()) {
    const WarmPiece& piece = warmPlan->missing[warmNext];
    const Request& req = warmList.texts[piece.text].req;
    const std::string voicePath = voicePathOf(req);
    ReachPoint("warm-step");
    switch (way->Warm(WarmWork{req, voicePath, piece.piece, piece.key, tag, cache, wake.fd})) {
      case Warmed::Made:
        ++warmMade;
        ++warmNext;
        break;
      case Warmed::Failed:
        ++warmNext;
        break;
      case Warmed::Interrupted:
        break;  // made again at the next step
    }
    return;
  }
  // Every wanted entry is marked warm, and the marks of entries the list no
  // longer wants (or made by files since changed) are taken off.
  std::vector<std::string> keep;
  for (const WarmPiece& p : warmPlan->wanted) {
    cache.MarkWarm(p.key, tag);
    keep.push_back(p.key);
  }
  cache.SettleWarm(tag, keep);
  Log("[INFO] Phrase cache warmed: " + std::to_string(warmList.texts.size()) + " texts, " +
      std::to_string(warmPlan->wanted.size()) + " entries, " + std::to_string(warmMade) +
      " made in " + twoDecimals(secondsSince(warmBegun)) + " s");
  warmPlan.reset();
  warmWanted = false;
}

void Speaker::WarmCheck() {
  if (warmWanted || warmList.texts.empty()) return;
  if (stampWarmVoices() != warmFiles) warmWanted = true;
}

void Speaker::Interrupt() {
  MutexLock lock(mu);
  if (!piperCmd.empty()) {
    killChild(piperCmd.pidfd);
    ::close(piperCmd.pidfd);
    piperCmd = ChildSlot{};
  }
  if (wake.fd >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake.fd, &one, sizeof one);
    (void)ignored;
  }
}

}  // namespace vellaro
