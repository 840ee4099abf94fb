// SPDX-License-Identifier: MIT
// The per-request way of speaking: the Speaker's engine (synthesize) runs
// once for the request and writes the whole utterance to TmpWAV, which the
// Speaker's file player (playWAV) then plays. The default way, and the one
// the daemon has always had: both children are the Speaker's, so a STOP
// kills whichever runs, and a child the request no longer may start is
// refused there.
//
// Thread promises: everything runs on the job thread.
#pragma once

#include "config.h"
#include "speech_way.h"

namespace vellaro {

class Speaker;

class PerRequestSpeech : public SpeechWay {
 public:
  // `cfg` and `speaker` must outlive this object.
  PerRequestSpeech(const Config& cfg, Speaker& speaker) : cfg_(cfg), speaker_(speaker) {}
  PerRequestSpeech(const PerRequestSpeech&) = delete;
  PerRequestSpeech& operator=(const PerRequestSpeech&) = delete;

  // A fresh TmpWAV (PrepareOutputFile; when that fails, an engine failure
  // with its text), the engine, then, after an engine that succeeded, the
  // file player. With a cache key, the file made is reported only when the
  // engine really wrote TmpWAV. Test point: "engine-done" once the engine
  // has succeeded.
  Spoken Speak(const Utterance& u) override;

  // The whole text into a file of its own beside TmpWAV (TmpWAV + ".warm",
  // removed afterwards), stored as a phrase entry. A STOP or a request kills
  // the engine through its slot.
  Warmed Warm(const WarmWork& w) override;
  // Whole texts, under their phrase keys.
  WarmUnit WarmCut() const override { return WarmUnit::WholeTexts; }
  std::optional<std::string> WarmKey(const Request& req, const std::string& voicePath,
                                     std::string_view text) override;

 private:
  const Config& cfg_;
  Speaker& speaker_;
};

}  // namespace vellaro
