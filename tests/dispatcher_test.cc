// SPDX-License-Identifier: MIT
// The dispatcher without a process or a thread: requests go in one at a
// time, and what comes out (log lines, statuses, requests handed to the job
// thread, stopped tickets) is read after each. The job thread is stood in for
// by a hand-driven hand-over; the Speaker is a real one that never starts a
// child.
#include "dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "notify_testutil.h"
#include "speech_testing.h"
#include "testutil.h"

namespace vellaro {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The job thread, one step at a time as the test says: a request handed
// over waits as pending until Begin, runs until End, and its end is then
// there for the completion to take.
class HandDrivenJobs : public JobHandOver {
 public:
  struct Started {
    Request req;
    JobTicket ticket;
  };

  void Start(Request req, JobTicket ticket) override {
    EXPECT_FALSE(pending_) << "a request was handed over while another waited to start";
    started.push_back({req, ticket});
    pending_ = Started{std::move(req), ticket};
  }
  bool CancelPending() override {
    const bool had = pending_.has_value();
    pending_.reset();
    return had;
  }
  std::optional<std::pair<JobTicket, JobEnd>> TakeEnded() override {
    if (ended_.empty()) return std::nullopt;
    auto end = std::move(ended_.front());
    ended_.pop_front();
    return end;
  }

  // The job thread takes the pending request up.
  void Begin() {
    ASSERT_TRUE(pending_);
    ASSERT_FALSE(running_) << "two jobs at once";
    running_ = std::move(pending_);
    pending_.reset();
  }
  // The running job returns `final` (nothing: it was stopped). The caller
  // then hands the dispatcher the completion request, as the thread would.
  void End(std::optional<std::string> final) {
    ASSERT_TRUE(running_);
    ended_.emplace_back(running_->ticket, JobEnd{running_->req.From->Text(), std::move(final)});
    running_.reset();
  }

  std::vector<Started> started;  // every hand-over, in order

