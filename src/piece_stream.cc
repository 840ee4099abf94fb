// SPDX-License-Identifier: MIT
#include "piece_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>

#include "log.h"
#include "resident_voice.h"
#include "sentences.h"
#include "speech_kit.h"
#include "start_plan.h"
#include "stream_player.h"
#include "text.h"

namespace vellaro {
namespace {

using Clock = std::chrono::steady_clock;

// A third of a second of 22050 Hz mono audio: between two chunks the loop
// hands the engine its next line, so the engine never idles for longer.
constexpr size_t kChunk = 16 * 1024;

// The failure of a wait that the request's wake-up ended.
constexpr char kWoken[] = "woken by a stop";

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

Clock::duration span(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// What went wrong with one request's stream, if anything.
struct Trouble {
  std::string engine;  // the engine ended, a piece it made was unusable, or a wait was woken
  std::string player;  // the player could not start, failed, or its wait was woken
  bool any() const { return !engine.empty() || !player.empty(); }
};

// A piece ready to play, in its place in the text.
struct ReadyPiece {
  size_t index;
  PieceAudio audio;
};

// The sources' side of a request: what each piece's progress is, which lines
// went to the engine and when, which answers came, and the pieces ready to
// play in order. A piece at hand (from ReadyPieces) is ready once every piece
// before it is.
class Fetcher {
 public:
  Fetcher(const StreamRequest& r, PieceSource& engine, ReadyPieces* ready)
      : r_(r),
        engine_(engine),
        progress_(r.pieces.size()),
        atHand_(r.pieces.size()),
        sentAt_(r.pieces.size()),
        lastAnswer_(r.begun) {
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      progress_[i].weight = SpokenWeight(r.pieces[i]);
      if (ready == nullptr) continue;
      if (std::optional<PieceAudio> a = ready->Find(i, r.pieces[i])) {
        progress_[i].ready = seconds(r.now() - r.begun);
        progress_[i].audio = a->seconds();
        progress_[i].cached = true;
        atHand_[i].emplace(std::move(*a));
      }
    }
    admitAtHand();
  }

  // True while some piece has not arrived.
  bool More() const { return arrived_ < r_.pieces.size(); }
  // The pieces before this one have arrived.
  size_t arrived() const { return arrived_; }
  const std::vector<PieceProgress>& progress() const { return progress_; }
  std::deque<ReadyPiece>& held() { return held_; }
  // Why the engine's side cannot go on; empty while it can.
  const std::string& error() const { return error_; }

  // Feeds the engine, then takes the next answer, waiting no later than
  // `until`. False when there is none by then, when every piece has arrived,
  // or when the request cannot go on (error() says why).
  bool Take(std::optional<Clock::time_point> until) {
    feed();
    if (!error_.empty() || !More()) return false;
    Result<PieceSource::Answer> got = wait(until);
    if (!got.ok()) {
      error_ = got.text();
      return false;
    }
    if (got.value().kind == PieceSource::Answer::Kind::Woken) {
      error_ = kWoken;
      return false;
    }
    if (got.value().kind == PieceSource::Answer::Kind::Due) return false;
    arrive(std::move(got.value().path));
    feed();
    return true;
  }

  // The answers that are there, without waiting: while a piece plays.
  void TakeAtHand() {
    while (Take(r_.now())) {
    }
  }

 private:
  // A piece at hand is admitted once every piece before it has arrived.
  void admitAtHand() {
    while (More() && progress_[arrived_].cached) {
      held_.push_back(ReadyPiece{arrived_, std::move(*atHand_[arrived_])});
      atHand_[arrived_].reset();
      ++arrived_;
    }
  }

  // Seconds until the next line is due (0 or less: now), while the engine
  // works on one; the line in work is the oldest not yet answered.
  double nextLineIn() {
    const EngineRate& rate = engine_.Rate();
    const double factor = answered_ == 0 ? rate.FirstLineFactor() : rate.RealTimeFactor();
    return NextLineIn(progress_[arrived_].weight, engine_.InWorkFor(), rate, factor);
  }

  // The next piece the engine is to make, past those at hand.
  bool lineLeft() {
    while (sent_ < r_.pieces.size() && progress_[sent_].cached) ++sent_;
    return sent_ < r_.pieces.size();
  }

  // Keeps the engine's hands full, and no fuller than a STOP can afford. No
  // line of a stopped request goes to the engine, which would only have to
  // be waited for and thrown away.
  void feed() {
    while (lineLeft() && engine_.Outstanding() < kLinesAhead && error_.empty()) {
      if (engine_.Outstanding() == 1 && nextLineIn() > 0) return;
      if (!r_.children.Current(r_.ticket)) {
        error_ = "stopped";
        return;
      }
      if (Status s = engine_.Send(r_.pieces[sent_]); !s.ok()) error_ = s.text();
      sentAt_[sent_++] = r_.now();
      r_.children.ReachPoint("line-sent");
    }
  }

  // The next answer by `until`; a line held back is sent when it comes due,
  // whichever wait is under way.
  Result<PieceSource::Answer> wait(std::optional<Clock::time_point> until) {
    while (true) {
      std::optional<Clock::time_point> due = until;
      bool feedDue = false;
      if (lineLeft() && engine_.Outstanding() == 1) {
        const Clock::time_point at = r_.now() + span(std::max(0.0, nextLineIn()));
        feedDue = !until || at < *until;
        if (feedDue) due = at;
      }
      Result<PieceSource::Answer> got = engine_.Take(r_.wakeFd, due);
      if (!feedDue || !got.ok() || got.value().kind != PieceSource::Answer::Kind::Due) return got;
      feed();
      if (!error_.empty()) return got;
    }
  }

  // The engine's answer to the oldest line: the next piece to arrive.
  void arrive(std::string path) {
    const Clock::time_point now = r_.now();
    PieceProgress& p = progress_[arrived_];
    p.ready = seconds(now - r_.begun);
    PieceAudio audio = PieceAudio::Made(std::move(path), TrimsClauseSilence(r_.pieces, arrived_));
    p.audio = audio.seconds();
    // The engine took the line up once it was sent and the one before had
    // been answered.
    const Clock::time_point from = std::max(sentAt_[arrived_], lastAnswer_);
    // A request's first line may find the engine cold: it teaches the first
    // line's pace, not that of the rest.
    const bool loading = answered_ == 0 && engine_.StartedAt() >= r_.begun;
    if (!loading) engine_.Rate().Observe(p.weight, p.audio, seconds(now - from), answered_ == 0);
    lastAnswer_ = now;
    held_.push_back(ReadyPiece{arrived_++, std::move(audio)});
    ++answered_;
    admitAtHand();
  }

  const StreamRequest& r_;
  PieceSource& engine_;
  std::vector<PieceProgress> progress_;
  std::vector<std::optional<PieceAudio>> atHand_;  // until admitted
  std::vector<Clock::time_point> sentAt_;
  size_t sent_ = 0;      // lines sent, or pieces at hand passed over
  size_t arrived_ = 0;   // the pieces before this one are ready
  size_t answered_ = 0;  // answers the engine gave
  Clock::time_point lastAnswer_;
  std::deque<ReadyPiece> held_;  // ready to play, in order
  std::string error_;
};

// The player's side of a request: when sound starts, the piece in play and
// how far it has gone, the copy of what was played, and where each piece the
// engine made lies in it.
class Playback {
 public:
  enum class Step {
    Chunk,   // a chunk went to the player
    Played,  // the piece has gone whole
    Failed,  // trouble() says why
  };

