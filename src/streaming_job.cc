// SPDX-License-Identifier: MIT
#include "streaming_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clause_silence.h"
#include "commands.h"
#include "fileio.h"
#include "log.h"
#include "sentences.h"
#include "speech_kit.h"
#include "start_plan.h"
#include "stream_player.h"
#include "text.h"
#include "voice_language.h"
#include "wav.h"

namespace vellaro {
namespace {

// Lines the engine may have in hand: the one it works on and the next, the
// next only once the one in work is nearly done (NextLineIn).
constexpr size_t kLinesAhead = 2;
// A third of a second of 22050 Hz mono audio: between two chunks the job
// hands the engine its next line, so the engine never idles for longer.
constexpr size_t kChunk = 16 * 1024;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The bytes of the engine's sentence silence at the end of the data of the
// WAV file open at `fd` (clause_silence.h); 0 when they cannot be read, and
// the Stream reports the file when it plays it. piper is run without
// --sentence_silence, so its default is what it appended.
uint64_t clauseSilence(int fd, const WavLayout& layout) {
  const uint64_t frameBytes = layout.format.FrameBytes();
  if (frameBytes == 0) return 0;
  // Bounded for a format of absurd rate or width: a tail cut short only
  // takes less.
  constexpr uint64_t kMostTail = 1 << 20;
  const uint64_t want =
      std::min({layout.dataSize, kMostTail / frameBytes * frameBytes,
                SilenceFrames(kPiperSentenceSilence, layout.format) * frameBytes});
  std::string tail(static_cast<size_t>(want), '\0');
  const ssize_t r = ::pread(fd, tail.data(), tail.size(),
                            static_cast<off_t>(layout.dataOffset + layout.dataSize - want));
  if (r != static_cast<ssize_t>(tail.size())) return 0;
  return ClauseSilenceBytes(tail, layout.format, true, kPiperSentenceSilence);
}

// A piece the engine made, as it will be played.
struct Made {
  std::string path;
  uint64_t silence = 0;  // bytes at the end of its data that are not played
  double seconds = 0;    // of audio played; 0 when the file cannot be read
};

// The piece at `path`, which ends at a clause mark when `endsClause`. A
// file that cannot be read plays nothing and counts no audio here: the
// Stream reports it when it plays it.
Made examine(std::string path, bool endsClause) {
  Made m;
  m.path = std::move(path);
  const int fd = OpenRead(m.path, Links::Refuse);
  if (fd < 0) return m;
  const Result<WavLayout> layout = ReadWavLayout(fd);
  if (layout.ok()) {
    const WavLayout& l = layout.value();
    if (endsClause) m.silence = clauseSilence(fd, l);
    m.seconds = static_cast<double>(l.dataSize - m.silence) /
                (static_cast<double>(l.format.sampleRate) * l.format.FrameBytes());
  }
  ::close(fd);
  return m;
}

// What went wrong with one request's stream, if anything.
struct Trouble {
  std::string engine;  // the engine ended, a piece it made was unusable, or a wait was woken
  std::string player;  // the player could not start, failed, or its wait was woken
  bool any() const { return !engine.empty() || !player.empty(); }
};

// The failure of a wait that the request's wake-up ended.
constexpr char kWoken[] = "woken by a stop";

// One request's playback: the player, started on the first piece, and the
// utterance written to TmpWAV beside it.
class Stream {
 public:
  Stream(const Config& cfg, JobChildren& children, JobTicket ticket, int wakeFd, FreshFile wav)
      : cfg_(cfg), children_(children), ticket_(ticket), wakeFd_(wakeFd), wav_(std::move(wav)) {}

  // Plays the piece (and writes it to TmpWAV) but its silence, then
  // deletes it. `between` runs after each chunk written, while the piece
  // plays.
  void Piece(const Made& piece, Trouble& t, const std::function<void()>& between) {
    const int fd = OpenRead(piece.path, Links::Refuse);
    if (fd < 0) {
      t.engine = "open " + piece.path + ": " + ErrnoText(errno);
      return;
    }
    play(fd, piece.silence, t, between);
    ::close(fd);
    ::unlink(piece.path.c_str());
  }

  // Plays a piece from the phrase cache: `fd` is the entry's open WAV, which
  // stays the cache's.
  void Cached(int fd, Trouble& t, const std::function<void()>& between) { play(fd, 0, t, between); }

