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

 private:
  const Config& cfg_;
  Speaker& speaker_;
};

}  // namespace vellaro