  Playback(const StreamRequest& r, PiecePlayer& player, WavCopy& copy)
      : r_(r), player_(player), copy_(copy), madeAt_(r.pieces.size()) {
    if (player.format()) copy.Assume(*player.format());
  }

  bool playing() const { return playing_; }
  // The latest end of a wait for an answer: the planned start, until sound
  // starts; then none.
  std::optional<Clock::time_point> until() const { return playing_ ? std::nullopt : startAt_; }
  // Pieces at hand from the start need no answer before the first plan.
  void PlanAtOnce() { startAt_ = r_.begun; }

  // Plans the start with what has arrived; plays from now on when the plan
  // is not later than now.
  void Plan(std::span<const PieceProgress> progress, size_t arrived, const EngineRate& rate) {
    const double now = seconds(r_.now() - r_.begun);
    const double start = PlanStartWithSpread(progress, now, rate, r_.ahead);
    playing_ = start <= now;
    startAt_ = r_.begun + span(start);
    // How long a listener waited, and why: the plan, and how much of the
    // text was made by then.
    if (playing_) {
      logOnStart("[INFO] Playback starts " + std::to_string(std::lround(now * 1000)) +
                 " ms after the request (planned: " + std::to_string(std::lround(start * 1000)) +
                 " ms), with " + std::to_string(arrived) + " of " +
                 std::to_string(r_.pieces.size()) + " pieces made");
    }
  }

