// SPDX-License-Identifier: MIT
// Where the streaming loop (piece_stream.h) sends a request's audio: one
// player, started in the first piece's format (or before the speech, with an
// opening), written to chunk by chunk, then drained. The daemon's is a stream
// player child in the Speaker's player slot (stream_player.h); a test's
// records what it got.
//
// Thread promises: none of its own; used on the job thread alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "child.h"
#include "error.h"
#include "pipe_io.h"
#include "wav.h"

namespace vellaro {

class PiecePlayer {
 public:
  virtual ~PiecePlayer() = default;

  // The format it plays in, while it runs; nothing before it has started. A
  // player opened before the speech runs from the start.
  virtual std::optional<WavFormat> format() const = 0;

  // Starts the player in `f`. Fails with why it does not run; its process
  // may have started all the same (started()).
  virtual Status Start(const WavFormat& f) = 0;

  // Writes `pcm`, as StreamPlayer::Write does: Woken once `wakeFd` is
  // readable, Ended when the player has gone before taking everything.
  // REQUIRES: it runs.
  virtual Result<Flow> Write(std::string_view pcm, int wakeFd) = 0;

  // Closes its input and waits for it to play out and end. REQUIRES: it
  // runs; called once at most.
  virtual Result<ChildOutcome> Finish() = 0;

  // Ends a player that still runs, and keeps its error output. Later calls
  // do nothing.
  virtual void Close() = 0;

  // Its process was started: something may have been heard.
  virtual bool started() const = 0;
  // What it wrote on standard error, once closed.
  virtual const std::string& errorOutput() const = 0;
};

}  // namespace vellaro
