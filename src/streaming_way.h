// SPDX-License-Identifier: MIT
// The streaming way of speaking a request: the resident engine makes it piece
// by piece (sentence by sentence), a stream player plays each piece as soon as
// it is there, and the whole utterance is written to TmpWAV beside it, for
// the phrase cache. The engine is never more than two lines ahead, so it is
// never idle while the player still has audio, and a STOP never leaves it
// more than one piece of work besides the one in hand.
//
// Sound starts when the plan says it can run to the end without running dry
// (start_plan.h): at once when the engine keeps well ahead, later when a
// short first piece comes before long ones or the engine is slower than
// speech. The pieces that arrive before then wait, and the player, which
// starts as soon as it has audio, gets nothing until that moment. Each
// answer also teaches the loaded engine's pace (ResidentVoice::Rate).
//
// This room sets a request up (the opening, the engine, TmpWAV, the sentence
// keys) and stores what the engine made; the loop in between is
// piece_stream.h's, given the resident engine as its PieceSource, the
// sentence entries as its ReadyPieces and the stream player as its
// PiecePlayer. It reaches the Speaker's children only through JobChildren:
// the player is started in the player slot, which a Stop kills, and every
// wait also watches the request's wake-up. The engine stays loaded across a
// STOP; the next request has ResidentVoice throw away what the stopped one
// left.
//
// With the phrase cache on, each piece is looked up first as a sentence entry
// (cache.h): a piece found plays from the cache, ready from the request's
// first moment, and only the others go to the engine. After a request that
// ran to its end, each piece the engine made is stored as it was played.
//
// Thread promises: everything runs on the job thread.
#pragma once

#include "cache.h"
#include "config.h"
#include "resident_voice.h"
#include "speech_way.h"

namespace vellaro {

class StreamingSpeech : public SpeechWay {
 public:
  // `cfg`, `children`, `answerBound` (the test seam of resident_engine.h)
  // and `cache` (the Speaker's, used on the job thread only) must outlive
  // this object.
  StreamingSpeech(const Config& cfg, JobChildren& children, const AnswerRule& answerBound,
                  PhraseCache& cache);
  StreamingSpeech(const StreamingSpeech&) = delete;
  StreamingSpeech& operator=(const StreamingSpeech&) = delete;

  // Loads the first voice before the first request (ResidentVoice::Preload).
  void Preload() override { voice_.Preload(); }

  // Makes and plays `u`. Test points: "engine-ready" once the engine serves
  // the request, "piece" after each piece has gone to the player.
  Spoken Speak(const Utterance& u) override;

  // One piece through the resident engine (loaded for the piece's voice and
  // scales), stored as a sentence entry as the piece player would play it.
  // A wake-up leaves the line to the engine; the next request discards it.
  Warmed Warm(const WarmWork& w) override;
  // Pieces, cut as a request's are, under their sentence keys.
  WarmUnit WarmCut() const override { return WarmUnit::Pieces; }
  std::optional<std::string> WarmKey(const Request& req, const std::string& voicePath,
                                     std::string_view text) override;

 private:
  const Config& cfg_;
  JobChildren& children_;
  PhraseCache& cache_;
  ResidentVoice voice_;
};

}  // namespace vellaro