  // Sample bytes played so far: a piece played from `written()` before it to
  // `written()` after it lies at that span of TmpWAV's data.
  uint64_t written() const { return written_; }
  const WavFormat& format() const { return format_; }
  // The samples played between `from` and `to`, read back from TmpWAV, which
  // got every chunk the player got; fails when TmpWAV missed one.
  Result<std::string> Played(uint64_t from, uint64_t to) const {
    if (!wavOk_ || to < from || to > written_) return Error{"tmp_wav: not written whole"};
    std::string samples(static_cast<size_t>(to - from), '\0');
    for (size_t got = 0; got < samples.size();) {
      const ssize_t r = ::pread(wav_.fd(), samples.data() + got, samples.size() - got,
                                static_cast<off_t>(44 + from + got));
      if (r <= 0) return Error{"tmp_wav: read back: " + (r < 0 ? ErrnoText(errno) : "short")};
      got += static_cast<size_t>(r);
    }
    return samples;
  }
  // Plays on with a player that was started before the first piece, its
  // opening written already; the pieces must come in its format.
  void Adopt(OpenedPlayer& opened) {
    format_ = opened.format;
    playerPid_ = opened.pid;
    player_ = std::move(opened.player);
  }
  // With no player yet: `kit`'s opening goes first once the first piece
  // says the format.
  void OpenWith(SpeechKit* kit) { openWith_ = kit; }
  // Audio for the player only, not for TmpWAV: a lead-in, a chime, a tail.
  void Send(std::string_view pcm, Trouble& t) {
    if (!player_ || pcm.empty()) return;
    const Result<Flow> flow = player_->Write(pcm, wakeFd_);
    if (!flow.ok()) {
      t.player = flow.text();
    } else if (flow.value() == Flow::Woken) {
      t.player = kWoken;
    } else if (flow.value() == Flow::Ended) {
      Finish(t);
      if (t.player.empty()) t.player = "player ended before the end of the audio";
    }
  }

  // Lets the player drain and end; its outcome decides the request.
  void Finish(Trouble& t) {
    if (!player_) return;
    const Result<ChildOutcome> outcome = player_->Finish();
    if (!Succeeded(outcome)) t.player = OutcomeText(outcome);
  }

  // Kills a player that is still running.
  void Close() {
    if (!player_) return;
    // Ended through its slot, so that only the Speaker signals a request's
    // children; once reaped, all it wrote is in its error output, a stopped
    // one's reports of running dry too. A player that Finish ended already
    // is reaped once only.
    children_.ReleaseChild(ChildRole::Player, playerPid_, true);
    static_cast<void>(player_->Finish());
    errorOutput_ = player_->ErrorOutput();
    player_.reset();
  }

  // `line` is logged once the player has started: a player that never did
  // made no sound to announce. One that plays an opening has.
  void LogOnStart(std::string line) {
    if (player_) {
      Log(line);
    } else {
      startLine_ = std::move(line);
    }
  }
  bool started() const { return playerPid_ > 0; }
  const std::string& errorOutput() const { return errorOutput_; }
  // Completes TmpWAV's header; false when the file could not be written.
  bool Seal() { return wavOk_ && WriteWavHeader(wav_.fd(), format_, written_).ok(); }
  const FileId& wavId() const { return wav_.id(); }

 private:
  void play(int fd, uint64_t silence, Trouble& t, const std::function<void()>& between) {
    Result<WavLayout> layout = ReadWavLayout(fd);
    if (!layout.ok()) {
      t.engine = layout.text();
      return;
    }
    if (!player_) {
      format_ = layout.value().format;
      if (!startPlayer(t)) return;
      if (openWith_ != nullptr) Send(openWith_->Opening(format_), t);
      if (t.any()) return;
    } else if (!(layout.value().format == format_)) {
      t.engine = "wav: a piece in another format than the first";
      return;
    }
    if (!headed_) wavOk_ = WriteWavHeader(wav_.fd(), format_, 0).ok();
    headed_ = true;
    const uint64_t size = layout.value().dataSize - std::min(silence, layout.value().dataSize);
    std::string buf;
    for (uint64_t off = 0; off < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
      buf.resize(n);
      const ssize_t r =
          ::pread(fd, buf.data(), n, static_cast<off_t>(layout.value().dataOffset + off));
      if (r <= 0) {
        t.engine = "read piece: " + (r < 0 ? ErrnoText(errno) : std::string("file shrank"));
        return;
      }
      buf.resize(static_cast<size_t>(r));
      off += static_cast<uint64_t>(r);
      if (wavOk_) {
        wavOk_ = ::pwrite(wav_.fd(), buf.data(), buf.size(), static_cast<off_t>(44 + written_)) ==
                 static_cast<ssize_t>(buf.size());
      }
      written_ += buf.size();
      Result<Flow> flow = player_->Write(buf, wakeFd_);
      if (!flow.ok()) {
        t.player = flow.text();
        return;
      }
      if (flow.value() == Flow::Woken) {
        t.player = kWoken;
        return;
      }
      if (flow.value() == Flow::Ended) {
        // A player that ended before taking everything has failed.
        Finish(t);
        if (t.player.empty()) t.player = "player ended before the end of the audio";
        return;
      }
      between();
      if (t.any()) return;
    }
  }

