// SPDX-License-Identifier: MIT
// The dispatcher: the one place where a request is acted on. It answers PING
// and STOP at once, admits one spoken request at a time and hands it to the
// job thread, takes each job's completion back, and ends the daemon's work on
// a signal. It owns the busy mark and the count of jobs handed over whose
// completion has not come back; nothing else reads or writes either.
//
// Adding a protocol command: the word in parseRequest (udp.cc), then one
// method here and one line in Handle.
//
// Thread safety: a Dispatcher belongs to one thread (the main thread, once
// start-up is over); it keeps no lock. SpeechJobs may be used from any
// thread; its job thread is its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>

#include "error.h"
#include "notify.h"
#include "speaker.h"
#include "status.h"
#include "thread_annotations.h"
#include "udp.h"

namespace vellaro {

// The request a job thread puts on requestCh when a job has ended: type
// "_DONE" and nothing else. It never comes from the network (the listener
// passes on only what parseRequest recognises).
Request CompletionRequest();

// The dispatcher's side of the job thread: requests go in, the ends of jobs
// come back, one for each completion request, in the same order.
class JobHandOver {
 public:
  virtual ~JobHandOver() = default;

  // Hands over a request admitted with `ticket`; it runs once the job before
  // it has ended. REQUIRES: no request is pending (the busy mark sees to it).
  virtual void Start(Request req, JobTicket ticket) = 0;

  // Drops the request that has not started yet; true when there was one. A
  // dropped request posts no completion.
  virtual bool CancelPending() = 0;

  // The end of the oldest job whose completion request has not been handled.
  virtual std::optional<std::pair<JobTicket, JobEnd>> TakeEnded() = 0;
};

// Runs accepted spoken requests strictly one after another on a single
// thread. A STOP frees the dispatcher at once, but the stopped job goes on
// until its killed child has been reaped; a request accepted in that window
// waits here as pending and starts only when the old job has returned. So two
// jobs can never share the WAV file or the Speaker's child slots, and the
// dispatcher never waits for a job.
//
// A job that ends leaves its end here and then posts the completion request
// on `requestCh`, waiting for room.
//
// With no request, the job thread warms the cache (Speaker::WarmStep), one
// step at a time, looking for a request between steps; a request handed over
// during a step interrupts it (Speaker::Interrupt), so it starts as on an
// idle daemon.
class SpeechJobs : public JobHandOver {
 public:
  SpeechJobs(Speaker& speaker, StatusQueue& statusCh, BoundedQueue<Request>& requestCh)
      : speaker_(speaker), statusCh_(statusCh), requestCh_(requestCh) {}
  SpeechJobs(const SpeechJobs&) = delete;
  SpeechJobs& operator=(const SpeechJobs&) = delete;

  // Starts the job thread, which lives as long as the process. It does
  // nothing until Open, so that a thread the system refuses is found before
  // the daemon reports itself ready, and the preload still comes after that.
  // Fails with StartThread's text.
  Status Launch();

  // Lets the job thread begin: the preload of the resident engine, if on,
  // then the requests handed over.
  void Open() EXCLUDES(mu_);

  void Start(Request req, JobTicket ticket) EXCLUDES(mu_) override;
  bool CancelPending() EXCLUDES(mu_) override;
  std::optional<std::pair<JobTicket, JobEnd>> TakeEnded() EXCLUDES(mu_) override;

 private:
  struct Job {
    Request req;
    JobTicket ticket;
  };

  [[noreturn]] void run() EXCLUDES(mu_);

  Speaker& speaker_;
  StatusQueue& statusCh_;
  BoundedQueue<Request>& requestCh_;

  Mutex mu_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mu_) = false;
  bool warming_ GUARDED_BY(mu_) = false;  // a warm step runs
  std::optional<Job> pending_ GUARDED_BY(mu_);
  std::deque<std::pair<JobTicket, JobEnd>> ended_ GUARDED_BY(mu_);
};

class Dispatcher {
 public:
  // All four must outlive the dispatcher. The busy mark starts clear.
  Dispatcher(Speaker& speaker, JobHandOver& jobs, StatusQueue& statusCh,
             ServiceNotifier& serviceManager)
      : speaker_(speaker), jobs_(jobs), statusCh_(statusCh), serviceManager_(serviceManager) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Acts on `req` by its type, compared byte for byte; a type it does not
  // know is ignored without a line.
  void Handle(Request req);

  // Each method writes its log line first, then acts, then queues its reply
  // for the request's sender.

  // "[INFO] PING from <sender>", then READY.
  void Ping(const Request& req);

  // "[INFO] STOP from <sender>": drops the request that waits to start, ends
  // every request admitted so far (Speaker::Stop), clears the busy mark, and
  // only then queues READY, so that nothing of a stopped request follows it.
  void Stop(const Request& req);

  // Busy: "[WARN] Received SPEAK while busy — sending BUSY", then BUSY, and
  // the request is forgotten. Otherwise the request's FormatRequest line, the
  // request admitted and handed over as received, and the busy mark set; the
  // job reports its progress itself.
  void Speak(Request req);

  // A job's completion. The busy mark is cleared, with "[INFO] Idle — ready
  // for next request", only when this completion ends the last job handed
  // over: the late completion of a stopped job must not free the dispatcher
  // while a newer job runs. Then, with the mark clear, the job's final status
  // is queued, unless a STOP has answered for its request; so a client that
  // answers DONE at once is never told BUSY.
  void Done();

  // "[INFO] Signal received: <name> — shutting down", STOPPING=1 to the
  // service manager, and every child killed for good (Speaker::Shutdown).
  // The caller then ends the process at once: nothing queued is drained.
  void Signal(int sig);

 private:
  Speaker& speaker_;
  JobHandOver& jobs_;
  StatusQueue& statusCh_;
  ServiceNotifier& serviceManager_;

  bool busy_ = false;
  // Jobs handed over whose completion has not been handled yet.
  int jobsOpen_ = 0;
};

}  // namespace vellaro