 private:
  std::optional<Started> pending_;
  std::optional<Started> running_;
  std::deque<std::pair<JobTicket, JobEnd>> ended_;
};

Request DispatcherRequest(const std::string& datagram, uint16_t port) {
  return parseRequest(datagram, Endpoint{"127.0.0.1", port});
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The log lines written since the last call, without their time stamps.
  std::vector<std::string> newLog() {
    std::vector<std::string> all = log_.Messages();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // The statuses queued since the last call, as "dest message".
  std::vector<std::string> newStatuses() {
    std::vector<std::string> out;
    while (auto s = statusCh_.TryTake()) out.push_back(s->Dest + " " + s->Message);
    return out;
  }
  // Whether the dispatcher is busy, as a client finds out: a probing SPEAK
  // is refused, or handed over (and then taken back by a STOP, which leaves
  // the dispatcher as idle as it was). Consumes the probe's output.
  bool busy() {
    const size_t before = jobs_.started.size();
    dispatcher_.Handle(DispatcherRequest("TEXT:probe", 9999));
    const bool refused = jobs_.started.size() == before;
    if (!refused) dispatcher_.Handle(DispatcherRequest("STOP", 9999));
    newLog();
    newStatuses();
    return refused;
  }
  void complete() { dispatcher_.Handle(CompletionRequest()); }

  TempDir dir_;
  LogCapture log_{dir_ / "log"};
  size_t seen_ = 0;
  Speaker speaker_{Defaults()};
  HandDrivenJobs jobs_;
  StatusQueue statusCh_{16};
  ServiceNotifier serviceManager_{"", std::nullopt};
  Dispatcher dispatcher_{speaker_, jobs_, statusCh_, serviceManager_};
};

const std::string kIdle = "[INFO] Idle \u2014 ready for next request";
const std::string kBusy = "[WARN] Received SPEAK while busy \u2014 sending BUSY";

// One request, idle or with a job running: the log, the reply, the
// hand-over and the busy mark afterwards.
struct OneRequestCase {
  const char* name;
  bool busyBefore;
  std::string datagram;  // "_DONE" for the completion request
  std::vector<std::string> log;
  std::vector<std::string> statuses;
  bool handedOver;
  bool busyAfter;
};

std::ostream& operator<<(std::ostream& os, const OneRequestCase& c) {
  return os << c.name;
}

class DispatcherOneRequestTest : public DispatcherTest,
                                 public ::testing::WithParamInterface<OneRequestCase> {};

TEST_P(DispatcherOneRequestTest, LogsActsAndReplies) {
  const OneRequestCase& c = GetParam();
  if (c.busyBefore) {
    dispatcher_.Handle(DispatcherRequest("TEXT:running", 4000));
    jobs_.Begin();
    newLog();
  }
  const size_t before = jobs_.started.size();
  dispatcher_.Handle(c.datagram == "_DONE" ? CompletionRequest()
                                           : DispatcherRequest(c.datagram, 5000));
  EXPECT_EQ(newLog(), c.log);
  EXPECT_EQ(newStatuses(), c.statuses);
  ASSERT_EQ(jobs_.started.size(), before + (c.handedOver ? 1 : 0));
  if (c.handedOver) {
    // As received: the job gets the request the listener made.
    const Request& got = jobs_.started.back().req;
    const Request want = DispatcherRequest(c.datagram, 5000);
    EXPECT_EQ(got.FormatRequest(), want.FormatRequest());
    EXPECT_EQ(got.From->Text(), "127.0.0.1:5000");
    EXPECT_TRUE(speaker_.Current(jobs_.started.back().ticket));
  }
  EXPECT_EQ(busy(), c.busyAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DispatcherOneRequestTest,
    ::testing::Values(
        OneRequestCase{"PingIdle",
                       false,
                       "PING",
                       {"[INFO] PING from 127.0.0.1:5000"},
                       {"127.0.0.1:5000 READY"},
                       false,
                       false},
        OneRequestCase{"PingBusy",
                       true,
                       "ping",
                       {"[INFO] PING from 127.0.0.1:5000"},
                       {"127.0.0.1:5000 READY"},
                       false,
                       true},
        OneRequestCase{"StopIdle",
                       false,
                       "STOP",
                       {"[INFO] STOP from 127.0.0.1:5000"},
                       {"127.0.0.1:5000 READY"},
                       false,
                       false},
        OneRequestCase{"StopBusy",
                       true,
                       "STOP",
                       {"[INFO] STOP from 127.0.0.1:5000"},
                       {"127.0.0.1:5000 READY"},
                       false,
                       false},
        OneRequestCase{"SpeakIdle",
                       false,
                       "VOICE:2 RATE:1.2 TEXT:Good morning",
                       {"[INFO] SPEAK VOICE:2 RATE:1.20 TEXT:\"Good morning\""},
                       {},
                       true,
                       true},
        OneRequestCase{
            "SpeakBusy", true, "TEXT:second", {kBusy}, {"127.0.0.1:5000 BUSY"}, false, true},
        OneRequestCase{"UnknownIdle", false, "hello", {}, {}, false, false},
        OneRequestCase{"UnknownBusy", true, "hello", {}, {}, false, true},
        // A completion with no job open (it cannot come from the network)
        // still clears the mark.
        OneRequestCase{"StrayCompletion", false, "_DONE", {kIdle}, {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A job's end: the idle line, then its final status for its own client,
// with the dispatcher free again, so that the client may speak at once.
TEST_F(DispatcherTest, TheFinalStatusComesWithTheMarkClear) {
  for (const std::optional<std::string>& final :
       {std::optional<std::string>("DONE"),
        std::optional<std::string>("ERROR:synthesis failed: exit status 1"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(final.value_or("(stopped)"));
    dispatcher_.Handle(DispatcherRequest("TEXT:job", 4000));
    jobs_.Begin();
    // A PING from someone else while it runs is answered without ending it.
    dispatcher_.Handle(DispatcherRequest("PING", 5000));
    jobs_.End(final);
    newLog();
    newStatuses();
    complete();
    EXPECT_EQ(newLog(), std::vector<std::string>{kIdle});
    std::vector<std::string> want;
    if (final) want.push_back("127.0.0.1:4000 " + *final);
    EXPECT_EQ(newStatuses(), want);
    EXPECT_FALSE(busy());
  }
}

// A STOP answers for the running request: its ticket is no longer current,
// and whatever the job still returns is never queued after the READY.
TEST_F(DispatcherTest, StopSilencesTheRunningRequest) {
  dispatcher_.Handle(DispatcherRequest("TEXT:long story", 4000));
  jobs_.Begin();
  const JobTicket ticket = jobs_.started.back().ticket;
  dispatcher_.Handle(DispatcherRequest("STOP", 5000));
  EXPECT_FALSE(speaker_.Current(ticket));
  EXPECT_EQ(newStatuses(), std::vector<std::string>{"127.0.0.1:5000 READY"});
  // A job that had already finished when the STOP came still says DONE.
  jobs_.End("DONE");
  complete();
  EXPECT_EQ(newStatuses(), std::vector<std::string>{});
  EXPECT_EQ(newLog().back(), kIdle);
}

// A STOP frees the dispatcher before the stopped job has ended. A request
// accepted in that window is handed over at once; the old job's late
// completion must not free the dispatcher while the new one runs, and the
// new one's completion must.
TEST_F(DispatcherTest, ALateCompletionLeavesTheNewerJobBusy) {
  dispatcher_.Handle(DispatcherRequest("TEXT:old", 4000));
  jobs_.Begin();
  dispatcher_.Handle(DispatcherRequest("STOP", 5000));
  dispatcher_.Handle(DispatcherRequest("TEXT:new", 6000));
  ASSERT_EQ(jobs_.started.size(), 2u);
  EXPECT_TRUE(speaker_.Current(jobs_.started[1].ticket));
  newLog();
  newStatuses();

  jobs_.End(std::nullopt);  // the old one, stopped
  complete();
  EXPECT_EQ(newLog(), std::vector<std::string>{});  // not idle
  EXPECT_EQ(newStatuses(), std::vector<std::string>{});
  dispatcher_.Handle(DispatcherRequest("TEXT:third", 7000));
  EXPECT_EQ(newLog(), std::vector<std::string>{kBusy});
  EXPECT_EQ(newStatuses(), std::vector<std::string>{"127.0.0.1:7000 BUSY"});

  jobs_.Begin();
  jobs_.End("DONE");
  complete();
  EXPECT_EQ(newLog(), std::vector<std::string>{kIdle});
  EXPECT_EQ(newStatuses(), std::vector<std::string>{"127.0.0.1:6000 DONE"});
  EXPECT_FALSE(busy());
}

// A STOP takes back the request that waits to start: it never runs, posts
// no completion, and does not count against the next job's completion.
TEST_F(DispatcherTest, StopTakesBackTheRequestThatWaits) {
  struct Case {
    const char* name;
    bool oldJobRunning;  // the waiting request waits behind a stopped job
  };
  for (const Case& c : {Case{"behind a stopped job", true}, Case{"first in line", false}}) {
    SCOPED_TRACE(c.name);
    if (c.oldJobRunning) {
      dispatcher_.Handle(DispatcherRequest("TEXT:old", 4000));
      jobs_.Begin();
      dispatcher_.Handle(DispatcherRequest("STOP", 5000));
    }
    dispatcher_.Handle(DispatcherRequest("TEXT:waiting", 6000));
    const JobTicket waiting = jobs_.started.back().ticket;
    dispatcher_.Handle(DispatcherRequest("STOP", 5000));
    EXPECT_FALSE(speaker_.Current(waiting));
    newLog();
    if (c.oldJobRunning) {
      jobs_.End(std::nullopt);
      complete();
      EXPECT_EQ(newLog(), std::vector<std::string>{kIdle});
    }
    dispatcher_.Handle(DispatcherRequest("TEXT:next", 7000));
    jobs_.Begin();  // the one handed over last, not the one taken back
    EXPECT_EQ(jobs_.started.back().req.From->Text(), "127.0.0.1:7000");
    jobs_.End("DONE");
    newLog();
    newStatuses();
    complete();
    EXPECT_EQ(newLog(), std::vector<std::string>{kIdle});
    EXPECT_EQ(newStatuses(), std::vector<std::string>{"127.0.0.1:7000 DONE"});
  }
}

// A signal: its line, the service manager told, and every request ended for
// good, also one admitted afterwards. The process end is the caller's.
TEST_F(DispatcherTest, SignalShutsTheSpeakerDown) {
  const std::string address = dir_ / "notify";
  testing::NotifyListener manager(address);
  ASSERT_TRUE(manager.ok());
  ServiceNotifier notifier(address, std::nullopt);
  Dispatcher dispatcher(speaker_, jobs_, statusCh_, notifier);

  dispatcher.Handle(DispatcherRequest("TEXT:long story", 4000));
  jobs_.Begin();
  newLog();
  dispatcher.Signal(SIGTERM);
  EXPECT_EQ(newLog(),
            std::vector<std::string>{"[INFO] Signal received: terminated \u2014 shutting down"});
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_FALSE(speaker_.Current(jobs_.started.back().ticket));
  EXPECT_FALSE(speaker_.Current(speaker_.Admit()));
  EXPECT_EQ(newStatuses(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vellaro
