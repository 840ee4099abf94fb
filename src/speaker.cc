// SPDX-License-Identifier: MIT
#include "speaker.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "command_lines.h"
#include "log.h"
#include "notify.h"
#include "per_request_way.h"
#include "streaming_way.h"
#include "text.h"

namespace vellaro {

// Starts the engine and player processes, keeps one slot per role for killing them, and lets a
// stop from another thread end them. A job thread goes through StartChild, which registers the
// child in its slot, and ReleaseChild, which empties it; run strings both together for synthesize
// and playWAV. Stop and Shutdown raise the stop count, kill through the slots and write to an
// eventfd that the ways' waits watch. Slots, count and the closed flag are shared under mu, so a
// start and a stop never interleave.
Speaker::Wake Speaker::makeWake() {
  Wake w;
  w.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w.fd < 0) w.error = "eventfd: " + ErrnoText(errno);
  return w;
}

// The way is built in the body, once every member exists, because it receives a reference to this
// object and, when streaming, to the cache and answerBound.
Speaker::Speaker(Config config)
    : cfg(std::move(config)), cache(cfg), lexicon(cfg.LexiconPath), kit(cfg), wake(makeWake()) {
  if (cfg.ResidentEngine) {
    way = std::make_unique<StreamingSpeech>(cfg, *this, answerBound, cache);
  } else {
    way = std::make_unique<PerRequestSpeech>(cfg, *this);
  }
  if (!cfg.CacheWarm.empty()) {
    if (!cache.on()) {
      Log("[WARN] Warm list ignored: the phrase cache is off");
    } else {
      warmList = ReadWarmList(cfg.CacheWarm, cfg.Voices.size());
      for (const std::string& problem : warmList.problems) Log("[WARN] " + problem);
      // Stays false when no text was read from the list, so an empty list starts no warming.
      warmWanted = !warmList.texts.empty();
    }
  }
}

Speaker::~Speaker() {
  // Before the lock, since a way that ends its engine through ReleaseChild takes mu itself, and
  // before wake.fd, which its waits watch, is closed.
  way.reset();
  MutexLock lock(mu);
  for (ChildSlot* slot : {&piperCmd, &aplayCmd, &residentCmd}) {
    if (!slot->empty()) ::close(slot->pidfd);
  }
  if (wake.fd >= 0) ::close(wake.fd);
}

Speaker::ChildSlot& Speaker::slotLocked(ChildRole role) {
  switch (role) {
    case ChildRole::Engine:
      return piperCmd;
    case ChildRole::Player:
      return aplayCmd;
    case ChildRole::Resident:
      break;
  }
  return residentCmd;
}

bool Speaker::refusedLocked(JobTicket ticket) const {
  // A ticket without stopsSeen is refused only after Shutdown. One admitted at stops 2 holds 2;
  // the next Stop makes it 3, and 2 != 3 refuses it from then on.
  return closed || (ticket.stopsSeen && *ticket.stopsSeen != stops);
}

JobTicket Speaker::Admit() {
  MutexLock lock(mu);
  return JobTicket{stops};
}

bool Speaker::Current(JobTicket ticket) {
  MutexLock lock(mu);
  return !refusedLocked(ticket);
}

void Speaker::report(JobTicket ticket, StatusQueue& statusCh, const std::string& dest,
                     std::string message, std::string_view serviceStatus) {
  MutexLock lock(mu);
  if (refusedLocked(ticket)) return;
  sendJobStatus(statusCh, dest, std::move(message));
  if (!serviceStatus.empty()) NotifyStatus(serviceStatus);
}

Result<int> Speaker::takeWake() {
  if (wake.fd < 0) return Error{wake.error};
  uint64_t count = 0;
  // A read returns the whole count and sets it to zero, so two earlier stops go in one read; the
  // next fails at once because the descriptor is non-blocking, which ends the loop.
  while (::read(wake.fd, &count, sizeof count) > 0) {
  }
  return wake.fd;
}

