// SPDX-License-Identifier: MIT
#include "streaming_way.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clause_silence.h"
#include "command_lines.h"
#include "fileio.h"
#include "piece_player.h"
#include "piece_source.h"
#include "piece_stream.h"
#include "sentences.h"
#include "speech_kit.h"
#include "stream_player.h"
#include "voice_language.h"
#include "wav.h"

namespace vellaro {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The resident engine as the streaming loop's source of pieces: the loaded
// voice's pace and age are ResidentVoice's, the lines ResidentEngine's.
class ResidentPieces : public PieceSource {
 public:
  ResidentPieces(ResidentVoice& voice, ResidentEngine& engine) : voice_(voice), engine_(engine) {}

  Status Send(std::string_view text) override {
    if (Result<std::string> s = engine_.Send(text); !s.ok()) return Error{s.text()};
    return Status::Ok();
  }
  Result<Answer> Take(int wakeFd, std::optional<Clock::time_point> until) override {
    Result<ResidentEngine::Piece> got = engine_.NextPath(wakeFd, until);
    if (!got.ok()) return Error{got.text()};
    if (got.value().woken) return Answer{Answer::Kind::Woken, {}};
    if (got.value().due) return Answer{Answer::Kind::Due, {}};
    return Answer{Answer::Kind::Made, std::move(got.value().path)};
  }
  size_t Outstanding() const override { return engine_.Outstanding(); }
  double InWorkFor() override { return engine_.InWorkFor(); }
  EngineRate& Rate() override { return voice_.Rate(); }
  Clock::time_point StartedAt() const override { return voice_.StartedAt(); }

 private:
  ResidentVoice& voice_;
  ResidentEngine& engine_;
};

// The sentence entries of the phrase cache as a source of pieces at hand,
// under the keys of the request's pieces.
class SentenceEntries : public ReadyPieces {
 public:
  SentenceEntries(PhraseCache& cache, std::span<const std::string> keys)
      : cache_(cache), keys_(keys) {}

  std::optional<PieceAudio> Find(size_t index, std::string_view) override {
    std::optional<CachedPiece> hit = cache_.FetchPiece(keys_[index]);
    if (!hit) return std::nullopt;
    return PieceAudio::Entry(std::move(*hit));
  }

 private:
  PhraseCache& cache_;
  std::span<const std::string> keys_;
};

// The request's stream player: started in the player slot on the first
// piece's format, or taken over from OpenForVoice with its opening written
// and the silence that keeps it fed until the speech comes.
class StreamOut : public PiecePlayer {
 public:
  StreamOut(const Config& cfg, JobChildren& children, JobTicket ticket, OpenedPlayer& opened)
      : cfg_(cfg), children_(children), ticket_(ticket) {
    if (!opened.player) return;
    format_ = opened.format;
    pid_ = opened.pid;
    player_ = std::move(opened.player);
    feeder_ = std::move(opened.feeder);
  }
  StreamOut(const StreamOut&) = delete;
  StreamOut& operator=(const StreamOut&) = delete;
  ~StreamOut() override { release(); }

  std::optional<WavFormat> format() const override { return format_; }

  Status Start(const WavFormat& f) override {
    Result<ChildSpec> cmd = PlayerCommand(cfg_.AudioDevice, PlayerInput::Stream(f));
    if (!cmd.ok()) return Error{cmd.text()};
    Result<Child> child = children_.StartChild(cmd.value(), ChildRole::Player, ticket_);
    if (!child.ok()) return Error{child.text()};
    pid_ = child.value().pid();
    Result<std::unique_ptr<StreamPlayer>> adopted = StreamPlayer::Adopt(std::move(child.value()));
    if (!adopted.ok()) return Error{adopted.text()};
    player_ = std::move(adopted.value());
    format_ = f;
    return Status::Ok();
  }

  // The playback writes only once it has started, so the first write is
  // the speech's (or the tail's) and the silence ends just before it.
  Result<Flow> Write(std::string_view pcm, int wakeFd) override {
    quiet();
    return player_->Write(pcm, wakeFd);
  }
  Result<ChildOutcome> Finish() override {
    quiet();
    return player_->Finish();
  }

  void Close() override { release(); }

