// The speech job: one spoken request from the choice of voice to the end of
// playback. It picks the voice, looks in the phrase cache, and then takes one
// of two ways: the per-request engine writes TmpWAV and the file player plays
// it (this file), or, with the resident engine on, the resident engine makes
// the request piece by piece and the streaming player plays it as it comes
// (streaming_job.cc). Either way it logs one outcome line and returns the
// final status, and a STOP at any point ends it without one.

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "fileio.h"
#include "log.h"
#include "speaker.h"
#include "text.h"

namespace vellaro {
namespace {

// What tells whether a file was written: its identity, size and times. A
// missing file has a stamp of its own.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (StatPath(path, st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

void logPlayerOutput(std::string_view output) {
  const std::string_view why = TrimSpace(output);
  if (!why.empty()) Log("[WARN] Player error output: " + Quote(why));
}

JobEnd interrupted(std::string dest, bool played) {
  Log(played ? "[INFO] Playback interrupted by STOP" : "[INFO] Synthesis interrupted by STOP");
  return JobEnd{std::move(dest), std::nullopt};
}

void Speaker::Speak(const Request& req, StatusQueue& statusCh) {
  const JobEnd end = Speak(req, statusCh, Admit());
  if (end.final) sendJobStatus(statusCh, end.dest, *end.final);
}

JobEnd Speaker::Speak(const Request& req, StatusQueue& statusCh, JobTicket ticket) {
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

  std::string key;
  if (cache.on()) {
    // An engine, model or companion file that cannot be examined leaves the
    // request uncached; the engine meets the problem itself.
    Result<std::string> k =
        PhraseKey(cfg.PiperBin, voicePath, cfg.EspeakData, scaleArguments(req), req.Text);
    if (k.ok()) key = std::move(k.value());
  }
  // The entry is copied before anything is said about the job, so that a
  // copy that fails can still fall back to the engine.
  if (!key.empty() && cache.Fetch(key, cfg.TmpWAV)) {
    Log("[INFO] Cached speech voice:" + std::to_string(n) + " text:" + Quote(req.Text));
    report(ticket, statusCh, dest, "SPEAKING");
    reachPoint("fetched");
    return playAndReport(dest, ticket, "", FileId{});
  }

  if (cfg.ResidentEngine) return speakStreaming(req, voicePath, n, ticket, statusCh, dest, key);

  Log("[INFO] Synthesizing voice:" + std::to_string(n) + " text:" + Quote(req.Text));
  report(ticket, statusCh, dest, "SPEAKING");
  reachPoint("engine");

  // The engine writes into a file the daemon has just made its own, so that
  // nothing planted at TmpWAV is written through or swapped during playback.
  Result<FileId> made = PrepareOutputFile(cfg.TmpWAV);
  if (!made.ok()) {
    Log("[ERROR] Synthesis failed: " + made.text());
    return JobEnd{std::move(dest), "ERROR:synthesis failed: " + made.text()};
  }
  const FileStamp before = key.empty() ? FileStamp{} : stampOf(cfg.TmpWAV);
  // Only a kill by Stop counts as an interruption: an engine that crashes, or
  // whose error output merely mentions a signal, has failed, and its client is
  // told so.
  StopMark stop;
  if (Status s = synthesize(req, voicePath, &stop, ticket); !s.ok()) {
    if (stop.any()) return interrupted(std::move(dest), false);
    Log("[ERROR] Synthesis failed: " + s.text());
    return JobEnd{std::move(dest), "ERROR:synthesis failed: " + s.text()};
  }
  reachPoint("engine-done");
  // An engine may exit 0 without writing its file; what then lies at TmpWAV
  // is an older speech, which must not be stored under this request's key.
  if (!key.empty() && stampOf(cfg.TmpWAV) == before) key.clear();
  return playAndReport(dest, ticket, key, made.value());
}

JobEnd Speaker::playAndReport(const std::string& dest, JobTicket ticket,
                              const std::string& storeKey, const FileId& made) {
  StopMark stop;
  std::string playerErr;
  const Status s = playWAV(&stop, ticket, &playerErr);
  // A player that never started has played nothing.
  if (stop.refused) return interrupted(dest, false);
  if (s.ok()) {
    reachPoint("played");
    // Stored after playback, so that the player starts as soon as it would
    // without a cache; and before the report, so that the job does not stay
    // busy for longer after "DONE" than it would without a cache.
    if (!storeKey.empty()) cache.Store(storeKey, cfg.TmpWAV, made);
    reachPoint("stored");
  }
  // A STOP that came once the player had ended still silences the request.
  if (stop.killed || !Current(ticket)) return interrupted(dest, true);
  if (!s.ok()) {
    Log("[ERROR] Playback failed: " + s.text());
    logPlayerOutput(playerErr);
    return JobEnd{dest, "ERROR:playback failed: " + s.text()};
  }
  Log("[INFO] Playback complete");
  return JobEnd{dest, "DONE"};
}

}  // namespace vellaro
