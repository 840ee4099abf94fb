// SPDX-License-Identifier: MIT
#include "dispatcher.h"

#include <string>
#include <thread>
#include <utility>

#include "child.h"
#include "log.h"
#include "notify.h"
#include "start_thread.h"

namespace vellaro {
namespace {

// The sender's endpoint text: the log's "from" and the reply's destination.
std::string sender(const Request& req) {
  // A request without a `From` gives an empty text.
  return req.From ? req.From->Text() : "";
}

}  // namespace

Request CompletionRequest() {
  Request done;
  done.Type = "_DONE";
  return done;
}

Status SpeechJobs::Launch() {
  Result<std::thread> thread = StartThread([this] { run(); });
  if (!thread.ok()) return Error{thread.text()};
  // Detached and never joined, the thread keeps using `this`, so the object must outlive it.
  thread.value().detach();
  return Status::Ok();
}

void SpeechJobs::Open() {
  {
    MutexLock lock(mu_);
    open_ = true;
  }
  cv_.notify_one();
}

void SpeechJobs::Start(Request req, JobTicket ticket) {
  {
    MutexLock lock(mu_);
    // Replaces whatever is pending. A job overwritten here would never post its completion, and
    // the dispatcher's count would stay too high.
    pending_ = Job{std::move(req), ticket};
    // Under the lock, so that the wake-up comes before the job takes its own.
    if (warming_) speaker_.Interrupt();
  }
  cv_.notify_one();
}

// False once run() has taken the job out: that job still ends with a completion, so the caller
// must keep counting it.
bool SpeechJobs::CancelPending() {
  MutexLock lock(mu_);
  const bool had = pending_.has_value();
  pending_.reset();
  return had;
}

std::optional<std::pair<JobTicket, JobEnd>> SpeechJobs::TakeEnded() {
  MutexLock lock(mu_);
  if (ended_.empty()) return std::nullopt;
  std::pair<JobTicket, JobEnd> end = std::move(ended_.front());
  ended_.pop_front();
  return end;
}

void SpeechJobs::run() {
  {
    MutexLock lock(mu_);
    while (!open_) lock.Wait(cv_);
  }
  // Runs without the lock, so Start and CancelPending need not wait for the preload.
  speaker_.Preload();
  for (;;) {
    Job job;
    bool warm = false;
    {
      MutexLock lock(mu_);
      while (!pending_.has_value() && !speaker_.WarmWanted()) lock.Wait(cv_);
      if (!pending_.has_value()) {
        warm = warming_ = true;
        // Under the same lock as the check of `pending_`: Start either stores its job before the
        // check, or sees `warming_` set and interrupts a step already begun.
        speaker_.WarmBegin();
      } else {
        job = std::move(*pending_);
        pending_.reset();
      }
    }
    if (warm) {
      speaker_.WarmStep();
      MutexLock lock(mu_);
      warming_ = false;
      // Back to the wait, where a request handed over during the step goes before more warming.
      continue;
    }
    JobEnd end = speaker_.Speak(job.req, statusCh_, job.ticket);
    {
      MutexLock lock(mu_);
      // Stored before the completion is posted, so that TakeEnded finds it when Done runs.
      ended_.emplace_back(job.ticket, std::move(end));
    }
    requestCh_.Put(CompletionRequest());
    // After the completion, so that a voice file read again for its hash
    // never holds up the job's end.
    speaker_.WarmCheck();
  }
}

void Dispatcher::Handle(Request req) {
  if (req.Type == "PING") return Ping(req);
  if (req.Type == "STOP") return Stop(req);
  if (req.Type == "SPEAK") return Speak(std::move(req));
  if (req.Type == "_DONE") return Done();
}

void Dispatcher::Ping(const Request& req) {
  const std::string from = sender(req);
  Log("[INFO] PING from " + from);
  sendStatus(statusCh_, from, "READY");
}

void Dispatcher::Stop(const Request& req) {
  const std::string from = sender(req);
  Log("[INFO] STOP from " + from);
  // A dropped request posts no completion, so it is uncounted here; a running job stays counted
  // until its own arrives.
  if (jobs_.CancelPending()) --jobsOpen_;
  speaker_.Stop();
  NotifyStatus("idle");
  busy_ = false;
  sendStatus(statusCh_, from, "READY");
}

void Dispatcher::Speak(Request req) {
  if (busy_) {
    Log("[WARN] Received SPEAK while busy \u2014 sending BUSY");
    sendStatus(statusCh_, sender(req), "BUSY");
    return;
  }
  Log("[INFO] " + req.FormatRequest());
  jobs_.Start(std::move(req), speaker_.Admit());
  ++jobsOpen_;
  busy_ = true;
}

void Dispatcher::Done() {
  // Say job A is stopped while running and B is then accepted: the count goes from 1 to 2. A's
  // completion makes it 1 and the dispatcher stays busy; B's makes it 0 and frees it.
  if (jobsOpen_ > 0) --jobsOpen_;
  if (jobsOpen_ == 0) {
    Log("[INFO] Idle \u2014 ready for next request");
    NotifyStatus("idle");
    busy_ = false;
  }
  // Taken even when the count is not 0, which keeps ends and completions paired; the end of a
  // stopped job is removed here without a reply.
  if (auto ended = jobs_.TakeEnded()) {
    const auto& [ticket, end] = *ended;
    if (end.final && speaker_.Current(ticket)) sendJobStatus(statusCh_, end.dest, *end.final);
  }
}

void Dispatcher::Signal(int sig) {
  Log("[INFO] Signal received: " + SignalDescription(sig) + " \u2014 shutting down");
  serviceManager_.Stopping();
  speaker_.Shutdown();
}

}  // namespace vellaro
