// SPDX-License-Identifier: MIT
// Where the pieces of a streamed request come from. A request's text is cut
// into pieces (sentences.h), and each piece's audio comes from one source:
// one that has it at once (ReadyPieces: the sentence cache), or else the one
// that makes it from a line of text (PieceSource: the resident engine). The
// streaming loop (piece_stream.h) asks them without knowing what stands
// behind them, so a test drives it with scripted sources and no process.
//
// Thread promises: none of their own; a request's sources are used on the
// job thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache.h"
#include "error.h"
#include "start_plan.h"

namespace vellaro {

// One piece's audio, ready to play: a WAV file whose data is played but for
// its last silence() bytes. A piece the engine made is a file of its own,
// deleted when this object goes, played or not; a piece from the cache is an
// entry held open, which stays the cache's.
class PieceAudio {
 public:
  // The engine's file at `path`; `trimmed`: it ends at a clause mark and is
  // played without the engine's sentence silence (clause_silence.h). A file
  // that cannot be read counts no audio here and fails when it is played.
  static PieceAudio Made(std::string path, bool trimmed);
  // A sentence entry of the cache, played whole.
  static PieceAudio Entry(CachedPiece entry);

  PieceAudio(PieceAudio&& o) noexcept;
  PieceAudio& operator=(PieceAudio&&) = delete;
  PieceAudio(const PieceAudio&) = delete;
  PieceAudio& operator=(const PieceAudio&) = delete;
  ~PieceAudio();

  // A descriptor of the WAV file to read from (pread only), owned by this
  // object. Fails with "open PATH: reason".
  Result<int> Open();
  uint64_t silence() const { return silence_; }  // bytes at the end of the data not played
  double seconds() const { return seconds_; }    // of audio played
  // True for a piece made for this request, which no cache holds yet.
  bool made() const { return !entry_.has_value(); }

 private:
  PieceAudio() = default;

  std::string path_;                  // the engine's file; empty for an entry
  std::optional<CachedPiece> entry_;  // the cache's entry
  int fd_ = -1;                       // opened by Open for an engine's file
  uint64_t silence_ = 0;
  double seconds_ = 0;
};

// A source that has some pieces at once: the sentence cache. Asked once for
// each piece of a request before any line is sent; a piece found here is
// ready from the request's first moment and never goes to the PieceSource.
class ReadyPieces {
 public:
  virtual ~ReadyPieces() = default;
  // The audio of piece `index`, whose text is `text`, if this source has it.
  virtual std::optional<PieceAudio> Find(size_t index, std::string_view text) = 0;
};

// The source that makes pieces, one line of text each, answering the lines
// in the order they were sent: the resident engine, or a script in a test.
class PieceSource {
 public:
  using Clock = std::chrono::steady_clock;

  // What a wait for the next answer found.
  struct Answer {
    enum class Kind {
      Made,   // the oldest line's WAV file is at `path`, now the caller's
      Woken,  // the wake descriptor became readable first
      Due,    // the caller's time limit came first
    };
    Kind kind = Kind::Made;
    std::string path;
  };

  virtual ~PieceSource() = default;

  // Hands the source one line to make. Fails with the reason it cannot take
  // it (it has ended, or is wedged).
  virtual Status Send(std::string_view text) = 0;

  // Waits for the answer to the oldest line outstanding, until `wakeFd`
  // (-1: none) is readable or `until` comes. A woken or due wait loses
  // nothing: the next call carries on. Fails with the reason no answer will
  // come. REQUIRES: Outstanding() > 0.
  virtual Result<Answer> Take(int wakeFd, std::optional<Clock::time_point> until) = 0;

  // Lines sent and not answered yet.
  virtual size_t Outstanding() const = 0;
  // Seconds the source has been able to work on the oldest outstanding line
  // (0 while it loads).
  virtual double InWorkFor() = 0;
  // What the source has shown of its pace, for when playback may start and
  // when the next line goes (start_plan.h); it learns from each answer.
  virtual EngineRate& Rate() = 0;
  // When the source was started: a request that began before it finds the
  // voice's load in its first answer.
  virtual Clock::time_point StartedAt() const = 0;
};

}  // namespace vellaro
