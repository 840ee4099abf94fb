// SPDX-License-Identifier: MIT
// The streaming player: one aplay per request that plays raw samples from a
// pipe while the rest of the request is still being synthesised. It is one of
// the two ways of playing audio (the other plays a finished WAV file, see
// speaker.h); the speech job feeds it the sample data of each piece.
//
// Command: PlayerCommand with PlayerInput::Stream (command_lines.h), the format
// taken from the first piece's WAV header. aplay drains and exits once its
// input is closed (Finish).
//
// Ownership. This object owns the process (a Child: pid and pidfd) and the
// write end of its standard input; the read end of its standard error belongs
// to a drain thread of its own, which keeps the end of it as every child's
// error output is kept (pipe_io.h). The pidfd may
// sit in the Speaker's kill slot from Adopt until Finish returns: STOP kills
// the player through it, and a Write or Finish under way then ends.
//
// Thread promises: Write and Finish are called by one thread at a time (the
// job thread); the drain thread touches only the error pipe and its own
// locked buffer. A player that dies never sends SIGPIPE to the daemon.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "child.h"
#include "error.h"
#include "pipe_io.h"

namespace vellaro {

// How often and how long playback ran dry, from aplay's own report on its
// standard error: a line "underrun!!! (at least N ms long)" each time its
// buffer emptied mid-stream (N with three decimals). The text is the
// player's and is trusted for nothing: a report without a readable length
// counts with 0 ms, a length of more than an hour counts as an hour, and the
// total saturates. Only whole lines are read (a cut-off start, as a bounded
// error tail may have, is passed over: "underrun!!!" must begin its line).
struct Underruns {
  int count = 0;
  int64_t ms = 0;  // the lengths added up, rounded to whole milliseconds
  bool operator==(const Underruns&) const = default;
};
Underruns CountUnderruns(std::string_view errorOutput);

// The log line for a request whose playback ran dry, e.g. "[WARN] Playback
// ran dry 2 times, 450 ms in all"; empty when it never did.
std::string DryRunLine(const Underruns& u);

class StreamPlayer {
 public:
  // Takes over the player child (see PlayerCommand) and starts the drain thread.
  // On failure the child has been killed and reaped.
  static Result<std::unique_ptr<StreamPlayer>> Adopt(Child child);

  StreamPlayer(const StreamPlayer&) = delete;
  StreamPlayer& operator=(const StreamPlayer&) = delete;
  ~StreamPlayer();  // kills and reaps a player that Finish has not ended

  // Writes all of `bytes` to the player, waiting while its pipe is full.
  // Flow::Woken as soon as `wakeFd` (-1: none) is readable, Flow::Ended when
  // the player has ended (or closed its input) before taking everything; the
  // job then calls Finish for the outcome. Other failures read "write: ...".
  Result<Flow> Write(std::string_view bytes, int wakeFd);

  // Asks for a pipe to the player that holds at least `bytes` (at most
  // 1 MiB), so that writing that much does not wait for the player to play
  // it. The system may give less, which costs only that wait.
  void Reserve(size_t bytes);

  // Closes the player's input and waits for its end (aplay plays what it
  // has, then exits), reaps it and stops the drain thread. Returns how it
  // ended. Later calls fail with "wait: child already reaped".
  Result<ChildOutcome> Finish();

  // What the player wrote on standard error so far, bounded like every
  // child's error output.
  std::string ErrorOutput() const;

  // ---- For tests only: the daemon reaches the process through its slot in
  // the Speaker. ----
  pid_t pid() const { return child_.pid(); }
  int pidfd() const { return child_.pidfd(); }

 private:
  StreamPlayer(Child child, int stdinFd, std::unique_ptr<PipeDrain> drain);

  Child child_;
  int stdinFd_ = -1;  // owned; -1 once closed
  std::unique_ptr<PipeDrain> stderr_;
};

}  // namespace vellaro
