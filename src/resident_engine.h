// SPDX-License-Identifier: MIT
// The resident engine: one long-lived piper process that keeps one voice
// loaded, for one (voice, length scale, noise scale), and produces the audio
// of a request piece by piece. Its life between requests is ResidentVoice's
// (resident_voice.h); the streaming way (streaming_way.h) drives it for a
// request, and a stream player (stream_player.h) plays what it makes.
//
// The interface is piper's JSON-input mode: each line sent is one JSON object
// whose "text" is the piece to speak and whose "output_file" names the WAV
// file to write, a name this object chose inside its private directory;
// piper writes that file and then prints its path on standard output. An
// answer counts only as the answer to the line whose name it prints, so a
// line of the engine's own (a greeting, a second answer to one line, an
// answer to a line already given up) shifts nothing: it is logged once with
// "[WARN]" (the first ten of each process, so that an engine that floods its
// output cannot flood the log) and ignored, and no line ever receives audio
// made for another.
// The output directory stays on the command line too, so that a line without
// a file of its own would still land in the private directory.
//
// piper prints the path while the file may still be closing, so a path is
// handed out only once the file has been closed after writing (an inotify
// watch on the directory says so), or once the process has ended.
//
// An engine that leaves a line unanswered for longer than AnswerBound allows
// is wedged: the waiting call kills it and fails with "engine gave no answer
// in N s". The clock of a line starts when the engine can begin it, that is
// when it was sent, when the line before it was answered, or when the
// engine finished loading its voice, whichever is latest, since piper loads
// first and then works on one line at a time. The load ends when piper
// writes "Initialized piper" on its standard error, or at its first answer,
// whichever comes first; a load has a bound of its own (engine_load_timeout),
// past which the engine is wedged too: "engine did not finish loading its
// voice in N s". A slow board or a cold flash may load for many seconds, and
// that must not count against a short first line.
//
// An engine that closes its standard output can answer no more lines: it is
// ended at once ("engine closed its standard output"), rather than at the
// bound of the line it was given, unless it turns out to be ending anyway,
// whose own outcome then tells more.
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
// caller's to delete. Whatever else the engine writes there (scratch files)
// costs no memory here: only the names of lines outstanding are kept.
//
// Thread promises: every method is called by one thread at a time (the job
// thread, or the thread that closes the engine between jobs); nothing blocks
// a STOP, since every wait also watches the caller's wake descriptor and the
// process's end. The drain thread touches only the standard error pipe and
// its own locked buffer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"
#include "child.h"
#include "config.h"
#include "error.h"
#include "pipe_io.h"
#include "scales.h"
#include "test_seams.h"

