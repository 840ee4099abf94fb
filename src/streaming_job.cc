// The streaming side of a spoken request: the resident engine makes the
// request piece by piece (sentence by sentence), a streaming player plays each
// piece as soon as it is there, and the whole utterance is written to TmpWAV
// for the phrase cache. The engine is never more than two lines ahead, so it
// is never idle while the player still has audio, and a STOP never leaves it
// more than one piece of work besides the one in hand.
//
// Everything here runs on the job thread. Stop kills the player through its
// slot and wakes every wait here through wakeFd; the engine stays loaded, and
// the next request discards what the stopped one left.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"
#include "log.h"
#include "sentences.h"
#include "speaker.h"
#include "stream_player.h"
#include "text.h"
#include "wav.h"

namespace vellaro {
namespace {

// How long a replaced engine gets to end by itself once its input is closed.
constexpr std::chrono::milliseconds kCloseGrace{1000};
// Lines the engine may have in hand: the one it works on and the next.
constexpr size_t kLinesAhead = 2;
constexpr size_t kChunk = 64 * 1024;

JobEnd failed(const std::string& dest, const std::string& stage, const std::string& text) {
  Log("[ERROR] " + stage + " failed: " + text);
  std::string lower = stage;
  lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  return JobEnd{dest, "ERROR:" + lower + " failed: " + text};
}

// What went wrong with one request's stream, if anything.
struct Trouble {
  bool stopped = false;
  std::string engine;  // the engine ended, or a piece it made was unusable
  std::string player;  // the player could not start or failed
  bool any() const { return stopped || !engine.empty() || !player.empty(); }
};

}  // namespace

// One request's playback: the player, started on the first piece, and the
// utterance written to TmpWAV beside it.
class Speaker::Stream {
 public:
  Stream(Speaker& sp, JobTicket ticket, FreshFile wav)
      : sp_(sp), ticket_(ticket), wav_(std::move(wav)) {}

  // Plays the piece at `path` (and writes it to TmpWAV), then deletes it.
  void Piece(const std::string& path, Trouble& t) {
    const int fd = OpenRead(path, Links::Refuse);
    if (fd < 0) {
      t.engine = "open " + path + ": " + ErrnoText(errno);
      return;
    }
    play(fd, t);
    ::close(fd);
    ::unlink(path.c_str());
  }

  // Lets the player drain and end; its outcome decides the request.
  void Finish(Trouble& t) {
    if (!player_) return;
    Result<ChildOutcome> outcome = player_->Finish();
    if (!outcome.ok()) {
      t.player = outcome.text();
    } else if (!outcome.value().ok()) {
      t.player = outcome.value().Text();
    }
  }

  // Kills a player that is still running, and tells whether a Stop had
  // killed it; true too when a Stop came after the admission.
  bool Close() {
    bool killed = false;
    if (player_) {
      errorOutput_ = player_->ErrorOutput();
      player_.reset();
      killed = sp_.emptyOwned(sp_.aplayCmd, playerPid_);
    }
    return killed || !sp_.Current(ticket_);
  }

  bool started() const { return playerPid_ > 0; }
  const std::string& errorOutput() const { return errorOutput_; }
  // Completes TmpWAV's header; false when the file could not be written.
  bool Seal() { return wavOk_ && WriteWavHeader(wav_.fd(), format_, written_).ok(); }
  const FileId& wavId() const { return wav_.id(); }

 private:
  void play(int fd, Trouble& t) {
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
    std::string buf;
    for (uint64_t off = 0; off < layout.value().dataSize;) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(kChunk, layout.value().dataSize - off));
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
      Result<Flow> flow = player_->Write(buf, sp_.wakeFd);
      if (!flow.ok()) {
        t.player = flow.text();
        return;
      }
      // A wake-up after the job drained the old ones is a Stop for this job.
      if (flow.value() == Flow::Woken) {
        t.stopped = true;
        return;
      }
      if (flow.value() == Flow::Ended) {
        // A player that ended before taking everything has failed.
        Finish(t);
        if (t.player.empty()) t.player = "player ended before the end of the audio";
        return;
      }
    }
  }

  bool startPlayer(Trouble& t) {
    Result<ChildSpec> cmd = StreamPlayer::Command(sp_.cfg.AudioDevice, format_);
    if (!cmd.ok()) {
      t.player = cmd.text();
      return false;
    }
    bool refused = false;
    Result<Child> child = sp_.startInSlot(cmd.value(), sp_.aplayCmd, ticket_, refused, true);
    if (refused) t.stopped = true;
    if (!child.ok()) {
      if (!refused) t.player = child.text();
      return false;
    }
    playerPid_ = child.value().pid();
    Result<std::unique_ptr<StreamPlayer>> adopted = StreamPlayer::Adopt(std::move(child.value()));
    if (!adopted.ok()) {
      t.player = adopted.text();
      return false;
    }
    player_ = std::move(adopted.value());
    return true;
  }

  Speaker& sp_;
  const JobTicket ticket_;
  FreshFile wav_;
  std::unique_ptr<StreamPlayer> player_;
  pid_t playerPid_ = -1;
  WavFormat format_;
  uint64_t written_ = 0;  // sample bytes played and written to TmpWAV
  bool wavOk_ = true;     // TmpWAV took everything so far
  std::string errorOutput_;
};