Result<Child> Speaker::StartChild(const ChildSpec& launch, ChildRole role, JobTicket ticket) {
  // Held from the check until the slot is filled: a Stop comes either before, and the start is
  // refused, or after, and finds the child to kill.
  MutexLock lock(mu);
  if (closed) return Error{"speaker is shut down"};
  if (refusedLocked(ticket)) return Error{"stopped"};
  Result<Child> child = Child::Start(launch);
  if (!child.ok()) return child;
  // The slot's own copy: the owner may reap the child (and close its pidfd)
  // only after ReleaseChild, and a kill through a copy never reaches another
  // process.
  const int pidfd = ::fcntl(child.value().pidfd(), F_DUPFD_CLOEXEC, 3);
  if (pidfd < 0) return Error{"fork/exec " + launch.path + ": " + ErrnoText(errno)};
  slotLocked(role) = ChildSlot{child.value().pid(), pidfd};
  return child;
}

void Speaker::ReleaseChild(ChildRole role, pid_t pid, bool kill) {
  MutexLock lock(mu);
  ChildSlot& slot = slotLocked(role);
  // A slot that no longer shows the child was emptied by Stop, which killed it.
  if (slot.empty() || slot.pid != pid) return;
  if (kill) killChild(slot.pidfd);
  ::close(slot.pidfd);
  slot = ChildSlot{};
}

Result<ChildOutcome> Speaker::run(const ChildSpec& launch, ChildRole role, std::string_view input,
                                  JobTicket ticket, std::string& errOut, bool& started) {
  Result<Child> made = StartChild(launch, role, ticket);
  // Lets the caller tell a child that never ran from one that ran and failed.
  started = made.ok();
  if (!made.ok()) return Error{made.text()};
  Child child = std::move(made.value());
  errOut = child.Communicate(input);
  ReleaseChild(role, child.pid());
  return child.Reap();
}

Status Speaker::synthesize(const Request& req, const std::string& voicePath, JobTicket ticket,
                           const std::string& output) {
  Result<ChildSpec> launch =
      EngineCommand(cfg, voicePath, scaleArguments(req),
                    EngineOutput::File(output.empty() ? cfg.TmpWAV : output));
  if (!launch.ok()) return Error{launch.text()};
  std::string errOut;
  bool started = false;
  Result<ChildOutcome> outcome =
      run(launch.value(), ChildRole::Engine, req.Text, ticket, errOut, started);
  if (Succeeded(outcome)) return Status::Ok();
  return Error{FailureText(OutcomeText(outcome), errOut)};
}

Status Speaker::playWAV(JobTicket ticket, PlayerRun* player) {
  PlayerRun unused;
  PlayerRun& out = player != nullptr ? *player : unused;
  // Reset first, so that a failure before the start leaves no result of an earlier run in the
  // caller's object.
  out = PlayerRun{};
  Result<ChildSpec> launch = PlayerCommand(cfg.AudioDevice, PlayerInput::File(cfg.TmpWAV));
  if (!launch.ok()) return Error{launch.text()};
  Result<ChildOutcome> outcome =
      run(launch.value(), ChildRole::Player, {}, ticket, out.errorOutput, out.started);
  if (Succeeded(outcome)) return Status::Ok();
  return Error{OutcomeText(outcome)};
}

void Speaker::killLocked(bool withResident) {
  for (ChildSlot* slot : {&piperCmd, &aplayCmd, &residentCmd}) {
    if (slot->empty() || (slot == &residentCmd && !withResident)) continue;
    killChild(slot->pidfd);
    ::close(slot->pidfd);
    *slot = ChildSlot{};
  }
  // Wakes a streaming way that waits on the engine or the player.
  if (wake.fd >= 0) {
    // An eventfd takes exactly eight bytes, hence the 64-bit type.
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake.fd, &one, sizeof one);
    (void)ignored;
  }
}

void Speaker::Stop() {
  MutexLock lock(mu);
  ++stops;
  killLocked(false);
}

void Speaker::Shutdown() {
  MutexLock lock(mu);
  // The count alone would not stop calls made without a ticket, or with one admitted later; this
  // flag refuses both.
  closed = true;
  ++stops;
  killLocked(true);
}

void Speaker::Preload() {
  for (const std::string& line : lexicon.Refresh()) Log(line);
  // Only the resident engine loads anything ahead of a request.
  if (!cfg.ResidentEngine) return;
  NotifyStatus("engine loading");
  way->Preload();
  NotifyStatus("idle");
}

}  // namespace vellaro