namespace vellaro {

// What one resident process serves: a voice model and the scale arguments,
// fixed for the life of the process, and the identity of the files it loads
// (as the phrase cache sees them) when it starts. Two requests that give the
// same key can share one process.
struct EngineKey {
  std::string voicePath;
  std::vector<std::string> scaleArgs;  // scaleArguments of the request's Scales
  // Empty when one of the files could not be examined; the engine then
  // meets the problem itself, and the phrase cache stores nothing.
  std::optional<VoiceFiles> files;
  bool operator==(const EngineKey&) const = default;
};
// The key for a request's `scales` with `voicePath`, the files examined now.
EngineKey KeyFor(const Config& cfg, const std::string& voicePath, const Scales& scales);

// When `loaded` and `wanted` differ only in the identity of their files:
// which file changed ("voice model /v/a.onnx changed"); nothing otherwise.
// For the one line that says why a loaded engine is started again.
std::optional<std::string> FilesChanged(const EngineKey& loaded, const EngineKey& wanted);

// True when audio made by an engine that was started with `key` may be stored
// under `phraseKey` (the cache key of `text` with the same scale arguments):
// the key was made from the same files, and none of them has changed since.
bool KeyStillHolds(const EngineKey& key, const std::string& phraseKey, std::string_view text);

// How long the engine may leave one line unanswered before it counts as
// wedged: `base` plus `perChar` for each character of the line's text
// (an invalid byte counts as one). Generous even for a slow high-quality
// voice; a test gives a tiny one.
struct AnswerBound {
  std::chrono::milliseconds base{10000};
  std::chrono::milliseconds perChar{500};
  std::chrono::milliseconds For(std::string_view text) const;
  // The characters of `text`, an invalid byte counting as one.
  static size_t Characters(std::string_view text);
};

// "engine gave no answer in N s": N is `bound` in seconds, with up to three
// decimals and no trailing zeros ("16", "16.5", "0.05").
std::string NoAnswerText(std::chrono::milliseconds bound);
// "engine did not finish loading its voice in N s", N as above.
std::string NotLoadedText(std::chrono::milliseconds bound);
// The bound of a voice load that `cfg` gives: EngineLoadTimeout seconds, or
// 60 for a value of 0 or less.
std::chrono::milliseconds LoadBound(const Config& cfg);
// The standard error line by which piper says its voice is loaded.
inline constexpr const char* kLoadedMarker = "Initialized piper";

// The private directory beside `tmpWav`: "<tmpWav>.d".
std::string OutputDir(const std::string& tmpWav);

class ResidentEngine {
 public:
  // What NextPath found: the path of a finished piece, a wake-up, or the
  // caller's time limit.
  struct Piece {
    bool woken = false;
    std::string path;  // set when neither woken nor due
    bool due = false;  // `until` came first
  };

  // Creates the output directory beside cfg.TmpWAV (mode 0700; an existing
  // one must be a directory of this user, not a link, and is emptied) and
  // starts watching it. Errors read "resident engine: " and the detail.
  // `rule` is a test seam (AnswerRule, test_seams.h); empty in the daemon.
  static Result<std::unique_ptr<ResidentEngine>> Prepare(const Config& cfg, EngineKey key,
                                                         AnswerRule rule = {});

  ResidentEngine(const ResidentEngine&) = delete;
  ResidentEngine& operator=(const ResidentEngine&) = delete;
  ~ResidentEngine();  // Close with no grace

  // The start command: EngineCommand (command_lines.h) in its resident form,
  // `... --output_dir <dir> --json-input` and the key's scale arguments.
  // Fails with lookPath's text when piper_bin cannot be found.
  Result<ChildSpec> Command() const;

  // Takes over the child started from Command(), and starts the drain
  // thread. On failure the child has been killed and reaped.
  // REQUIRES: called once, before anything below.
  Status Adopt(Child child);

  const EngineKey& key() const { return key_; }
  // True from Adopt until the end of the process has been seen.
  bool Running() const { return state_ == State::Running; }
  // Without waiting: true once the engine is known to have loaded its voice.
  bool Loaded();
  // Seconds from Adopt to the end of the voice load, once it has been seen:
  // what a new engine for the same voice is likely to cost.
  std::optional<double> LoadSeconds();
  // The texts of the lines outstanding, in the order sent, and how long the
  // engine has been able to work on the first (0 while it loads): what a
  // stopped request left behind, for LeftoverSeconds (resident_voice.h).
  std::vector<std::string> OutstandingTexts() const;
  double InWorkFor();

  // Sends one line: `text` as JSON, with the path of a file named for this
  // line alone, and returns that path. Waits only while the input pipe is
  // full (it is enlarged, so with two lines outstanding it never is), and no
  // longer than the oldest outstanding line's AnswerBound: an engine that
  // takes no input by then is wedged, killed, and the error is
  // NoAnswerText. Fails when the engine has ended, with the text of EndText.
  Result<std::string> Send(std::string_view text);

