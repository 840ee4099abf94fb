// SPDX-License-Identifier: MIT
#include "resident_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "command_lines.h"
#include "json.h"
#include "log.h"
#include "text.h"

namespace vellaro {
namespace {

// No path line is this long; a longer one means the engine prints garbage.
constexpr size_t kMaxLine = 64 * 1024;
// Room for two outstanding lines of the longest request text, so that Send
// never waits on an engine that is busy synthesising.
constexpr int kInputPipeSize = 1 << 20;
// Lines of output that answer nothing are each logged, up to this many per
// process; an engine that floods its output must not flood the log.
constexpr int kStrayLinesLogged = 10;
constexpr size_t kStrayShown = 200;
// How long an engine that closed its standard output gets to show that it is
// ending by itself: an exit closes its files a moment before it can be
// awaited, and its own outcome says more than the closed pipe.
constexpr std::chrono::milliseconds kOutputClosedGrace{500};
constexpr std::chrono::seconds kDefaultLoadBound{60};

// Line file names are unique in the process, so that no engine's answer can
// ever name another engine's line.
std::atomic<uint64_t> lineCount{0};

std::string describe(const KeyedFile& changed, std::string_view what) {
  return std::string(what) + " " + changed.path + " changed";
}

Error engineError(const std::string& detail) {
  return Error{"resident engine: " + detail};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Removes every entry of the directory open at `dirFd` that is not itself a
// directory; the descriptor stays open.
void emptyDir(int dirFd) {
  const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Opens `dir` as a directory of this user, never through a link.
Result<int> openOwnDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return engineError("open " + dir + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return engineError(dir + ": not a directory of this user");
  }
  return fd;
}

// Whether the process behind `pidfd` has ended, without waiting.
bool hasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

EngineKey KeyFor(const Config& cfg, const std::string& voicePath, const Scales& scales) {
  EngineKey key{voicePath, scaleArguments(scales), std::nullopt};
  Result<VoiceFiles> files = StampVoiceFiles(cfg.PiperBin, voicePath, cfg.EspeakData);
  if (files.ok()) key.files = std::move(files.value());
  return key;
}

std::optional<std::string> FilesChanged(const EngineKey& loaded, const EngineKey& wanted) {
  if (loaded.voicePath != wanted.voicePath || loaded.scaleArgs != wanted.scaleArgs ||
      loaded.files == wanted.files) {
    return std::nullopt;
  }
  if (!loaded.files || !wanted.files) {
    return std::string(wanted.files ? "its files can be examined again"
                                    : "its files can no longer be examined");
  }
  const VoiceFiles& was = *loaded.files;
  const VoiceFiles& now = *wanted.files;
  if (!(was.engine == now.engine)) return describe(now.engine, "engine");
  if (!(was.model == now.model)) return describe(now.model, "voice model");
  if (!(was.config == now.config)) return describe(now.config, "voice config");
  return "espeak-ng data " + now.espeakData + " changed";
}

bool KeyStillHolds(const EngineKey& key, const std::string& phraseKey, std::string_view text) {
  if (!key.files || PhraseKey(*key.files, key.scaleArgs, text) != phraseKey) return false;
  // A file replaced while the engine loaded it, or later, leaves the audio's
  // voice unknown.
  Result<VoiceFiles> now =
      StampVoiceFiles(key.files->engine.path, key.files->model.path, key.files->espeakData);
  return now.ok() && now.value() == *key.files;
}

size_t AnswerBound::Characters(std::string_view text) {
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size(); pos += DecodeRune(text, pos).len) ++chars;
  return chars;
}

std::chrono::milliseconds AnswerBound::For(std::string_view text) const {
  return base + perChar * static_cast<int64_t>(Characters(text));
}

namespace {

// `bound` in seconds, with up to three decimals and no trailing zeros.
std::string secondsText(std::chrono::milliseconds bound) {
  std::string n = std::to_string(bound.count() / 1000);
  if (const int64_t ms = bound.count() % 1000; ms != 0) {
    std::string frac = std::to_string(1000 + ms).substr(1);
    while (frac.back() == '0') frac.pop_back();
    n += "." + frac;
  }
  return n;
}

}  // namespace

std::string NoAnswerText(std::chrono::milliseconds bound) {
  return "engine gave no answer in " + secondsText(bound) + " s";
}

std::string NotLoadedText(std::chrono::milliseconds bound) {
  return "engine did not finish loading its voice in " + secondsText(bound) + " s";
}

std::chrono::milliseconds LoadBound(const Config& cfg) {
  // A bound of a million seconds is no bound at all; beyond it the
  // milliseconds could overflow.
  constexpr int64_t kMostSeconds = 1'000'000;
  if (cfg.EngineLoadTimeout <= 0) return kDefaultLoadBound;
  return std::chrono::seconds(std::min(cfg.EngineLoadTimeout, kMostSeconds));
}

std::string OutputDir(const std::string& tmpWav) {
  return tmpWav + ".d";
}

Result<std::unique_ptr<ResidentEngine>> ResidentEngine::Prepare(const Config& cfg, EngineKey key,
                                                                AnswerRule rule) {
  const std::string dir = OutputDir(cfg.TmpWAV);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return engineError("mkdir " + dir + ": " + ErrnoText(errno));
  }
  Result<int> dirFd = openOwnDir(dir);
  if (!dirFd.ok()) return Error{dirFd.text()};
  // mkdir's mode passed through the umask; an old directory may have any.
  const bool modeSet = ::fchmod(dirFd.value(), 0700) == 0;
  const int modeErr = errno;
  emptyDir(dirFd.value());
  ::close(dirFd.value());
  if (!modeSet) return engineError("chmod " + dir + ": " + ErrnoText(modeErr));

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return engineError("inotify: " + ErrnoText(errno));
  if (::inotify_add_watch(watch, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    const int err = errno;
    ::close(watch);
    return engineError("watch " + dir + ": " + ErrnoText(err));
  }
  return std::unique_ptr<ResidentEngine>(
      new ResidentEngine(cfg, std::move(key), std::move(rule), watch));
}

ResidentEngine::ResidentEngine(const Config& cfg, EngineKey key, AnswerRule rule, int inotifyFd)
    : cfg_(cfg),
      dir_(OutputDir(cfg.TmpWAV)),
      key_(std::move(key)),
      rule_(std::move(rule)),
      loadBound_(LoadBound(cfg)),
      inotifyFd_(inotifyFd) {}

ResidentEngine::~ResidentEngine() {
  Close(std::chrono::milliseconds(0));
}

Result<ChildSpec> ResidentEngine::Command() const {
  return EngineCommand(cfg_, key_.voicePath, key_.scaleArgs, EngineOutput::Directory(dir_));
}

Status ResidentEngine::Adopt(Child child) {
  stdinFd_ = child.TakeStdin();
  stdoutFd_ = child.TakeStdout();
  const int errFd = child.TakeStderr();
  child_.emplace(std::move(child));
  state_ = State::Running;
  startedAt_ = std::chrono::steady_clock::now();
  ::fcntl(stdinFd_, F_SETPIPE_SZ, kInputPipeSize);  // best effort; see kInputPipeSize
  Result<std::unique_ptr<PipeDrain>> drain =
      PipeDrain::Start(errFd, kMaxErrorOutput, kLoadedMarker);
  if (!drain.ok()) {
    Close(std::chrono::milliseconds(0));
    return engineError(drain.text());
  }
  stderr_ = std::move(drain.value());
  return Status::Ok();
}

void ResidentEngine::finishEnd() {
  if (state_ != State::Running) return;
  // Waits without reaping, so that the pidfd (maybe in a kill slot) stays
  // valid until Close; a kill through it then does nothing.
  const Result<ChildOutcome> outcome = child_->AwaitEnd();
  // Everything it wrote is in the pipe now.
  if (stderr_) stderr_->Finish();
  endText_ = FailureText(OutcomeText(outcome), stderr_ ? stderr_->Text() : std::string());
  state_ = State::Ended;
  closeFd(stdinFd_);
}

bool ResidentEngine::Loaded() {
  if (!loadedAt_ && stderr_) {
    if (const auto at = stderr_->MarkedAt()) loadedAt(*at);
  }
  return loadedAt_.has_value();
}

std::optional<double> ResidentEngine::LoadSeconds() {
  if (!Loaded()) return std::nullopt;
  return std::chrono::duration<double>(*loadedAt_ - startedAt_).count();
}

std::vector<std::string> ResidentEngine::OutstandingTexts() const {
  std::vector<std::string> texts;
  for (const Line& l : lines_) texts.push_back(l.text);
  return texts;
}

double ResidentEngine::InWorkFor() {
  if (lines_.empty() || !Loaded()) return 0;
  const auto spent = std::chrono::steady_clock::now() - lines_.front().since;
  return std::max(0.0, std::chrono::duration<double>(spent).count());
}

void ResidentEngine::loadedAt(std::chrono::steady_clock::time_point at) {
  loadedAt_ = at;
  if (!lines_.empty() && lines_.front().since < at) lines_.front().since = at;
}

std::chrono::steady_clock::time_point ResidentEngine::deadline() const {
  if (!loadedAt_) return startedAt_ + loadBound_;
  const Line& head = lines_.front();
  return head.since + boundOf(head);
}

Result<std::string> ResidentEngine::Send(std::string_view text) {
  if (state_ != State::Running) {
    return endText_.empty() ? engineError("not running") : Error{endText_};
  }
  Loaded();
  Line line;
  line.name = "line-" + std::to_string(++lineCount) + ".wav";
  line.text = text;
  line.since = std::chrono::steady_clock::now();
  const std::string path = dir_ + "/" + line.name;
  std::string data = "{\"text\": ";
  AppendJsonString(data, text);
  data += ", \"output_file\": ";
  AppendJsonString(data, path);
  data += "}\n";
  // Outstanding before it is written: the engine may close the file before
  // this call returns.
  lines_.push_back(std::move(line));
  // A pipe that stays full is an engine that takes no more input: it is
  // still loading or on its oldest line, and past that bound it is wedged.
  // The end of a load during the write moves the bound to the line's.
  Result<Flow> sent = Flow::Done;
  for (size_t done = 0;;) {
    size_t n = 0;
    const int loadFd = Loaded() || !stderr_ ? -1 : stderr_->MarkFd();
    sent = WriteWatching(stdinFd_, std::string_view(data).substr(done), child_->pidfd(), loadFd,
                         deadline(), &n);
    done += n;
    if (!sent.ok() || sent.value() != Flow::Woken) break;
  }
  if (!sent.ok()) {
    lines_.pop_back();
    return engineError(sent.text());
  }
  if (sent.value() == Flow::Due) {
    // Part of the line may be in the pipe: the engine can take no other.
    Error e = Loaded() ? wedged(lines_.front()) : wedgedLoading();
    lines_.pop_back();
    return e;
  }
  if (sent.value() == Flow::Ended) {
    // An engine that closed its input while running cannot serve any more.
    lines_.pop_back();
    killChild(child_->pidfd());
    finishEnd();
    return Error{endText_};
  }
  return path;
}

ResidentEngine::Line* ResidentEngine::find(std::string_view name) {
  const auto at =
      std::find_if(lines_.begin(), lines_.end(), [name](const Line& l) { return l.name == name; });
  return at == lines_.end() ? nullptr : &*at;
}

void ResidentEngine::readEvents() {
  alignas(inotify_event) char buf[4096];
  while (true) {
    const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) eventsLost_ = true;
      // Names of files that are no line's are the engine's own business.
      if (ev->len > 0) {
        if (Line* l = find(ev->name)) l->closed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

bool ResidentEngine::readOutput() {
  char buf[4096];
  while (stdoutFd_ >= 0) {
    const ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n > 0) {
      outBuf_.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else {
      closeFd(stdoutFd_);
    }
  }
  return false;
}

void ResidentEngine::answer(const std::string& printed) {
  const std::string prefix = dir_ + "/";
  if (printed.starts_with(prefix)) {
    Line* l = find(std::string_view(printed).substr(prefix.size()));
    if (l != nullptr && !l->answered) {
      l->answered = true;
      // An answer proves the voice loaded, whatever the error output said.
      if (!loadedAt_) loadedAt(std::chrono::steady_clock::now());
      return;
    }
  }
  if (++strays_ > kStrayLinesLogged) return;
  std::string shown = Quote(std::string_view(printed).substr(0, kStrayShown));
  if (printed.size() > kStrayShown) shown += " (cut)";
  Log("[WARN] Resident engine printed a line that answers nothing: " + shown + " \u2014 ignored");
  if (strays_ == kStrayLinesLogged) {
    Log("[WARN] Resident engine: further lines that answer nothing are not logged");
  }
}

Status ResidentEngine::takeAnswers() {
  for (size_t nl; (nl = outBuf_.find('\n')) != std::string::npos;) {
    const std::string printed = outBuf_.substr(0, nl);
    outBuf_.erase(0, nl + 1);
    answer(printed);
  }
  if (outBuf_.size() > kMaxLine) {
    outBuf_.clear();
    return engineError("an output line of over 64 KiB");
  }
  return Status::Ok();
}

Error ResidentEngine::wedged(const Line& line) {
  killChild(child_->pidfd());
  finishEnd();
  endText_ = NoAnswerText(boundOf(line));
  return Error{endText_};
}

Error ResidentEngine::wedgedLoading() {
  killChild(child_->pidfd());
  finishEnd();
  endText_ = NotLoadedText(loadBound_);
  return Error{endText_};
}

bool ResidentEngine::outputClosed(int wakeFd) {
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {child_->pidfd(), POLLIN, 0}};
  int r;
  do {
    r = ::poll(fds, 2, static_cast<int>(kOutputClosedGrace.count()));
  } while (r < 0 && errno == EINTR);
  if (r > 0 && fds[0].revents != 0) return false;
  if (r > 0 && fds[1].revents != 0) {
    finishEnd();
    return true;
  }
  killChild(child_->pidfd());
  finishEnd();
  endText_ = FailureText("engine closed its standard output", stderr_ ? stderr_->Text() : "");
  return true;
}

Result<ResidentEngine::Piece> ResidentEngine::next(
    int wakeFd, bool check, std::optional<std::chrono::steady_clock::time_point> until) {
  if (state_ != State::Running && state_ != State::Ended) return engineError("not running");
  if (lines_.empty()) return engineError("no line outstanding");
  while (true) {
    if (state_ == State::Running) Loaded();
    if (Status s = takeAnswers(); !s.ok()) return Error{s.text()};
    Line& head = lines_.front();
    const std::string path = dir_ + "/" + head.name;
    // A process that has ended has closed every file it wrote; and a file
    // that is missing or not a regular file once answered never will be.
    struct stat st {};
    if (head.answered && (head.closed || eventsLost_ || state_ == State::Ended ||
                          ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
      lines_.pop_front();
      // piper takes the next line only now.
      if (!lines_.empty()) lines_.front().since = std::chrono::steady_clock::now();
      if (check) {
        if (::lstat(path.c_str(), &st) != 0) {
          return Error{"engine output " + Quote(path) + ": " + ErrnoText(errno)};
        }
        if (!S_ISREG(st.st_mode)) {
          return Error{"engine output " + Quote(path) + ": not a regular file"};
        }
      }
      return Piece{false, path};
    }
    if (state_ == State::Ended) return Error{endText_};
    // Nothing unanswered can be answered any more.
    if (stdoutFd_ < 0 && !head.answered) {
      if (!outputClosed(wakeFd)) return Piece{true, {}};
      continue;
    }

    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline() - now);
    // A limit already passed still looks once at what has come.
    auto wait = left;
    bool limited = false;
    if (until) {
      const auto toLimit = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
      limited = toLimit < wait;
      if (limited) wait = toLimit;
    }
    pollfd fds[5] = {{wakeFd, POLLIN, 0},
                     {child_->pidfd(), POLLIN, 0},
                     {inotifyFd_, POLLIN, 0},
                     {stdoutFd_, POLLIN, 0},
                     {loadedAt_ || !stderr_ ? -1 : stderr_->MarkFd(), POLLIN, 0}};
    const int r = ::poll(fds, 5, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT_MAX)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return engineError("poll: " + ErrnoText(errno));
    }
    // Only a wait that found nothing at all, past the deadline, convicts:
    // an answer already in the pipe still counts.
    if (r == 0 && left.count() <= 0) return loadedAt_ ? wedged(head) : wedgedLoading();
    if (r == 0 && limited) return Piece{false, {}, true};
    if (fds[0].revents != 0) return Piece{true, {}};
    if (fds[2].revents != 0) readEvents();
    if (fds[3].revents != 0) readOutput();
    if (fds[1].revents != 0) {
      // Whatever it printed is in the pipe by now.
      readOutput();
      finishEnd();
    }
  }
}

Result<ResidentEngine::Piece> ResidentEngine::NextPath(
    int wakeFd, std::optional<std::chrono::steady_clock::time_point> until) {
  return next(wakeFd, true, until);
}

Result<bool> ResidentEngine::DiscardOutstanding(int wakeFd) {
  while (!lines_.empty()) {
    Result<Piece> piece = next(wakeFd, false);
    if (!piece.ok()) return Error{"while discarding a stopped request's lines: " + piece.text()};
    if (piece.value().woken) return false;
    ::unlink(piece.value().path.c_str());
  }
  return true;
}

bool ResidentEngine::ExitedWhileIdle() {
  if (state_ == State::Running && hasEnded(child_->pidfd())) finishEnd();
  return state_ == State::Ended;
}

void ResidentEngine::Close(std::chrono::milliseconds grace) {
  if (state_ == State::Closed) return;
  if (state_ == State::Running) {
    closeFd(stdinFd_);  // piper's signal to finish and exit
    pollfd p{child_->pidfd(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(grace.count(), INT_MAX)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) killChild(child_->pidfd());
    finishEnd();
  }
  if (child_) {
    Result<ChildOutcome> reaped = child_->Reap();
    (void)reaped;  // the end was taken by finishEnd already
    child_.reset();
  }
  stderr_.reset();
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(inotifyFd_);
  Result<int> dirFd = openOwnDir(dir_);
  if (dirFd.ok()) {
    emptyDir(dirFd.value());
    ::close(dirFd.value());
  }
  state_ = State::Closed;
}

}  // namespace vellaro
