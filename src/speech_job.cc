// SPDX-License-Identifier: MIT
// The speech job: one spoken request from the choice of voice to the end of
// playback. It picks the voice, looks in the phrase cache, and then plays the
// cache's copy at TmpWAV with the file player, or hands the request to the
// way of speaking chosen at start-up (speech_way.h). Whatever the way, `tell`
// logs the one outcome line and returns the final status, and a STOP at any
// point ends the request without one.

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "command_lines.h"
#include "fileio.h"
#include "log.h"
#include "speaker.h"
#include "text.h"

namespace vellaro {
void logPlayerOutput(std::string_view output) {
  const std::string_view why = TrimSpace(output);
  if (!why.empty()) Log("[WARN] Player error output: " + Quote(why));
}

void Speaker::Speak(const Request& req, StatusQueue& statusCh) {
  const JobEnd end = Speak(req, statusCh, Admit());
  if (end.final) sendJobStatus(statusCh, end.dest, *end.final);
}

JobEnd Speaker::Speak(const Request& req, StatusQueue& statusCh, JobTicket ticket) {
  const Result<int> woken = takeWake();
  std::string dest = req.From ? req.From->Text() : std::string();
  const int64_t voices = static_cast<int64_t>(cfg.Voices.size());
  int64_t n = req.Voice;
  if (n < 1 || n > voices) {
    Log("[WARN] Voice index " + std::to_string(n) + " out of range (have " +
        std::to_string(voices) + " voices) \u2014 using voice 1");
    n = 1;
  }
  // With no voice configured at all there is nothing to fall back on; the
  // empty path is reported as a missing file.
  const std::string voicePath = voices > 0 ? cfg.Voices[static_cast<size_t>(n - 1)] : "";

  // Only a file that is certainly absent ends the job here; any other trouble
  // with the path is left for the engine to report.
  struct stat st {};
  if (voicePath.empty() || StatPath(voicePath, st) == ENOENT) {
    return JobEnd{std::move(dest), "ERROR:voice file not found: " + voicePath};
  }

  // The engine hears the text as the pronunciation list respells it; the
  // client's text stays what the log and the statuses speak of. The cache
  // keys on what the engine heard, so a changed entry never plays old audio.
  for (const std::string& line : lexicon.Refresh()) Log(line);
  Request heard = req;
  if (lexicon.on()) heard.Text = lexicon.lexicon().Apply(req.Text);

  std::string key;
  if (cache.on()) {
    // An engine, model or companion file that cannot be examined leaves the
    // request uncached; the engine meets the problem itself.
    Result<std::string> k =
        PhraseKey(cfg.PiperBin, voicePath, cfg.EspeakData, scaleArguments(req), heard.Text);
    if (k.ok()) key = std::move(k.value());
  }
  // The entry is copied before anything is said about the job, so that a
  // copy that fails can still fall back to the engine.
  const bool cached = !key.empty() && cache.Fetch(key, cfg.TmpWAV);
  Log(std::string(cached ? "[INFO] Cached speech voice:" : "[INFO] Synthesizing voice:") +
      std::to_string(n) + " text:" + Quote(req.Text));
  report(ticket, statusCh, dest, "SPEAKING",
         "speaking, voice " + std::to_string(n) + ": " + BaseName(voicePath));
  ReachPoint(cached ? "fetched" : "engine");

  const Utterance u{heard, voicePath, ticket, key, woken, kit.on() ? &kit : nullptr};
  if (cached) {
    PlayerRun player;
    const Status played = kit.on()
                              ? PlayWithKit(cfg, *this, ticket, woken.ok() ? woken.value() : -1,
                                            kit, nullptr, cfg.TmpWAV, player)
                              : playWAV(ticket, &player);
    return tell(std::move(dest), ticket, FilePlayed(played, std::move(player), std::nullopt), "");
  }
  return tell(std::move(dest), ticket, way->Speak(u), key);
}

JobEnd Speaker::tell(std::string dest, JobTicket ticket, const Spoken& spoken,
                     const std::string& storeKey) {
  if (spoken.ok()) {
    ReachPoint("played");
    // Stored after playback, so that the player starts as soon as it would
    // without a cache; and before the report, so that the job does not stay
    // busy for longer after "DONE" than it would without a cache.
    if (!storeKey.empty() && spoken.made) cache.Store(storeKey, cfg.TmpWAV, *spoken.made);
    ReachPoint("stored");
  }
  // A STOP silences the request whenever it came, even once the player had
  // ended, and whatever else went wrong meanwhile: a child killed by it, a
  // start it refused and a wait it woke are all its doing. Only a stop
  // interrupts: a child that dies of a signal nobody sent it has failed.
  if (!Current(ticket)) {
    Log(spoken.played ? "[INFO] Playback interrupted by STOP"
                      : "[INFO] Synthesis interrupted by STOP");
    return JobEnd{std::move(dest), std::nullopt};
  }
  if (!spoken.engineError.empty()) {
    Log("[ERROR] Synthesis failed: " + spoken.engineError);
    return JobEnd{std::move(dest), "ERROR:synthesis failed: " + spoken.engineError};
  }
  if (!spoken.playerError.empty()) {
    Log("[ERROR] Playback failed: " + spoken.playerError);
    logPlayerOutput(spoken.playerOutput);
    return JobEnd{std::move(dest), "ERROR:playback failed: " + spoken.playerError};
  }
  Log("[INFO] Playback complete");
  return JobEnd{std::move(dest), "DONE"};
}

}  // namespace vellaro
