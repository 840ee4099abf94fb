// SPDX-License-Identifier: MIT
#include "per_request_way.h"

#include <poll.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "command_lines.h"
#include "file_identity.h"
#include "fileio.h"
#include "speaker.h"
#include "speech_kit.h"

namespace vellaro {
namespace {

// True when `fd` is readable now, without waiting.
bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

Spoken PerRequestSpeech::Speak(const Utterance& u) {
  // The engine writes into a file the daemon has just made its own, so that
  // nothing planted at TmpWAV is written through or swapped during playback.
  Result<FileId> made = PrepareOutputFile(cfg_.TmpWAV);
  if (!made.ok()) return Spoken::EngineFailed(made.text());
  const bool cacheable = !u.storeKey.empty();
  const FileIdentity before = cacheable ? IdentityOf(cfg_.TmpWAV) : FileIdentity{};
  // The opening plays while the engine works, when the voice's format is
  // known before its audio; else it goes before the file's samples.
  const int wake = u.wake.ok() ? u.wake.value() : -1;
  OpenedPlayer opened = OpenForVoice(cfg_, speaker_, u.ticket, wake, u.kit, u.voicePath);
  if (!opened.error.empty()) return OpeningFailed(opened);
  // From the opening's end until PlayWithKit writes the speech.
  opened.feeder = FeedAfterOpening(opened);
  const Status synthesized = speaker_.synthesize(u.req, u.voicePath, u.ticket);
  if (!synthesized.ok()) {
    Spoken failed = Spoken::EngineFailed(synthesized.text());
    // A STOP during the chime ends the playback that had begun.
    failed.played = opened.started;
    return failed;
  }
  speaker_.ReachPoint("engine-done");
  // An engine may exit 0 without writing its file; what then lies at TmpWAV
  // is an older speech, which must not be stored under this request's key.
  const bool written = cacheable && !(IdentityOf(cfg_.TmpWAV) == before);
  PlayerRun run;
  const Status played = u.kit != nullptr ? PlayWithKit(cfg_, speaker_, u.ticket, wake, *u.kit,
                                                       &opened, cfg_.TmpWAV, run)
                                         : speaker_.playWAV(u.ticket, &run);
  return FilePlayed(played, std::move(run),
                    written ? std::optional<FileId>(made.value()) : std::nullopt);
}

std::optional<std::string> PerRequestSpeech::WarmKey(const Request& req,
                                                     const std::string& voicePath,
                                                     std::string_view text) {
  Result<std::string> key =
      PhraseKey(cfg_.PiperBin, voicePath, cfg_.EspeakData, scaleArguments(req), text);
  if (!key.ok()) return std::nullopt;
  return key.value();
}

Warmed PerRequestSpeech::Warm(const WarmWork& w) {
  const std::string out = cfg_.TmpWAV + ".warm";
  Result<FileId> made = PrepareOutputFile(out);
  if (!made.ok()) return Warmed::Failed;
  Request req = w.req;
  req.Text = std::string(w.text);
  const Status s = speaker_.synthesize(req, w.voicePath, JobTicket{}, out);
  Warmed warmed = Warmed::Failed;
  if (!s.ok()) {
    // Killed by a request or a STOP that wanted the job thread back.
    if (Readable(w.wake)) warmed = Warmed::Interrupted;
  } else if (Result<std::string> key = PhraseKey(cfg_.PiperBin, w.voicePath, cfg_.EspeakData,
                                                 scaleArguments(req), req.Text);
             key.ok() && key.value() == w.key) {
    // Audio made by files other than those the plan keyed belongs to no key.
    w.cache.Store(w.key, out, made.value(), w.tag);
    warmed = Warmed::Made;
  }
  ::unlink(out.c_str());
  return warmed;
}

}  // namespace vellaro
