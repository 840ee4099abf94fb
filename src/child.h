// SPDX-License-Identifier: MIT
// Child processes for the Speaker: finding an executable in PATH, starting it
// with a vfork-style clone and execve, feeding its standard input from memory
// while the end of its standard error is kept, waiting for its end through a
// process descriptor, and the error text of how it ended.
//
// A child starts clean whatever the calling process has set up: an empty
// signal mask, the default action for every signal, and no descriptor beyond
// 0, 1 and 2. A start that fails (missing file, no permission, not an
// executable) is reported as such, never as an exit status of the child, also
// under a user-mode emulator that turns the clone into a plain fork.
//
// Thread safety: lookPath, currentEnvironment, SignalDescription and
// ChildOutcome are safe from any thread (given that nobody changes the
// environment meanwhile). A Child belongs to one thread at a time; its
// pidfd() may be handed to another thread for a kill, as long as the owner
// closes it (Reap, destructor) only once that thread can no longer use it.
//
// Process-wide assumptions: SIGCHLD is not ignored and nobody reaps with
// waitpid(-1) or similar, so that each child stays waitable until Reap.
// SIGPIPE may have any disposition: Communicate keeps it away from the
// process by itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "pipe_io.h"

namespace vellaro {

// Where the executable `name` lives. A name holding a "/" is returned as it
// stands (relative names stay relative to the working directory). Any other
// name is looked for, in order, in the directories of the present PATH (an
// empty entry meaning the working directory); the first regular file with an
// execute bit wins. On failure the text is
// `exec: "NAME": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

// The process's environment as "NAME=value" entries, in order.
std::vector<std::string> currentEnvironment();

// The system's description of signal `sig` in lower case ("killed",
// "terminated", "hangup", "user defined signal 1"), or "signal N" for a
// number that names no signal.
std::string SignalDescription(int sig);

// How a child ended.
struct ChildOutcome {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;  // the exit status, or the number of the ending signal
  bool coreDumped = false;

  bool ok() const { return kind == Kind::Exited && code == 0; }
  // "exit status N", or "signal: " and the signal's lower-case description
  // ("signal: killed"), with " (core dumped)" when there is a core.
  std::string Text() const;
};

// A run that came to an end as a text: the outcome's Text ("exit status 0"
// for a success), or why its end could not be learnt.
std::string OutcomeText(const Result<ChildOutcome>& outcome);
// True for a run whose end was learnt and was exit status 0.
inline bool Succeeded(const Result<ChildOutcome>& outcome) {
  return outcome.ok() && outcome.value().ok();
}

// A child's failure as the daemon reports it: `failure` (an outcome's Text,
// or why the child could not run), then " — stderr: " and `errorOutput`
// trimmed of white space, when that is not empty.
std::string FailureText(std::string failure, std::string_view errorOutput);

struct ChildSpec {
  std::string path;               // the executable, as lookPath gave it
  std::vector<std::string> argv;  // argument zero first
  std::vector<std::string> env;   // the child's whole environment
  bool pipeStdin = false;         // a pipe for Communicate's input; else /dev/null
  bool pipeStderr = false;        // a pipe that Communicate drains; else /dev/null
  bool pipeStdout = false;        // a pipe for the owner to read (TakeStdout); else /dev/null
};

// One started child and the parent's ends of its pipes. Move-only. Owns its
// descriptors; a Child dropped before Reap kills and reaps its process, so no
// zombie and no descriptor outlives it.
class Child {
 public:
  // Starts launch.path, and returns once the exec has succeeded. On
  // failure nothing is left running or open, and the text is
  // "fork/exec PATH: " and the system's lower-case reason, e.g.
  // "fork/exec /opt/x: permission denied". Meant to be called with a lock
  // held: it does not wait for anything but the exec itself.
  static Result<Child> Start(const ChildSpec& launch);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The process descriptor: a kill through it never reaches a process other
  // than this child, even after the child has been reaped.
  int pidfd() const { return pidfd_; }

  // Writes `input` to the child's standard input and then closes it, while
  // reading its standard error, until the child has ended; then takes what
  // the child left in the error pipe, without waiting for an end of file that
  // a process it left behind could hold off for ever. Returns what was read
  // from standard error as OutputTail(kMaxErrorOutput) gives it: all of it,
  // or its end after a mark. Input that the child leaves unread when it ends
  // (or when it closes its end) is dropped. Does not reap. Call at most once.
  std::string Communicate(std::string_view input);

  // Hand the parent's pipe ends over to the caller, who owns them from then
  // on (close-on-exec and non-blocking, like every end here): the write end
  // of standard input, the read ends of standard output and standard error;
  // -1 when there is no such pipe or it was taken already. For owners that
  // drive a long-lived child themselves instead of calling Communicate.
  int TakeStdin() { return std::exchange(stdinFd_, -1); }
  int TakeStdout() { return std::exchange(stdoutFd_, -1); }
  int TakeStderr() { return std::exchange(stderrFd_, -1); }

  // Waits for the child's end without reaping it, so that its pidfd stays a
  // safe handle (a kill through it does nothing) until Reap. Fails only when
  // the system cannot report the end ("wait: " and the reason).
  Result<ChildOutcome> AwaitEnd();

  // Waits for the child's end if need be, reaps it and closes its descriptor.
  // Fails only when the system cannot report the end ("wait: " and the
  // reason); the child is then no longer this object's either way.
  Result<ChildOutcome> Reap();

 private:
  Child() = default;
  void CloseAll();

  pid_t pid_ = -1;
  int pidfd_ = -1;     // -1 once reaped
  int stdinFd_ = -1;   // the write end; non-blocking
  int stderrFd_ = -1;  // the read end; non-blocking
  int stdoutFd_ = -1;  // the read end; non-blocking
};

// Sends SIGKILL to the child behind `pidfd`, to it alone. A child that has
// ended already (reaped or not) is left alone, and no other process can be hit.
void killChild(int pidfd);

}  // namespace vellaro