JobEnd Speaker::speakStreaming(const Request& req, const std::string& voicePath, int64_t voice,
                               JobTicket ticket, StatusQueue& statusCh, const std::string& dest,
                               const std::string& storeKey) {
  Log("[INFO] Synthesizing voice:" + std::to_string(voice) + " text:" + Quote(req.Text));
  report(ticket, statusCh, dest, "SPEAKING");
  reachPoint("engine");
  // Any wake-up from now on is a Stop of this request; one that came before
  // shows in the ticket.
  drainWake();
  if (!Current(ticket)) return interrupted(dest, false);

  StopMark stop;
  const EngineKey key = KeyFor(cfg, voicePath, req);
  if (Status s = ensureEngine(key, ticket, stop); !s.ok()) {
    if (stop.any() || !Current(ticket)) return interrupted(dest, false);
    return failed(dest, "Synthesis", s.text());
  }
  Result<FreshFile> made = CreateFresh(cfg.TmpWAV);
  if (!made.ok()) return failed(dest, "Synthesis", made.text());
  Stream stream(*this, ticket, std::move(made.value()));

  const std::vector<std::string> pieces = PacePieces(SplitSentences(req.Text));
  size_t sent = 0;
  Trouble t;
  for (size_t played = 0; played < pieces.size() && !t.any(); ++played) {
    while (sent < pieces.size() && resident->Outstanding() < kLinesAhead && t.engine.empty()) {
      if (Result<std::string> s = resident->Send(pieces[sent]); !s.ok()) t.engine = s.text();
      ++sent;
    }
    if (!t.engine.empty()) break;
    Result<ResidentEngine::Piece> piece = resident->NextPath(wakeFd);
    if (!piece.ok()) {
      t.engine = piece.text();
    } else if (piece.value().woken) {
      t.stopped = true;
    } else {
      stream.Piece(piece.value().path, t);
    }
  }
  if (!t.any()) stream.Finish(t);
  // A dead engine is started afresh by the next request.
  if (resident && !resident->Running()) dropEngine(std::chrono::milliseconds(0));
  if (stream.Close() || t.stopped) return interrupted(dest, stream.started());
  if (!t.engine.empty()) return failed(dest, "Synthesis", t.engine);
  if (!t.player.empty()) {
    JobEnd end = failed(dest, "Playback", t.player);
    logPlayerOutput(stream.errorOutput());
    return end;
  }
  reachPoint("played");
  // Audio from files other than the key's belongs to no key.
  if (stream.Seal() && !storeKey.empty() && KeyStillHolds(key, storeKey, req.Text)) {
    cache.Store(storeKey, cfg.TmpWAV, stream.wavId());
  }
  reachPoint("stored");
  if (!Current(ticket)) return interrupted(dest, true);
  Log("[INFO] Playback complete");
  return JobEnd{dest, "DONE"};
}

Status Speaker::ensureEngine(const EngineKey& key, JobTicket ticket, StopMark& stop) {
  stop = StopMark{};
  if (resident && resident->ExitedWhileIdle()) {
    Log("[WARN] Resident engine exited while idle: " + resident->EndText() +
        " \u2014 starting it again");
    dropEngine(std::chrono::milliseconds(0));
  }
  if (resident) {
    if (std::optional<std::string> why = FilesChanged(resident->key(), key)) {
      Log("[INFO] Restarting the resident engine: " + *why);
    }
    if (!(resident->key() == key)) dropEngine(kCloseGrace);
  }
  if (resident && resident->Outstanding() > 0) {
    // What a stopped request left behind is finished and thrown away first.
    Result<bool> gone = resident->DiscardOutstanding(wakeFd);
    if (gone.ok() && !gone.value()) {
      stop.refused = true;
      return Error{"stopped"};
    }
    if (!gone.ok()) {
      Log("[WARN] Resident engine failed " + gone.text() + " \u2014 starting it again");
      dropEngine(std::chrono::milliseconds(0));
    }
  }
  if (resident) return Status::Ok();

  Result<std::unique_ptr<ResidentEngine>> made = ResidentEngine::Prepare(cfg, key, answerBound);
  if (!made.ok()) return Error{made.text()};
  Result<ChildSpec> cmd = made.value()->Command();
  if (!cmd.ok()) return Error{cmd.text()};
  Result<Child> child = startInSlot(cmd.value(), residentCmd, ticket, stop.refused, true);
  if (!child.ok()) return Error{child.text()};
  residentPid = child.value().pid();
  if (Status s = made.value()->Adopt(std::move(child.value())); !s.ok()) {
    emptyOwned(residentCmd, residentPid);
    return s;
  }
  resident = std::move(made.value());
  return Status::Ok();
}

void Speaker::dropEngine(std::chrono::milliseconds grace) {
  if (!resident) return;
  resident->Close(grace);
  emptyOwned(residentCmd, residentPid);
  resident.reset();
}

void Speaker::Preload() {
  if (!cfg.ResidentEngine || cfg.Voices.empty() || cfg.Voices.front().empty()) return;
  StopMark stop;
  if (Status s = ensureEngine(KeyFor(cfg, cfg.Voices.front(), Request{}), JobTicket{}, stop);
      !s.ok() && !stop.any()) {
    Log("[WARN] Resident engine not preloaded: " + s.text());
  }
}

}  // namespace vellaro
