// The resident engine: one long-lived piper process that keeps one voice
// loaded, for one (voice, length scale, noise scale), and produces the audio
// of a request piece by piece. Its life between requests is ResidentVoice's
// (resident_voice.h); the streaming way (streaming_job.h) drives it for a
// request, and a stream player (stream_player.h) plays what it makes.
//
// The interface is piper's output-directory mode: the process reads standard
// input line by line; for each line it writes one WAV file into the private
// directory and then prints that file's path and a line break on standard
// output. The path line is the only completion marker, one per input line, in
// order. piper prints it while the file may still be closing, so a path is
// handed out only once the file has been closed after writing (an inotify
// watch on the directory says so), or once the process has ended.
//
// Ownership. This object owns the process (a Child: pid and pidfd), the write
// end of its standard input, the read end of its standard output and the
// inotify descriptor; the read end of its standard error belongs to a drain
// thread of its own (PipeDrain) that runs for the life of the process and
// keeps the end of it for error texts (pipe_io.h). The pidfd may sit in the Speaker's
// kill slot (for shutdown) from Adopt until Close returns; a kill through it
// makes the waiting call fail like any other end of the process. The
// directory (OutputDir) is created mode 0700 and emptied by Prepare and
// emptied again by Close; a file whose path NextPath hands out is the
// caller's to delete.
//
// Thread promises: every method is called by one thread at a time (the job
// thread, or the thread that closes the engine between jobs); nothing blocks
// a STOP, since every wait also watches the caller's wake descriptor and the
// process's end. The drain thread touches only the standard error pipe and
// its own locked buffer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "config.h"
#include "error.h"
#include "pipe_io.h"
#include "udp.h"

namespace vellaro {

// What one resident process serves: a voice model and the scale arguments,
// fixed for the life of the process. Two requests that give the same
// arguments can share one process.
struct EngineKey {
  std::string voicePath;
  std::vector<std::string> scaleArgs;  // scaleArguments of a request
  bool operator==(const EngineKey&) const = default;
};
EngineKey KeyFor(const std::string& voicePath, const Request& req);

// The private directory beside `tmpWav`: "<tmpWav>.d".
std::string OutputDir(const std::string& tmpWav);

class ResidentEngine {
 public:
  // What NextPath found: the path of a finished piece, or a wake-up.
  struct Piece {
    bool woken = false;
    std::string path;  // set when !woken
  };

  // Creates the output directory beside cfg.TmpWAV (mode 0700; an existing
  // one must be a directory of this user, not a link, and is emptied) and
  // starts watching it. Errors read "resident engine: " and the detail.
  static Result<std::unique_ptr<ResidentEngine>> Prepare(const Config& cfg, EngineKey key);

  ResidentEngine(const ResidentEngine&) = delete;
  ResidentEngine& operator=(const ResidentEngine&) = delete;
  ~ResidentEngine();  // Close with no grace

  // The start command: EngineCommand (commands.h) writing into dir(), with
  // the key's voice and scale arguments. Fails with lookPath's text when
  // piper_bin cannot be found.
  Result<ChildSpec> Command() const;

  // Takes over the child started from Command(), and starts the drain
  // thread. On failure the child has been killed and reaped.
  // REQUIRES: called once, before anything below.
  Status Adopt(Child child);

  const EngineKey& key() const { return key_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  int pidfd() const { return child_ ? child_->pidfd() : -1; }
  // True from Adopt until the end of the process has been seen.
  bool Running() const { return state_ == State::Running; }

  // Writes `line` and a line break to the engine's input. REQUIRES: `line`
  // holds no line break. Waits only while the input pipe is full (it is
  // enlarged, so with two lines outstanding it never is). Fails when the
  // engine has ended, with the text of EndText.
  Status Send(std::string_view line);

  // Waits for the next piece, or for `wakeFd` (-1: none) to become readable,
  // or for the end of the process. The path is accepted only when it names a
  // regular file directly inside dir(). After the process has ended, the
  // paths it printed before are still handed out; then the error is
  // EndText(): the outcome ("exit status 1", "signal: aborted") and
  // " — stderr: " with the trimmed tail of its error output, if any. A woken
  // call loses nothing: the next call carries on.
  Result<Piece> NextPath(int wakeFd);

  // Lines sent whose path has not been handed out yet.
  size_t Outstanding() const { return outstanding_ + (pending_ ? 1 : 0); }

  // Waits for every outstanding piece and deletes its file: what a stopped
  // request left behind. True when all are gone, false when woken; an end of
  // the process fails as NextPath does.
  Result<bool> DiscardOutstanding(int wakeFd);

  // Without waiting: true when the process has ended (it is then reaped, and
  // EndText tells how). For the start of a request, when no call waits on
  // the engine.
  bool ExitedWhileIdle();

  // How the process ended, as NextPath reports it; empty while it runs.
  const std::string& EndText() const { return endText_; }

  // Closes the engine's input, waits up to `grace` for its end, then kills
  // it; always reaps it, stops the drain thread and empties the directory.
  // Nothing of the engine is left running or open. Later calls do nothing.
  void Close(std::chrono::milliseconds grace);

 private:
  enum class State { Prepared, Running, Ended, Closed };

  ResidentEngine(const Config& cfg, EngineKey key, int inotifyFd);
  // Reaps the ended (or killed) process and fixes EndText.
  void finishEnd();
  // Reads the inotify events at hand into closedNames_.
  void readEvents();
  // Reads what standard output holds now; false at its end of file.
  bool readOutput();
  // The checked path for one output line, or the error for it.
  Result<std::string> checkPath(const std::string& line) const;

  // Constant after construction.
  const Config cfg_;
  const std::string dir_;
  const EngineKey key_;

  // The owner's thread only.
  int inotifyFd_ = -1;
  State state_ = State::Prepared;
  std::optional<Child> child_;  // set by Adopt
  int stdinFd_ = -1;
  int stdoutFd_ = -1;  // -1 after its end of file
  std::unique_ptr<PipeDrain> stderr_;
  std::string outBuf_;                  // standard output not yet split
  std::optional<std::string> pending_;  // a path whose file is still closing
  std::set<std::string> closedNames_;   // files closed after writing, not yet handed out
  bool eventsLost_ = false;             // inotify overflowed: trust every name
  bool ended_ = false;                  // the pidfd has shown the end
  size_t outstanding_ = 0;
  std::string endText_;
};

}  // namespace vellaro