  bool startPlayer(Trouble& t) {
    Result<ChildSpec> cmd = PlayerCommand(cfg_.AudioDevice, PlayerInput::Stream(format_));
    if (!cmd.ok()) {
      t.player = cmd.text();
      return false;
    }
    Result<Child> child = children_.StartChild(cmd.value(), ChildRole::Player, ticket_);
    if (!child.ok()) {
      t.player = child.text();
      return false;
    }
    playerPid_ = child.value().pid();
    Result<std::unique_ptr<StreamPlayer>> adopted = StreamPlayer::Adopt(std::move(child.value()));
    if (!adopted.ok()) {
      t.player = adopted.text();
      return false;
    }
    player_ = std::move(adopted.value());
    if (!startLine_.empty()) Log(startLine_);
    return true;
  }

  const Config& cfg_;
  JobChildren& children_;
  const JobTicket ticket_;
  const int wakeFd_;
  FreshFile wav_;
  std::unique_ptr<StreamPlayer> player_;
  pid_t playerPid_ = -1;
  WavFormat format_;
  uint64_t written_ = 0;  // sample bytes played and written to TmpWAV
  bool wavOk_ = true;     // TmpWAV took everything so far
  bool headed_ = false;   // TmpWAV has its header
  SpeechKit* openWith_ = nullptr;
  std::string errorOutput_;
  std::string startLine_;
};

// The most sample bytes of one engine piece that warming reads.
constexpr uint64_t kWarmPieceBytes = 64u << 20;

// What the piece player does to the engine's audio of a piece before
// playing it, as the sentence entry's key names it: the sentence silence
// taken off after a clause cut, or nothing. Whatever is done to a piece's
// samples must be named here, so that audio shaped by another rule is never
// played from the cache.
std::string pieceShaping(bool trimmed) {
  return trimmed ? "clause silence trimmed" : "";
}

// An engine failure before any piece, with the opening's player (if any)
// counted as started.
Spoken startedFailure(std::string error, const OpenedPlayer& opened) {
  Spoken s = Spoken::EngineFailed(std::move(error));
  s.played = opened.started;
  return s;
}

}  // namespace

StreamingSpeech::StreamingSpeech(const Config& cfg, JobChildren& children,
                                 const AnswerRule& answerBound, PhraseCache& cache)
    : cfg_(cfg), children_(children), cache_(cache), voice_(cfg, children, answerBound) {}

Spoken StreamingSpeech::Speak(const Utterance& u) {
  const Clock::time_point begun = Clock::now();
  // A Stop that came before the job took its wake-up shows in the ticket.
  if (!children_.Current(u.ticket)) return Spoken::EngineFailed("stopped");
  if (!u.wake.ok()) return Spoken::EngineFailed(u.wake.text());
  const int wake = u.wake.value();
  // The opening starts the player at once, while the engine loads or makes
  // the first piece, when the voice's format is known before its audio.
  OpenedPlayer opened = OpenForVoice(cfg_, children_, u.ticket, wake, u.kit, u.voicePath);
  if (!opened.error.empty()) return OpeningFailed(opened);

  children_.ReachPoint("voice-asked");
  const EngineKey key = KeyFor(cfg_, u.voicePath, u.req);
  Result<ResidentEngine*> ready = voice_.Ready(key, u.ticket, wake);
  if (!ready.ok()) return startedFailure(ready.text(), opened);
  ResidentEngine& engine = *ready.value();
  children_.ReachPoint("engine-ready");
  if (!children_.Current(u.ticket)) return startedFailure("stopped", opened);
  Result<FreshFile> made = CreateFresh(cfg_.TmpWAV);
  if (!made.ok()) return startedFailure(made.text(), opened);
  children_.ReachPoint("output-made");
  Stream stream(cfg_, children_, u.ticket, wake, std::move(made.value()));
  // The opening counts as audio the player has ahead of the first piece.
  const double ahead = opened.seconds;
  if (opened.player) {
    stream.Adopt(opened);
  } else {
    stream.OpenWith(u.kit);
  }

  // Cut by the rules of the language the engine will speak it in.
  const std::vector<std::string> pieces =
      PacePieces(SplitSentences(u.req.Text, VoiceLanguage(u.voicePath)));
  // Playback is held back until the plan says it can run to the end without
  // running dry (start_plan.h); the pieces that arrive meanwhile wait here.
  std::vector<PieceProgress> progress(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) progress[i].weight = SpokenWeight(pieces[i]);
  std::vector<Clock::time_point> sentAt(pieces.size());
  // A piece that ends at a clause mark is played without the sentence
  // silence the engine appended; the last one never, the text's end being a
  // sentence's end.
  const auto trimmed = [&](size_t i) { return i + 1 < pieces.size() && EndsClause(pieces[i]); };
  // Pieces said before with this voice and these scales play from the cache
  // and count as ready from the start; the engine makes only the others.
  const bool bySentence = cache_.on() && key.files.has_value();
  std::vector<std::string> pieceKeys(bySentence ? pieces.size() : 0);
  std::vector<std::optional<CachedPiece>> hits(pieces.size());
  std::vector<char> cached(pieces.size(), 0);
  for (size_t i = 0; i < pieceKeys.size(); ++i) {
    pieceKeys[i] = SentenceKey(*key.files, key.scaleArgs, pieceShaping(trimmed(i)), pieces[i]);
    if (std::optional<CachedPiece> hit = cache_.FetchPiece(pieceKeys[i])) {
      progress[i].ready = seconds(Clock::now() - begun);
      progress[i].audio = hit->seconds();
      progress[i].cached = true;
      hits[i].emplace(std::move(*hit));
      cached[i] = 1;
    }
  }
  // Where each piece the engine made lies in TmpWAV's samples, once played.
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> playedAt(pieces.size());
  std::vector<Made> engineMade(pieces.size());
  std::deque<size_t> held;  // pieces ready to play, in order
  std::optional<Clock::time_point> startAt;
  bool playing = false;
  Clock::time_point lastAnswer = begun;
  size_t sent = 0;
  size_t arrived = 0;   // the pieces before this one are ready
  size_t answered = 0;  // answers the engine gave
  Trouble t;
  // A cached piece is ready to play once every piece before it is.
  const auto admitCached = [&] {
    while (arrived < pieces.size() && cached[arrived]) held.push_back(arrived++);
  };
  const auto skipCached = [&] {
    while (sent < pieces.size() && cached[sent]) ++sent;
    return sent;
  };
  // Seconds until the next line is due (0 or less: now), while the engine
  // works on one; the line in work is the oldest not yet answered (cached
  // pieces before it are admitted as soon as they are due).
  const auto nextLineIn = [&] {
    const double factor =
        answered == 0 ? voice_.Rate().FirstLineFactor() : voice_.Rate().RealTimeFactor();
    return NextLineIn(progress[arrived].weight, engine.InWorkFor(), voice_.Rate(), factor);
  };
  // Keeps the engine's hands full, and no fuller than a STOP can afford:
  // the line it works on, and the next once that one is nearly done. No line
  // of a stopped request goes to the engine, which would only have to be
  // waited for and thrown away.
  const auto feed = [&] {
    while (skipCached() < pieces.size() && engine.Outstanding() < kLinesAhead && t.engine.empty()) {
      if (engine.Outstanding() == 1 && nextLineIn() > 0) return;
      if (!children_.Current(u.ticket)) {
        t.engine = "stopped";
        return;
      }
      if (Result<std::string> s = engine.Send(pieces[sent]); !s.ok()) t.engine = s.text();
      sentAt[sent++] = Clock::now();
      children_.ReachPoint("line-sent");
    }
  };
  // The next answer, waiting no later than `until`; false when there is none
  // by then, or when the request cannot go on (`t` says why).
  const auto take = [&](std::optional<Clock::time_point> until) {
    feed();
    if (!t.engine.empty() || arrived == pieces.size()) return false;
    // A line held back is sent when it comes due, whichever wait is under way.
    const auto wait = [&]() -> Result<ResidentEngine::Piece> {
      while (true) {
        std::optional<Clock::time_point> due = until;
        bool feedDue = false;
        if (sent < pieces.size() && engine.Outstanding() == 1) {
          const Clock::time_point at =
              Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(std::max(0.0, nextLineIn())));
          feedDue = !until || at < *until;
          if (feedDue) due = at;
        }
        Result<ResidentEngine::Piece> got = engine.NextPath(wake, due);
        if (!feedDue || !got.ok() || !got.value().due) return got;
        feed();
        if (!t.engine.empty()) return got;
      }
    };
    Result<ResidentEngine::Piece> piece = wait();
    if (!piece.ok()) {
      t.engine = piece.text();
      return false;
    }
    if (piece.value().woken) {
      t.engine = kWoken;
      return false;
    }
    if (piece.value().due) return false;
    {
      const Clock::time_point now = Clock::now();
      PieceProgress& p = progress[arrived];
      p.ready = seconds(now - begun);
      // A piece that ends at a clause mark is played without its sentence
      // silence, the last one never: the text's end is a sentence's end.
      engineMade[arrived] = examine(piece.value().path, trimmed(arrived));
      p.audio = engineMade[arrived].seconds;
      // The engine took the line up once it was sent and the one before had
      // been answered.
      const Clock::time_point from = std::max(sentAt[arrived], lastAnswer);
      // A request's first line may find the engine cold: it teaches the
      // first line's pace, not that of the rest.
      const bool loading = answered == 0 && voice_.StartedAt() >= begun;
      if (!loading) {
        voice_.Rate().Observe(p.weight, p.audio, seconds(now - from), answered == 0);
      }
      lastAnswer = now;
      held.push_back(arrived++);
      ++answered;
      admitCached();
    }
    feed();
    return true;
  };
  // While a piece plays: the answers that are there, without waiting.
  const std::function<void()> meanwhile = [&] {
    while (!t.any() && take(Clock::now())) {
    }
  };
  admitCached();
  // A cached opening needs no answer before the first plan.
  if (arrived > 0) startAt = begun;
  while ((arrived < pieces.size() || !held.empty()) && !t.any()) {
    if (!take(playing ? std::nullopt : startAt) && t.any()) break;
    if (!playing) {
      const double now = seconds(Clock::now() - begun);
      const double start = PlanStartWithSpread(progress, now, voice_.Rate(), ahead);
      playing = start <= now;
      startAt =
          begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(start));
      // How long a listener waited, and why: the plan, and how much of the
      // text was made by then.
      if (playing) {
        stream.LogOnStart(
            "[INFO] Playback starts " + std::to_string(std::lround(now * 1000)) +
            " ms after the request (planned: " + std::to_string(std::lround(start * 1000)) +
            " ms), with " + std::to_string(arrived) + " of " + std::to_string(pieces.size()) +
            " pieces made");
      }
    }
    while (playing && !held.empty() && !t.any()) {
      const size_t i = held.front();
      const uint64_t from = stream.written();
      if (cached[i]) {
        stream.Cached(hits[i]->fd(), t, meanwhile);
        hits[i].reset();
      } else {
        stream.Piece(engineMade[i], t, meanwhile);
        playedAt[i].emplace(from, stream.written());
      }
      held.pop_front();
      if (!t.any()) children_.ReachPoint("piece");
    }
  }
  for (const size_t i : held) {
    if (!cached[i]) ::unlink(engineMade[i].path.c_str());
  }
  if (!t.any() && u.kit != nullptr) stream.Send(u.kit->Tail(stream.format()), t);
  if (!t.any()) stream.Finish(t);
  voice_.Settle();
  stream.Close();
  // The player's own reports of running dry: the one sign in the log that a
  // device's engine could not keep up.
  if (const std::string dry = DryRunLine(CountUnderruns(stream.errorOutput())); !dry.empty()) {
    Log(dry);
  }
  Spoken spoken;
  spoken.played = stream.started();
  spoken.engineError = std::move(t.engine);
  if (spoken.engineError.empty()) spoken.playerError = std::move(t.player);
  if (!spoken.playerError.empty()) spoken.playerOutput = stream.errorOutput();
  // Audio made from files other than those of the cache key belongs to no key.
  if (spoken.ok() && stream.Seal() &&
      (u.storeKey.empty() || KeyStillHolds(key, u.storeKey, u.req.Text))) {
    spoken.made = stream.wavId();
  }
  // Each piece the engine made is kept as it was played, but only from a
  // request that ran to its end with the files its engine was started with.
  if (bySentence && spoken.ok() && children_.Current(u.ticket)) {
    const Result<VoiceFiles> now =
        StampVoiceFiles(key.files->engine.path, key.files->model.path, key.files->espeakData);
    for (size_t i = 0; now.ok() && now.value() == *key.files && i < pieces.size(); ++i) {
      if (!playedAt[i]) continue;
      Result<std::string> samples = stream.Played(playedAt[i]->first, playedAt[i]->second);
      if (samples.ok()) cache_.StorePiece(pieceKeys[i], stream.format(), samples.value());
    }
  }
  return spoken;
}

