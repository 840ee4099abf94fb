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
#include "start_plan.h"
#include "stream_player.h"
#include "text.h"
#include "voice_language.h"
#include "wav.h"

namespace vellaro {
namespace {

// Lines the engine may have in hand: the one it works on and the next.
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
  // made no sound to announce.
  void LogOnStart(std::string line) { startLine_ = std::move(line); }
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
      wavOk_ = WriteWavHeader(wav_.fd(), format_, 0).ok();
    } else if (!(layout.value().format == format_)) {
      t.engine = "wav: a piece in another format than the first";
      return;
    }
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
  std::string errorOutput_;
  std::string startLine_;
};

}  // namespace

StreamingSpeech::StreamingSpeech(const Config& cfg, JobChildren& children,
                                 const AnswerRule& answerBound)
    : cfg_(cfg), children_(children), voice_(cfg, children, answerBound) {}

Spoken StreamingSpeech::Speak(const Utterance& u) {
  const Clock::time_point begun = Clock::now();
  // A Stop that came before the job took its wake-up shows in the ticket.
  if (!children_.Current(u.ticket)) return Spoken::EngineFailed("stopped");
  if (!u.wake.ok()) return Spoken::EngineFailed(u.wake.text());
  const int wake = u.wake.value();

  children_.ReachPoint("voice-asked");
  const EngineKey key = KeyFor(cfg_, u.voicePath, u.req);
  Result<ResidentEngine*> ready = voice_.Ready(key, u.ticket, wake);
  if (!ready.ok()) return Spoken::EngineFailed(ready.text());
  ResidentEngine& engine = *ready.value();
  children_.ReachPoint("engine-ready");
  if (!children_.Current(u.ticket)) return Spoken::EngineFailed("stopped");
  Result<FreshFile> made = CreateFresh(cfg_.TmpWAV);
  if (!made.ok()) return Spoken::EngineFailed(made.text());
  children_.ReachPoint("output-made");
  Stream stream(cfg_, children_, u.ticket, wake, std::move(made.value()));

  // Cut by the rules of the language the engine will speak it in.
  const std::vector<std::string> pieces =
      PacePieces(SplitSentences(u.req.Text, VoiceLanguage(u.voicePath)));
  // Playback is held back until the plan says it can run to the end without
  // running dry (start_plan.h); the pieces that arrive meanwhile wait here.
  std::vector<PieceProgress> progress(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) progress[i].weight = SpokenWeight(pieces[i]);
  std::vector<Clock::time_point> sentAt(pieces.size());
  std::deque<Made> held;
  std::optional<Clock::time_point> startAt;
  bool playing = false;
  Clock::time_point lastAnswer = begun;
  size_t sent = 0;
  size_t arrived = 0;
  Trouble t;
  // Keeps the engine's hands full: lines up to kLinesAhead. No line of a
  // stopped request goes to the engine, which would only have to be waited
  // for and thrown away.
  const auto feed = [&] {
    while (sent < pieces.size() && engine.Outstanding() < kLinesAhead && t.engine.empty()) {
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
    Result<ResidentEngine::Piece> piece = engine.NextPath(wake, until);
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
      held.push_back(
          examine(piece.value().path, arrived + 1 < pieces.size() && EndsClause(pieces[arrived])));
      p.audio = held.back().seconds;
      // The engine took the line up once it was sent and the one before had
      // been answered.
      const Clock::time_point from = std::max(sentAt[arrived], lastAnswer);
      // A request's first line may find the engine cold: it teaches the
      // first line's pace, not that of the rest.
      const bool loading = arrived == 0 && voice_.StartedAt() >= begun;
      if (!loading) voice_.Rate().Observe(p.weight, p.audio, seconds(now - from), arrived == 0);
      lastAnswer = now;
      ++arrived;
    }
    feed();
    return true;
  };
  // While a piece plays: the answers that are there, without waiting.
  const std::function<void()> meanwhile = [&] {
    while (!t.any() && take(Clock::now())) {
    }
  };
  while (arrived < pieces.size() && !t.any()) {
    if (!take(playing ? std::nullopt : startAt) && t.any()) break;
    if (!playing) {
      const double now = seconds(Clock::now() - begun);
      const double start = PlanStartWithSpread(progress, now, voice_.Rate());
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
      stream.Piece(held.front(), t, meanwhile);
      held.pop_front();
      if (!t.any()) children_.ReachPoint("piece");
    }
  }
  for (const Made& m : held) ::unlink(m.path.c_str());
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
  return spoken;
}

}  // namespace vellaro