  // Plays the next chunk of `p`, which stays the one in play until it has
  // gone whole.
  Step Next(ReadyPiece& p) {
    if (!inPlay_ && !begin(p)) return Step::Failed;
    if (inPlay_->offset == inPlay_->size) {
      if (p.audio.made()) madeAt_[p.index].emplace(inPlay_->from, copy_.written());
      inPlay_.reset();
      return Step::Played;
    }
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(kChunk, inPlay_->size - inPlay_->offset));
    buf_.resize(n);
    const ssize_t r = ::pread(inPlay_->fd, buf_.data(), n,
                              static_cast<off_t>(inPlay_->dataOffset + inPlay_->offset));
    if (r <= 0) {
      trouble_.engine = "read piece: " + (r < 0 ? ErrnoText(errno) : std::string("file shrank"));
      return Step::Failed;
    }
    buf_.resize(static_cast<size_t>(r));
    inPlay_->offset += static_cast<uint64_t>(r);
    copy_.Append(buf_);
    return write(buf_) ? Step::Chunk : Step::Failed;
  }

  // After the last piece: the tail, and the player's end. A piece cut short
  // is given up.
  void End() {
    inPlay_.reset();
    if (!trouble_.any() && r_.kit != nullptr && player_.format()) {
      write(r_.kit->Tail(*player_.format()));
    }
    if (!trouble_.any() && player_.format()) finish();
  }

  Trouble& trouble() { return trouble_; }
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>>& madeAt() { return madeAt_; }

 private:
  // A piece in play: where its samples lie and how far they have gone.
  struct InPlay {
    int fd;
    uint64_t dataOffset;
    uint64_t size;        // sample bytes played of it
    uint64_t offset = 0;  // of those, gone to the player
    uint64_t from;        // the copy's length before it
  };

  bool begin(ReadyPiece& p) {
    Result<int> fd = p.audio.Open();
    if (!fd.ok()) {
      trouble_.engine = fd.text();
      return false;
    }
    Result<WavLayout> layout = ReadWavLayout(fd.value());
    if (!layout.ok()) {
      trouble_.engine = layout.text();
      return false;
    }
    const WavLayout& l = layout.value();
    if (!player_.format()) {
      if (!startPlayer(l.format)) return false;
    } else if (!(l.format == *player_.format())) {
      trouble_.engine = "wav: a piece in another format than the first";
      return false;
    }
    copy_.Begin(l.format);
    inPlay_.emplace(InPlay{fd.value(), l.dataOffset,
                           l.dataSize - std::min(p.audio.silence(), l.dataSize), 0,
                           copy_.written()});
    return true;
  }

  // The player, started on the first piece's format, and the opening first.
  bool startPlayer(const WavFormat& f) {
    if (Status s = player_.Start(f); !s.ok()) {
      trouble_.player = s.text();
      return false;
    }
    if (!startLine_.empty()) Log(startLine_);
    if (r_.kit != nullptr) write(r_.kit->Opening(f));
    return !trouble_.any();
  }

  // Audio to the player; false when it cannot go on.
  bool write(std::string_view pcm) {
    if (pcm.empty()) return true;
    const Result<Flow> flow = player_.Write(pcm, r_.wakeFd);
    if (!flow.ok()) {
      trouble_.player = flow.text();
    } else if (flow.value() == Flow::Woken) {
      trouble_.player = kWoken;
    } else if (flow.value() == Flow::Ended) {
      // A player that ended before taking everything has failed.
      finish();
      if (trouble_.player.empty()) trouble_.player = "player ended before the end of the audio";
    }
    return !trouble_.any();
  }