  // Waits for the answer to the oldest line outstanding, or for `wakeFd`
  // (-1: none) to become readable, or for the end of the process, or for the
  // line's AnswerBound to run out. The answer is accepted only when the file
  // it names is a regular file. After the process has ended, answers it
  // printed before are still handed out; then the error is EndText(): the
  // outcome ("exit status 1", "signal: aborted") and " — stderr: " with the
  // trimmed tail of its error output, if any. A wedged engine is killed, and
  // the error (and EndText) is NoAnswerText. A woken call loses nothing: the
  // next call carries on. Fails at once with no line outstanding.
  // With `until`, a wait that reaches it ends with a Piece that is `due`,
  // and the next call carries on.
  Result<Piece> NextPath(int wakeFd,
                         std::optional<std::chrono::steady_clock::time_point> until = {});

  // Lines sent whose answer has not been handed out yet.
  size_t Outstanding() const { return lines_.size(); }

  // Waits for the answer to every outstanding line and deletes its file,
  // whatever it holds: what a stopped request left behind. True when all
  // are gone, false when woken. Fails as NextPath does when the process ends
  // or is wedged first: the text then reads "while discarding a stopped
  // request's lines: " and NextPath's.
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

  // ---- For tests only: the daemon reaches the process through its slot in
  // the Speaker and the directory through OutputDir. ----
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  int pidfd() const { return child_ ? child_->pidfd() : -1; }

 private:
  enum class State { Prepared, Running, Ended, Closed };

  // One line sent whose answer has not been handed out.
  struct Line {
    std::string name;  // its file's name inside dir_, unique in the process
    std::string text;  // for its bound
    std::chrono::steady_clock::time_point since;  // when the engine could begin it
    bool answered = false;                        // its path was printed
    bool closed = false;                          // its file was closed after writing
  };

  ResidentEngine(const Config& cfg, EngineKey key, AnswerRule rule, int inotifyFd);
  std::chrono::milliseconds boundOf(const Line& line) const {
    return rule_ ? rule_(line.text) : AnswerBound{}.For(line.text);
  }
  // Reaps the ended (or killed) process and fixes EndText.
  void finishEnd();
  // Reads the inotify events at hand; marks the lines whose files closed.
  void readEvents();
  // Reads what standard output holds now; false at its end of file.
  bool readOutput();
  // Matches the complete lines of output to the lines outstanding.
  Status takeAnswers();
  void answer(const std::string& printed);
  // The next answer in order, for NextPath (`check`: accepted only as a
  // regular file) and DiscardOutstanding.
  Result<Piece> next(int wakeFd, bool check,
                     std::optional<std::chrono::steady_clock::time_point> until = {});
  // Kills an engine that left `line` unanswered too long, or that did not
  // load in time.
  Error wedged(const Line& line);
  Error wedgedLoading();
  // Takes the end of the load at `at`: the clock of the line in work starts
  // no earlier.
  void loadedAt(std::chrono::steady_clock::time_point at);
  // When the engine is wedged unless the line in work is answered.
  std::chrono::steady_clock::time_point deadline() const;
  // The engine closed its standard output: the wait for its end, if it is
  // ending, or its kill. Returns false when woken meanwhile.
  bool outputClosed(int wakeFd);
  Line* find(std::string_view name);

  // Constant after construction.
  const Config cfg_;
  const std::string dir_;
  const EngineKey key_;
  const AnswerRule rule_;
  const std::chrono::milliseconds loadBound_;

  // The owner's thread only.
  int inotifyFd_ = -1;
  State state_ = State::Prepared;
  std::optional<Child> child_;                                     // set by Adopt
  std::chrono::steady_clock::time_point startedAt_;                // set by Adopt
  std::optional<std::chrono::steady_clock::time_point> loadedAt_;  // once loaded
  int stdinFd_ = -1;
  int stdoutFd_ = -1;  // -1 after its end of file
  std::unique_ptr<PipeDrain> stderr_;
  std::string outBuf_;       // standard output not yet split
  std::deque<Line> lines_;   // in the order sent; the front's clock runs
  bool eventsLost_ = false;  // inotify overflowed: trust every answer
  int strays_ = 0;           // lines of output that answered nothing
  std::string endText_;
};

}  // namespace vellaro
