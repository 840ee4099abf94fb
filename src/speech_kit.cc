// SPDX-License-Identifier: MIT
#include "speech_kit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "command_lines.h"
#include "fileio.h"
#include "json.h"
#include "log.h"
#include "text.h"

namespace vellaro {
namespace {

// VoiceFormat rejects a companion file over 1048576 bytes before any of it is parsed.
constexpr size_t kMaxVoiceConfigBytes = 1 << 20;
// Samples go to the player in pieces of this size, so that a Stop is seen
// between them as well as during a wait.
constexpr size_t kChunk = 64 * 1024;

Error voiceConfigError(const std::string& path, const std::string& detail) {
  return Error{"voice config " + path + ": " + detail};
}

// A failed Peek counts as no match, so the caller goes on to SkipValue and a malformed value is
// left for that call to report.
bool isKind(JsonReader& r, JsonKind kind) {
  const Result<JsonKind> k = r.Peek();
  return k.ok() && k.value() == kind;
}

// `audio.sample_rate` of the companion file's content; 0 when it has none.
Result<int64_t> sampleRateOf(std::string_view content) {
  // Walks the whole object rather than stopping at the rate, so a syntax error met after
  // `sample_rate` still fails the file. The rate stays 0 unless a number is found, and
  // VoiceFormat's range check turns that 0 into an error.
  JsonReader r(content);
  if (Status s = r.BeginObject(); !s.ok()) return Error{s.text()};
  int64_t rate = 0;
  std::string key;
  for (bool first = true;; first = false) {
    Result<bool> more = r.NextMember(first, key);
    if (!more.ok()) return Error{more.text()};
    if (!more.value()) break;
    // The reader stands at this member's value, so a value that is not wanted must be skipped
    // before NextMember is called again. An `audio` that is not an object is passed over the same
    // way.
    if (key != "audio" || !isKind(r, JsonKind::Object)) {
      if (Status s = r.SkipValue(); !s.ok()) return Error{s.text()};
      continue;
    }
    if (Status s = r.BeginObject(); !s.ok()) return Error{s.text()};
    std::string inner;
    for (bool firstInner = true;; firstInner = false) {
      Result<bool> again = r.NextMember(firstInner, inner);
      if (!again.ok()) return Error{again.text()};
      if (!again.value()) break;
      if (inner == "sample_rate" && isKind(r, JsonKind::Number)) {
        Result<std::string_view> n = r.ReadNumber();
        if (!n.ok()) return Error{n.text()};
        // A number that JsonInteger cannot give as an integer becomes 0, the same as a missing
        // rate.
        rate = JsonInteger(n.value()).value_or(0);
      } else if (Status s = r.SkipValue(); !s.ok()) {
        return Error{s.text()};
      }
    }
  }
  return rate;
}

// With 16-bit mono at 22050 Hz a frame is 2 bytes, so 44100 bytes give 44100 / (22050 * 2) = 1
// second. The rate and the frame size must not be zero.
double secondsOf(size_t bytes, const WavFormat& f) {
  return static_cast<double>(bytes) /
         (static_cast<double>(f.sampleRate) * static_cast<double>(f.FrameBytes()));
}

// The text of a write to the player that did not take everything.
std::string unfinished(const Result<Flow>& flow, StreamPlayer& player) {
  if (!flow.ok()) return flow.text();
  if (flow.value() == Flow::Woken) return "woken by a stop";
  // A player that ended before taking everything has failed; its outcome
  // says how.
  const Result<ChildOutcome> outcome = player.Finish();
  // Even a player that exits with success is an error here, because part of the audio was never
  // taken. Finish is not called after a wake-up, so a stop does not wait for the player to end.
  if (!Succeeded(outcome)) return OutcomeText(outcome);
  return "player ended before the end of the audio";
}

}  // namespace

Result<WavFormat> VoiceFormat(const std::string& voicePath) {
  const std::string path = voicePath + ".json";
  std::string content;
  std::string failure;
  // One byte more than the limit is asked for, so that a file of exactly the limit passes and a
  // longer one shows by its size.
  if (ReadFile(path, content, kMaxVoiceConfigBytes + 1, &failure) != 0) return Error{failure};
  if (content.size() > kMaxVoiceConfigBytes) return voiceConfigError(path, "file too large");
  Result<int64_t> rate = sampleRateOf(content);
  if (!rate.ok()) return voiceConfigError(path, rate.text());
  // Checked while still a signed 64-bit value: a negative or huge rate would otherwise wrap in the
  // cast to uint32_t below.
  if (rate.value() < 1000 || rate.value() > 384000) {
    return voiceConfigError(path, "no audio.sample_rate from 1000 to 384000");
  }
  WavFormat f;
  f.formatTag = WavFormat::kPcm;
  f.channels = 1;
  f.sampleRate = static_cast<uint32_t>(rate.value());
  f.bitsPerSample = 16;
  return f;
}

SpeechKit::SpeechKit(const Config& cfg)
    : cfg_(cfg),
      on_(!cfg.ChimeWAV.empty() || cfg.LeadInMs > 0 || cfg.TailMs > 0),
      chime_(cfg.ChimeWAV) {}

std::string SpeechKit::Opening(const WavFormat& f) {
  // The qualifier is needed, since plain `Opening` inside this class names this method.
  vellaro::Opening o = SpeechOpening(f, cfg_.LeadInMs, &chime_);
  if (!o.problem.empty() && o.problem != lastProblem_) {
    Log("[WARN] Chime left out: " + o.problem);
  }
  // Stored even when empty, so a chime that recovers and then fails again for the same reason is
  // warned about again.
  lastProblem_ = std::move(o.problem);
  // A member of a local is not moved implicitly on return; without std::move the samples would be
  // copied.
  return std::move(o.pcm);
}

std::string SpeechKit::Tail(const WavFormat& f) const {
  return Silence(f, cfg_.TailMs);
}

// Does nothing for an object that was moved from, or whose player PlayWithKit has already
// released, since both pointers are then null.
OpenedPlayer::~OpenedPlayer() {
  // The feeder writes to the player: it stops before the player goes.
  if (feeder) feeder->Stop();
  // Ended through its slot, so that only the Speaker signals a request's
  // children; dropping the player then reaps it.
  if (player) children->ReleaseChild(ChildRole::Player, pid, true);
}

OpenedPlayer OpenPlayer(const Config& cfg, JobChildren& children, JobTicket ticket, int wakeFd,
                        SpeechKit& kit, const WavFormat& f) {
  OpenedPlayer o;
  o.children = &children;
  o.format = f;
  // A short period, so that the silence that follows the opening
  // (opening_fill.h) need run only a little ahead of what plays.
  Result<ChildSpec> cmd = PlayerCommand(cfg.AudioDevice, PlayerInput::Stream(f, kFillPeriodUs));
  if (!cmd.ok()) {
    o.error = cmd.text();
    return o;
  }
  Result<Child> child = children.StartChild(cmd.value(), ChildRole::Player, ticket);
  if (!child.ok()) {
    o.error = child.text();
    return o;
  }
  o.started = true;
  // Taken before the child is moved into Adopt, because every later ReleaseChild needs the pid to
  // show that the slot still holds this player.
  o.pid = child.value().pid();
  Result<std::unique_ptr<StreamPlayer>> adopted = StreamPlayer::Adopt(std::move(child.value()));
  if (!adopted.ok()) {
    children.ReleaseChild(ChildRole::Player, o.pid);
    o.error = adopted.text();
    return o;
  }
  o.player = std::move(adopted.value());
  const std::string opening = kit.Opening(f);
  o.seconds = secondsOf(opening.size(), f);
  o.openingBytes = opening.size();
  // Room for the opening and one piece of speech: a 44100-byte opening asks for 44100 + 65536 =
  // 109636 bytes. It comes before the write, which could otherwise wait for the player to read.
  o.player->Reserve(opening.size() + kChunk);
  o.openedAt = std::chrono::steady_clock::now();
  const Result<Flow> flow = o.player->Write(opening, wakeFd);
  if (!flow.ok() || flow.value() != Flow::Done) {
    // The order matters: the reason and the error output are taken from the player while it
    // exists, and the slot is emptied before the player is dropped.
    o.error = unfinished(flow, *o.player);
    o.errorOutput = o.player->ErrorOutput();
    children.ReleaseChild(ChildRole::Player, o.pid, true);
    o.player.reset();
  }
  return o;
}

OpenedPlayer OpenForVoice(const Config& cfg, JobChildren& children, JobTicket ticket, int wakeFd,
                          SpeechKit* kit, const std::string& voicePath) {
  if (kit == nullptr) return {};
  Result<WavFormat> f = VoiceFormat(voicePath);
  if (!f.ok()) return {};
  return OpenPlayer(cfg, children, ticket, wakeFd, *kit, f.value());
}

std::unique_ptr<SilenceFeeder> FeedAfterOpening(const OpenedPlayer& opened) {
  // The opening is empty when, for example, only a tail is configured.
  if (!opened.player || opened.openingBytes == 0) return nullptr;
  Result<std::unique_ptr<SilenceFeeder>> feeder =
      SilenceFeeder::Start(*opened.player, opened.format, opened.openingBytes, opened.openedAt);
  if (!feeder.ok()) return nullptr;
  return std::move(feeder.value());
}

// A refusal or wake-up by a stop is passed on as a player error too; Speaker::tell checks Current
// first, so it is not reported as a failure. `made` stays empty, so nothing is cached.
Spoken OpeningFailed(const OpenedPlayer& opened) {
  Spoken s;
  s.played = opened.started;
  s.playerError = opened.error;
  s.playerOutput = opened.errorOutput;
  return s;
}

Status PlayWithKit(const Config& cfg, JobChildren& children, JobTicket ticket, int wakeFd,
                   SpeechKit& kit, OpenedPlayer* opened, const std::string& path, PlayerRun& run) {
  run = PlayerRun{};
  // Declared out here because `opened` may point to it until the function ends.
  OpenedPlayer own;
  // Set before the first early return, so that a file that cannot be opened still counts as played
  // once the opening's player has started. On those returns the player stays with the caller's
  // `opened`, whose destructor releases it.
  if (opened != nullptr && opened->player) run.started = true;
  const int fd = OpenRead(path, Links::Refuse);
  if (fd < 0) return Error{"open " + path + ": " + ErrnoText(errno)};
  Result<WavLayout> layout = ReadWavLayout(fd);
  if (!layout.ok()) {
    ::close(fd);
    return Error{layout.text()};
  }
  const WavFormat& format = layout.value().format;
  if (opened == nullptr || !opened->player) {
    own = OpenPlayer(cfg, children, ticket, wakeFd, kit, format);
    run.started = own.started;
    if (!own.error.empty()) {
      ::close(fd);
      run.errorOutput = std::move(own.errorOutput);
      return Error{own.error};
    }
    opened = &own;
  }
  StreamPlayer& player = *opened->player;
  std::string error;
  // A mismatch skips the samples, the tail and the drain, and goes straight to the shared release
  // at the end.
  if (!(format == opened->format)) {
    error = "wav: the speech is not in the format the voice's companion file gives";
  }
  // The silence after the opening runs until the speech is about to be
  // written, so that the file's opening and reading never run the player dry.
  if (opened->feeder) opened->feeder->Stop();
  std::string buf;
  // Speech of 150000 bytes goes out as 65536, 65536 and 18928. An error set in the body ends the
  // loop through its condition.
  for (uint64_t off = 0; error.empty() && off < layout.value().dataSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, layout.value().dataSize - off));
    buf.resize(n);
    const ssize_t r =
        ::pread(fd, buf.data(), n, static_cast<off_t>(layout.value().dataOffset + off));
    // Zero means the file ended before the length its header gave.
    if (r <= 0) {
      error = "read " + path + ": " + (r < 0 ? ErrnoText(errno) : std::string("file shrank"));
      break;
    }
    buf.resize(static_cast<size_t>(r));
    // Advances by what was read, not by what was asked for, so a short read loses no samples.
    off += static_cast<uint64_t>(r);
    const Result<Flow> flow = player.Write(buf, wakeFd);
    if (!flow.ok() || flow.value() != Flow::Done) error = unfinished(flow, player);
  }
  ::close(fd);
  if (error.empty()) {
    const Result<Flow> flow = player.Write(kit.Tail(format), wakeFd);
    if (!flow.ok() || flow.value() != Flow::Done) error = unfinished(flow, player);
  }
  if (error.empty()) {
    // Reached only when everything was written: the player is left to play out what it holds.
    // After an error it is killed below instead.
    const Result<ChildOutcome> outcome = player.Finish();
    if (!Succeeded(outcome)) error = OutcomeText(outcome);
  }
  // Read before the reset destroys the player, and kept on success too, where FilePlayed ignores
  // it.
  run.errorOutput = player.ErrorOutput();
  children.ReleaseChild(ChildRole::Player, opened->pid, true);
  opened->player.reset();
  if (!error.empty()) return Error{error};
  return Status::Ok();
}

}  // namespace vellaro