std::optional<std::string> StreamingSpeech::WarmKey(const Request& req,
                                                    const std::string& voicePath,
                                                    std::string_view text) {
  const EngineKey key = KeyFor(cfg_, voicePath, req);
  if (!key.files) return std::nullopt;
  return SentenceKey(*key.files, key.scaleArgs, pieceShaping(EndsClause(text)), text);
}

Warmed StreamingSpeech::Warm(const WarmWork& w) {
  const EngineKey key = KeyFor(cfg_, w.voicePath, w.req);
  // Files that moved since the plan make audio for another key.
  if (!key.files ||
      SentenceKey(*key.files, key.scaleArgs, pieceShaping(EndsClause(w.text)), w.text) != w.key) {
    return Warmed::Failed;
  }
  Result<ResidentEngine*> ready = voice_.Ready(key, JobTicket{}, w.wake);
  if (!ready.ok()) return ready.text() == "stopped" ? Warmed::Interrupted : Warmed::Failed;
  ResidentEngine& engine = *ready.value();
  children_.ReachPoint("warm-ready");
  // A piece sent to an engine that has loaded its voice shows its pace, which
  // the first request's plan then knows.
  const bool loaded = engine.Loaded();
  const Clock::time_point sent = Clock::now();
  if (!engine.Send(w.text).ok()) {
    voice_.Settle();
    return Warmed::Failed;
  }
  children_.ReachPoint("warm-sent");
  Result<ResidentEngine::Piece> piece = engine.NextPath(w.wake);
  if (!piece.ok()) {
    voice_.Settle();
    return Warmed::Failed;
  }
  if (piece.value().woken) return Warmed::Interrupted;
  const std::string& path = piece.value().path;
  Warmed warmed = Warmed::Failed;
  if (const int fd = OpenRead(path, Links::Refuse); fd >= 0) {
    const Result<WavLayout> layout = ReadWavLayout(fd);
    if (layout.ok() && layout.value().dataSize <= kWarmPieceBytes) {
      std::string samples(static_cast<size_t>(layout.value().dataSize), '\0');
      size_t got = 0;
      while (got < samples.size()) {
        const ssize_t r = ::pread(fd, samples.data() + got, samples.size() - got,
                                  static_cast<off_t>(layout.value().dataOffset + got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got == samples.size()) {
        // Stored as a request plays it where the piece ends at a clause
        // mark (the key says so): without the engine's sentence silence.
        if (EndsClause(w.text)) {
          samples.resize(samples.size() - ClauseSilenceBytes(samples, layout.value().format, true,
                                                             kPiperSentenceSilence));
        }
        const WavFormat& f = layout.value().format;
        if (loaded) {
          voice_.Rate().Observe(SpokenWeight(w.text),
                                static_cast<double>(samples.size()) /
                                    (static_cast<double>(f.sampleRate) * f.FrameBytes()),
                                seconds(Clock::now() - sent));
        }
        w.cache.StorePiece(w.key, layout.value().format, samples, w.tag);
        warmed = Warmed::Made;
      }
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  return warmed;
}

}  // namespace vellaro
