#include "speaker.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "fileio.h"
#include "log.h"
#include "text.h"

namespace vellaro {
namespace {

constexpr std::string_view kLibraryPathVar = "LD_LIBRARY_PATH=";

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

std::string formatScale(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // Room for the largest double written out in full.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  return std::string(buf, res.ptr);
}

std::vector<std::string> engineEnvironment(std::vector<std::string> env, std::string_view libDir) {
  std::string value(libDir);
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool seen = false;
  size_t at = 0;
  for (std::string& entry : env) {
    if (!std::string_view(entry).starts_with(kLibraryPathVar)) {
      out.push_back(std::move(entry));
      continue;
    }
    if (!seen) {
      seen = true;
      at = out.size();
      const std::string_view old = std::string_view(entry).substr(kLibraryPathVar.size());
      if (!old.empty()) value.append(":").append(old);
    }
  }
  if (!seen) at = out.size();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::string(kLibraryPathVar) + value);
  return out;
}

std::vector<std::string> scaleArguments(const Request& req) {
  std::vector<std::string> args;
  if (req.RateScale > 0) {
    args.push_back("--length_scale");
    args.push_back(formatScale(req.RateScale));
  }
  if (req.NoiseScale > 0) {
    args.push_back("--noise_scale");
    args.push_back(formatScale(req.NoiseScale));
  }
  return args;
}

Speaker::Speaker(Config config)
    : cfg(std::move(config)), cache(cfg), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Speaker::~Speaker() {
  if (resident) dropEngine(std::chrono::milliseconds(0));
  std::lock_guard<std::mutex> lock(mu);
  for (ChildSlot* slot : {&piperCmd, &aplayCmd, &residentCmd}) {
    if (slot->owned && slot->pidfd >= 0) ::close(slot->pidfd);
  }
  if (wakeFd >= 0) ::close(wakeFd);
}

Result<Child> Speaker::startOwned(const ChildSpec& launch, ChildSlot& slot, JobTicket ticket,
                                  bool& refused) {
  std::lock_guard<std::mutex> lock(mu);
  refused = refusedLocked(ticket);
  if (closed) return Error{"speaker is shut down"};
  if (refused) return Error{"stopped"};
  Result<Child> child = Child::Start(launch);
  if (!child.ok()) return child;
  const int copy = ::fcntl(child.value().pidfd(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Error{"fork/exec " + launch.path + ": " + ErrnoText(errno)};
  slot = ChildSlot{child.value().pid(), copy, true};
  return child;
}

bool Speaker::emptyOwned(ChildSlot& slot, pid_t pid) {
  std::lock_guard<std::mutex> lock(mu);
  if (slot.empty() || slot.pid != pid) return true;
  ::close(slot.pidfd);
  slot = ChildSlot{};
  return false;
}

void Speaker::drainWake() {
  uint64_t count = 0;
  while (::read(wakeFd, &count, sizeof count) > 0) {
  }
}

bool Speaker::refusedLocked(JobTicket ticket) const {
  return closed || (ticket.stopsSeen && *ticket.stopsSeen != stops);
}

JobTicket Speaker::Admit() {
  std::lock_guard<std::mutex> lock(mu);
  return JobTicket{stops};
}

bool Speaker::Current(JobTicket ticket) {
  std::lock_guard<std::mutex> lock(mu);
  return !refusedLocked(ticket);
}

void Speaker::report(JobTicket ticket, StatusQueue& statusCh, const std::string& dest,
                     std::string message) {
  std::lock_guard<std::mutex> lock(mu);
  if (!refusedLocked(ticket)) sendJobStatus(statusCh, dest, std::move(message));
}

Result<Child> Speaker::startInSlot(const ChildSpec& launch, ChildSlot& slot, JobTicket ticket,
                                   bool& refused) {
  std::lock_guard<std::mutex> lock(mu);
  refused = refusedLocked(ticket);
  if (closed) return Error{"speaker is shut down"};
  if (refused) return Error{"stopped"};
  Result<Child> child = Child::Start(launch);
  if (child.ok()) slot = ChildSlot{child.value().pid(), child.value().pidfd()};
  return child;
}

bool Speaker::emptySlot(ChildSlot& slot, const Child& child) {
  std::lock_guard<std::mutex> lock(mu);
  // A slot that no longer shows the child was emptied by Stop, which killed it.
  if (slot.pidfd != child.pidfd()) return true;
  slot = ChildSlot{};
  return false;
}

Result<ChildOutcome> Speaker::run(const ChildSpec& launch, ChildSlot& slot, std::string_view input,
                                  JobTicket ticket, std::string& errOut, StopMark& stop) {
  stop = StopMark{};
  Result<Child> started = startInSlot(launch, slot, ticket, stop.refused);
  if (!started.ok()) return Error{started.text()};
  Child child = std::move(started.value());
  errOut = child.Communicate(input);
  // The pidfd stays open until the slot no longer shows it, so a kill from
  // Stop always lands on this child or on nothing.
  stop.killed = emptySlot(slot, child);
  return child.Reap();
}

Status Speaker::synthesize(const Request& req, const std::string& voicePath, StopMark* stop,
                           JobTicket ticket) {
  StopMark unused;
  StopMark& byStop = stop != nullptr ? *stop : unused;
  byStop = StopMark{};
  Result<std::string> path = lookPath(cfg.PiperBin);
  if (!path.ok()) return Error{path.text()};
  ChildSpec launch;
  launch.path = std::move(path.value());
  launch.argv = {cfg.PiperBin,   "--model",       voicePath, "--espeak_data",
                 cfg.EspeakData, "--output_file", cfg.TmpWAV};
  for (std::string& arg : scaleArguments(req)) launch.argv.push_back(std::move(arg));
  launch.env = engineEnvironment(currentEnvironment(), cfg.PiperLibDir);
  launch.pipeStdin = true;
  launch.pipeStderr = true;

  std::string errOut;
  Result<ChildOutcome> outcome = run(launch, piperCmd, req.Text, ticket, errOut, byStop);
  if (outcome.ok() && outcome.value().ok()) return Status::Ok();
  std::string text = outcome.ok() ? outcome.value().Text() : outcome.text();
  const std::string_view trimmed = TrimSpace(errOut);
  if (!trimmed.empty()) text.append(" \u2014 stderr: ").append(trimmed);
  return Error{std::move(text)};
}

Status Speaker::playWAV(StopMark* stop, JobTicket ticket, std::string* errorOutput) {
  StopMark unused;
  StopMark& byStop = stop != nullptr ? *stop : unused;
  byStop = StopMark{};
  static const std::string kPlayer = "aplay";
  Result<std::string> path = lookPath(kPlayer);
  if (!path.ok()) return Error{path.text()};
  ChildSpec launch;
  launch.path = std::move(path.value());
  launch.argv = {kPlayer, "-q"};
  if (!cfg.AudioDevice.empty()) {
    // One argument, never through a shell, whatever the name holds.
    launch.argv.push_back("-D");
    launch.argv.push_back(cfg.AudioDevice);
  }
  launch.argv.push_back(cfg.TmpWAV);
  launch.env = currentEnvironment();
  // ALSA's reason for a failure ("audio open error: ...") is only said there.
  launch.pipeStderr = true;

  std::string errOut;
  Result<ChildOutcome> outcome = run(launch, aplayCmd, {}, ticket, errOut, byStop);
  if (errorOutput != nullptr) *errorOutput = std::move(errOut);
  if (!outcome.ok()) return Error{outcome.text()};
  if (!outcome.value().ok()) return Error{outcome.value().Text()};
  return Status::Ok();
}

void Speaker::killLocked(bool withResident) {
  for (ChildSlot* slot : {&piperCmd, &aplayCmd, &residentCmd}) {
    if (slot->empty() || (slot == &residentCmd && !withResident)) continue;
    killChild(slot->pidfd);
    if (slot->owned) ::close(slot->pidfd);
    *slot = ChildSlot{};
  }
  // Wakes a streaming job that waits on the engine or the player.
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd, &one, sizeof one);
  (void)ignored;
}

void Speaker::Stop() {
  std::lock_guard<std::mutex> lock(mu);
  ++stops;
  killLocked(false);
}

void Speaker::Shutdown() {
  std::lock_guard<std::mutex> lock(mu);
  closed = true;
  ++stops;
  killLocked(true);
}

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