  bool started() const override { return pid_ > 0; }
  const std::string& errorOutput() const override { return errorOutput_; }

 private:
  // Ends the silence feeder, which writes to the player from a thread of
  // its own: before anything else writes to the player, ends it or drops it.
  void quiet() {
    if (feeder_) feeder_->Stop();
  }

  void release() {
    quiet();
    if (!player_) return;
    // Ended through its slot, so that only the Speaker signals a request's
    // children; once reaped, all it wrote is in its error output, a stopped
    // one's reports of running dry too. A player that Finish ended already
    // is reaped once only.
    children_.ReleaseChild(ChildRole::Player, pid_, true);
    static_cast<void>(player_->Finish());
    errorOutput_ = player_->ErrorOutput();
    player_.reset();
  }

  const Config& cfg_;
  JobChildren& children_;
  const JobTicket ticket_;
  std::unique_ptr<StreamPlayer> player_;
  // Declared after player_, so that it ends before the player it writes to.
  std::unique_ptr<SilenceFeeder> feeder_;
  pid_t pid_ = -1;
  std::optional<WavFormat> format_;  // while player_ runs
  std::string errorOutput_;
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
  // Silence follows the opening while the engine loads and makes the first
  // pieces and the plan holds them back, so the player never runs dry.
  opened.feeder = FeedAfterOpening(opened);

  children_.ReachPoint("voice-asked");
  const EngineKey key = KeyFor(cfg_, u.voicePath, u.req);
  Result<ResidentEngine*> ready = voice_.Ready(key, u.ticket, wake);
  if (!ready.ok()) return startedFailure(ready.text(), opened);
  children_.ReachPoint("engine-ready");
  if (!children_.Current(u.ticket)) return startedFailure("stopped", opened);
  Result<FreshFile> made = CreateFresh(cfg_.TmpWAV);
  if (!made.ok()) return startedFailure(made.text(), opened);
  children_.ReachPoint("output-made");
  WavCopy copy(std::move(made.value()));

  // Cut by the rules of the language the engine will speak it in.
  const std::vector<std::string> pieces =
      PacePieces(SplitSentences(u.req.Text, VoiceLanguage(u.voicePath)));
  // Pieces said before with this voice and these scales play from the cache;
  // the engine makes only the others.
  const bool bySentence = cache_.on() && key.files.has_value();
  std::vector<std::string> pieceKeys(bySentence ? pieces.size() : 0);
  for (size_t i = 0; i < pieceKeys.size(); ++i) {
    pieceKeys[i] = SentenceKey(*key.files, key.scaleArgs,
                               pieceShaping(TrimsClauseSilence(pieces, i)), pieces[i]);
  }
  SentenceEntries entries(cache_, pieceKeys);
  ResidentPieces source(voice_, *ready.value());
  StreamOut player(cfg_, children_, u.ticket, opened);
  // With a player opened already, the kit's opening is playing: it counts
  // as audio the player has ahead of the first piece.
  const StreamRequest request{pieces, children_,      u.ticket, wake,
                              u.kit,  opened.seconds, begun,    [] { return Clock::now(); }};
  Streamed streamed = StreamPieces(request, source, bySentence ? &entries : nullptr, player, copy);
  voice_.Settle();
  Spoken& spoken = streamed.spoken;
  // Audio made from files other than those of the cache key belongs to no key.
  if (spoken.made && !u.storeKey.empty() && !KeyStillHolds(key, u.storeKey, u.req.Text)) {
    spoken.made.reset();
  }
  // Each piece the engine made is kept as it was played, but only from a
  // request that ran to its end with the files its engine was started with.
  if (bySentence && spoken.ok() && children_.Current(u.ticket)) {
    const Result<VoiceFiles> now =
        StampVoiceFiles(key.files->engine.path, key.files->model.path, key.files->espeakData);
    for (size_t i = 0; now.ok() && now.value() == *key.files && i < pieces.size(); ++i) {
      if (!streamed.madeAt[i]) continue;
      Result<std::string> samples =
          copy.Played(streamed.madeAt[i]->first, streamed.madeAt[i]->second);
      if (samples.ok()) cache_.StorePiece(pieceKeys[i], copy.format(), samples.value());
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
