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
                                   bool& refused, bool ownCopy) {
  std::lock_guard<std::mutex> lock(mu);
  refused = refusedLocked(ticket);
  if (closed) return Error{"speaker is shut down"};
  if (refused) return Error{"stopped"};
  Result<Child> child = Child::Start(launch);
  if (!child.ok()) return child;
  int pidfd = child.value().pidfd();
  if (ownCopy) {
    pidfd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (pidfd < 0) return Error{"fork/exec " + launch.path + ": " + ErrnoText(errno)};
  }
  slot = ChildSlot{child.value().pid(), pidfd, ownCopy};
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

}  // namespace vellaro
