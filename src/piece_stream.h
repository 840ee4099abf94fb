// SPDX-License-Identifier: MIT
// The streaming loop of one request: the pieces of its text from their
// sources (piece_source.h) to a player (piece_player.h), and beside the
// player a copy of what it played (TmpWAV). Two objects share the work: a
// fetcher, which owns what the sources have been asked and have answered,
// and a playback, which owns when sound starts and what has been played. The
// loop between them plays one chunk at a time and asks the fetcher for the
// answers at hand between chunks, so the engine is fed while pieces play.
//
// Feeding. The engine holds the line it works on, and gets the next only once
// the one in work is nearly done (NextLineIn, resident_voice.h): a STOP then
// leaves it at most that line. No line goes to the engine once the request
// is stopped (JobChildren::Current), and every wait ends at the wake-up.
//
// Starting. Pieces are held back until the plan (PlanStartWithSpread,
// start_plan.h) says playback can run to the end without running dry: at once
// when the engine keeps well ahead or the opening pieces are at hand, later
// when it is slower than speech. The line "[INFO] Playback starts ..." says
// when, against the plan; it is logged once the player runs.
//
// A piece cut at a clause mark is played without the engine's sentence
// silence, the last one never: the text's end is a sentence's end.
//
// Test points (JobChildren::ReachPoint): "line-sent" after each line sent,
// "piece" after each piece has gone to the player whole.
//
// Thread promises: everything runs on the calling (job) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "fileio.h"
#include "piece_player.h"
#include "piece_source.h"
#include "speech_way.h"
#include "wav.h"

namespace vellaro {

class SpeechKit;

// Lines the engine may have in hand: the one it works on and the next, the
// next only once the one in work is nearly done.
inline constexpr size_t kLinesAhead = 2;

// True when piece `i` of `pieces` is played without the engine's sentence
// silence: it ends at a clause mark and is not the last.
bool TrimsClauseSilence(std::span<const std::string> pieces, size_t i);

// The speech as it was played, written to TmpWAV beside the player: the
// pieces' samples only, never a lead-in, chime or tail. A write that fails
// is remembered, and the copy then counts as not written.
class WavCopy {
 public:
  explicit WavCopy(FreshFile file) : file_(std::move(file)) {}

  // The format of a speech that may have no piece (a player opened before
  // it): the header's, unless a piece begins.
  void Assume(const WavFormat& f) { format_ = f; }
  // Takes the format of the speech; the header is written once, in the first.
  void Begin(const WavFormat& f);
  void Append(std::string_view pcm);
  // Sample bytes appended so far: a piece appended from written() before it
  // to written() after it lies at that span of the data.
  uint64_t written() const { return written_; }
  const WavFormat& format() const { return format_; }
  // The samples between `from` and `to`, read back; fails when the copy
  // missed some.
  Result<std::string> Played(uint64_t from, uint64_t to) const;
  // Completes the header; false when the copy is not whole.
  bool Seal();
  const FileId& id() const { return file_.id(); }

 private:
  FreshFile file_;
  WavFormat format_;
  uint64_t written_ = 0;
  bool ok_ = true;       // every write so far went through
  bool headed_ = false;  // the header is written
};

// What the loop is given besides its sources, its player and its copy.
struct StreamRequest {
  using Clock = std::chrono::steady_clock;

  std::span<const std::string> pieces;  // the text, cut, in playing order
  JobChildren& children;                // Current and the test points
  JobTicket ticket;
  int wakeFd = -1;
  // The opening (written when the player starts here, not when it was
  // opened before) and the tail; null for none.
  SpeechKit* kit = nullptr;
  // Seconds of audio the player had in hand before the first piece (an
  // opening already written): the plan counts it as played ahead.
  double ahead = 0;
  Clock::time_point begun;                 // the request's start
  std::function<Clock::time_point()> now;  // the clock; a test's is scripted
};

// What a streamed request did.
struct Streamed {
  // The facts for the Speaker. `made`: the copy was sealed after success.
  Spoken spoken;
  // Where each piece the engine made lies in the copy's data, by piece
  // index, once it was played whole; nothing for a piece from the cache.
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> madeAt;
};

// Streams `r`'s pieces: those `ready` (may be null) has at once, the others
// from `engine`, all to `player` and `copy`. Ends with the tail, the
// player's end and the log line of its reports of running dry. Leaves no
// file the engine made behind; lines outstanding stay the engine's.
Streamed StreamPieces(const StreamRequest& r, PieceSource& engine, ReadyPieces* ready,
                      PiecePlayer& player, WavCopy& copy);

}  // namespace vellaro