  // Lets the player drain and end; its outcome decides the request.
  void finish() {
    const Result<ChildOutcome> outcome = player_.Finish();
    if (!Succeeded(outcome)) trouble_.player = OutcomeText(outcome);
  }

  // `line` is logged once the player runs: a player that never did made no
  // sound to announce. One that plays an opening has.
  void logOnStart(std::string line) {
    if (player_.format()) {
      Log(line);
    } else {
      startLine_ = std::move(line);
    }
  }

  const StreamRequest& r_;
  PiecePlayer& player_;
  WavCopy& copy_;
  bool playing_ = false;
  std::optional<Clock::time_point> startAt_;
  std::string startLine_;  // logged when the player starts
  std::optional<InPlay> inPlay_;
  std::string buf_;
  Trouble trouble_;
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> madeAt_;
};

}  // namespace

bool TrimsClauseSilence(std::span<const std::string> pieces, size_t i) {
  return i + 1 < pieces.size() && EndsClause(pieces[i]);
}

void WavCopy::Begin(const WavFormat& f) {
  if (headed_) return;
  format_ = f;
  ok_ = WriteWavHeader(file_.fd(), format_, 0).ok();
  headed_ = true;
}

void WavCopy::Append(std::string_view pcm) {
  if (ok_) {
    ok_ = ::pwrite(file_.fd(), pcm.data(), pcm.size(), static_cast<off_t>(44 + written_)) ==
          static_cast<ssize_t>(pcm.size());
  }
  written_ += pcm.size();
}

Result<std::string> WavCopy::Played(uint64_t from, uint64_t to) const {
  if (!ok_ || to < from || to > written_) return Error{"tmp_wav: not written whole"};
  std::string samples(static_cast<size_t>(to - from), '\0');
  for (size_t got = 0; got < samples.size();) {
    const ssize_t r = ::pread(file_.fd(), samples.data() + got, samples.size() - got,
                              static_cast<off_t>(44 + from + got));
    if (r <= 0) return Error{"tmp_wav: read back: " + (r < 0 ? ErrnoText(errno) : "short")};
    got += static_cast<size_t>(r);
  }
  return samples;
}

bool WavCopy::Seal() {
  return ok_ && WriteWavHeader(file_.fd(), format_, written_).ok();
}

Streamed StreamPieces(const StreamRequest& r, PieceSource& engine, ReadyPieces* ready,
                      PiecePlayer& player, WavCopy& copy) {
  Fetcher fetch(r, engine, ready);
  Playback play(r, player, copy);
  if (fetch.arrived() > 0) play.PlanAtOnce();
  const auto failed = [&] { return !fetch.error().empty() || play.trouble().any(); };
  while (!failed() && (fetch.More() || !fetch.held().empty())) {
    if (play.playing() && !fetch.held().empty()) {
      switch (play.Next(fetch.held().front())) {
        case Playback::Step::Chunk:
          fetch.TakeAtHand();
          break;
        case Playback::Step::Played:
          fetch.held().pop_front();
          r.children.ReachPoint("piece");
          break;
        case Playback::Step::Failed:
          break;
      }
      continue;
    }
    if (!fetch.Take(play.until()) && failed()) break;
    if (!play.playing()) play.Plan(fetch.progress(), fetch.arrived(), engine.Rate());
  }
  fetch.held().clear();
  // The engine's side failing ends the request as the player's does: no
  // tail, no drain.
  Trouble& t = play.trouble();
  if (t.engine.empty()) t.engine = fetch.error();
  play.End();
  player.Close();
  // The player's own reports of running dry: the one sign in the log that a
  // device's engine could not keep up.
  if (const std::string dry = DryRunLine(CountUnderruns(player.errorOutput())); !dry.empty()) {
    Log(dry);
  }
  Streamed s;
  s.spoken.played = player.started();
  s.spoken.engineError = std::move(t.engine);
  if (s.spoken.engineError.empty()) s.spoken.playerError = std::move(t.player);
  if (!s.spoken.playerError.empty()) s.spoken.playerOutput = player.errorOutput();
  if (s.spoken.ok() && copy.Seal()) s.spoken.made = copy.id();
  s.madeAt = std::move(play.madeAt());
  return s;
}

}  // namespace vellaro
