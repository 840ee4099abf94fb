// SPDX-License-Identifier: MIT
// The streaming loop (piece_stream.h) driven with no process at all: a
// scripted engine, a player that records what it got, a cache of pieces at
// hand, and a clock that moves only when the script says so. The engine's
// answer to a line comes when its scripted work is done, counted from when it
// could begin the line; the player takes audio as fast as it plays it, so the
// clock moves on by each chunk's length. Nothing here waits on wall-clock
// time: every interleaving (an answer during playback, a STOP while pieces
// are held) is a fact of the script.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "gtest/gtest.h"
#include "piece_stream.h"
#include "sentences.h"
#include "speech_kit.h"
#include "speech_testing.h"
#include "testutil.h"
#include "wav.h"

namespace vellaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// 20000 bytes: two chunks to the player, 0.45 s of 22050 Hz 16-bit mono.
constexpr size_t kPieceBytes = 20000;
// The engine's sentence silence after a piece, at 22050 Hz: 0.2 s.
constexpr size_t kSilenceBytes = 8820;

double secondsOfBytes(size_t bytes, const WavFormat& f = {}) {
  return static_cast<double>(bytes) / (f.sampleRate * f.FrameBytes());
}

// Samples that say which piece they belong to: every sample of piece k
// (0-based) is 1000 * (k + 1); silence is zero.
std::string labelled(size_t piece, size_t bytes, size_t silence = 0) {
  std::string pcm;
  const auto v = static_cast<int16_t>(1000 * (piece + 1));
  for (size_t i = 0; i < bytes / 2; ++i) {
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return pcm + std::string(silence, '\0');
}

// What a listener heard, as runs: "A20000 B20000" is piece 0's 20000 bytes,
// then piece 1's; "." is silence.
std::string heard(const std::string& pcm) {
  std::string out;
  char run = 0;
  size_t n = 0;
  const auto flush = [&] {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += run + std::to_string(n);
  };
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) |
                                        (static_cast<uint8_t>(pcm[i + 1]) << 8));
    const char c = v == 0 ? '.' : static_cast<char>('A' + v / 1000 - 1);
    if (c != run) {
      flush();
      run = c;
      n = 0;
    }
    n += 2;
  }
  flush();
  return out;
}

std::string wavOf(const std::string& pcm, const WavFormat& f = {}) {
  return WavHeader(f, pcm.size()).value() + pcm;
}

// The time line every fake shares: a clock, the request's wake-up and
// whether a STOP has come.
struct World {
  World() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~World() { ::close(wake); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Clock::time_point begun = Clock::time_point{} + 1h;
  Clock::time_point now = begun;
  int wake;
  bool stopped = false;
  Strings events;  // what happened, in order

  void Stop() {
    stopped = true;
    const uint64_t one = 1;
    EXPECT_EQ(::write(wake, &one, sizeof one), 8);
    events.push_back("STOP");
  }
  double at() const { return std::chrono::duration<double>(now - begun).count(); }
  void advance(double s) {
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The Speaker's side: Current says whether a STOP came; a test point may be
// where the STOP comes.
class FakeChildren : public JobChildren {
 public:
  explicit FakeChildren(World& w) : w_(w) {}
  Result<Child> StartChild(const ChildSpec&, ChildRole, JobTicket) override {
    return Error{"no process in this test"};
  }
  void ReleaseChild(ChildRole, pid_t, bool) override {}
  bool Current(JobTicket) override { return !w_.stopped; }
  void ReachPoint(std::string_view point) override {
    w_.events.push_back("@" + std::string(point));
    if (point == stopPoint && ++seen == stopAfter) w_.Stop();
  }

  std::string stopPoint;  // a STOP at the stopAfter-th time this point is reached
  int stopAfter = 1;
  int seen = 0;

 private:
  World& w_;
};

// What the engine does with the k-th line it is sent.
struct Line {
  double work = 0.2;  // seconds of synthesis, from when it can begin the line
  std::string pcm;    // its answer's samples
  WavFormat format;
  std::string failure;   // instead of an answer: the engine ends with this
  bool garbage = false;  // the answer is a file that is no WAV
};

class ScriptedEngine : public PieceSource {
 public:
  ScriptedEngine(World& w, const testing::TempDir& dir, std::vector<Line> script)
      : w_(w), dir_(dir), script_(std::move(script)), lastAnswer_(w.begun) {
    // A warm engine: its answers teach its pace.
    started_ = w.begun - 10s;
  }

  Status Send(std::string_view text) override {
    if (w_.stopped) ++sentAfterStop;
    sent.emplace_back(text);
    w_.events.push_back("send " + std::string(text));
    const size_t piece = std::find(texts.begin(), texts.end(), text) - texts.begin();
    EXPECT_LT(piece, script_.size()) << "a line of no piece: " << text;
    lines_.push_back({piece, w_.now});
    return failSend && sent.size() == *failSend ? Status(Error{"engine closed its input"})
                                                : Status::Ok();
  }

  Result<Answer> Take(int wakeFd, std::optional<Clock::time_point> until) override {
    EXPECT_FALSE(lines_.empty()) << "a wait with no line outstanding";
    if (readable(wakeFd)) return Answer{Answer::Kind::Woken, {}};
    const Clock::time_point ready = since() + span(script_[lines_.front().index].work);
    if (stopAt && *stopAt <= ready && (!until || *stopAt <= *until)) {
      w_.now = std::max(w_.now, *stopAt);
      stopAt.reset();
      w_.Stop();
      return Answer{Answer::Kind::Woken, {}};
    }
    if (until && *until < ready) {
      // A wait takes some time, even one whose time has come: without it,
      // a plan a hair later than now would be asked again at the same now.
      w_.now = std::max(w_.now + 1us, *until);
      return Answer{Answer::Kind::Due, {}};
    }
    w_.now = std::max(w_.now, ready);
    lastAnswer_ = w_.now;
    const size_t k = lines_.front().index;
    lines_.pop_front();
    const Line& line = script_[k];
    w_.events.push_back("answer " + std::to_string(k));
    if (!line.failure.empty()) return Error{line.failure};
    const std::string path = dir_ / ("piece" + std::to_string(k) + ".wav");
    testing::WriteFile(path, line.garbage ? "no wav here" : wavOf(line.pcm, line.format));
    return Answer{Answer::Kind::Made, path};
  }

  size_t Outstanding() const override { return lines_.size(); }
  double InWorkFor() override {
    return lines_.empty() ? 0 : std::chrono::duration<double>(w_.now - since()).count();
  }
  EngineRate& Rate() override { return rate; }
  Clock::time_point StartedAt() const override { return started_; }

  Strings texts;  // the request's pieces: the script is by piece
  Strings sent;
  int sentAfterStop = 0;
  EngineRate rate;
  std::optional<Clock::time_point> stopAt;  // a STOP at this time, while a wait is under way
  std::optional<size_t> failSend;           // the n-th Send (1-based) fails

 private:
  struct Outstanding_ {
    size_t index;
    Clock::time_point sentAt;
  };
  static Clock::duration span(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  Clock::time_point since() const { return std::max(lines_.front().sentAt, lastAnswer_); }

  World& w_;
  const testing::TempDir& dir_;
  std::vector<Line> script_;
  std::deque<Outstanding_> lines_;
  Clock::time_point lastAnswer_;
  Clock::time_point started_;
};

// A player that keeps what it got and takes it as fast as it plays it.
class RecordingPlayer : public PiecePlayer {
 public:
  explicit RecordingPlayer(World& w) : w_(w) {}

  std::optional<WavFormat> format() const override { return format_; }
  Status Start(const WavFormat& f) override {
    started_ = true;
    w_.events.push_back("start");
    if (!failStart.empty()) return Error{failStart};
    format_ = f;
    return Status::Ok();
  }
  Result<Flow> Write(std::string_view pcm, int wakeFd) override {
    EXPECT_TRUE(format_.has_value()) << "a write to a player that does not run";
    if (readable(wakeFd)) return Flow::Woken;
    if (got.size() + pcm.size() > endAfter) return Flow::Ended;
    if (!firstSound) {
      firstSound = w_.at();
    } else if (w_.now - playedTo_ > 1ms) {
      // Shorter gaps are the scripted waits' own ticks, not a dry player.
      dry += std::chrono::duration<double>(w_.now - playedTo_).count();
    }
    got.append(pcm);
    w_.events.push_back("play " + heard(std::string(pcm)));
    w_.advance(secondsOfBytes(pcm.size(), *format_));
    playedTo_ = w_.now;
    if (onWrite) onWrite(got.size());
    return Flow::Done;
  }
  Result<ChildOutcome> Finish() override {
    ++finished;
    return finishAs;
  }
  void Close() override { closed = true; }
  bool started() const override { return started_; }
  const std::string& errorOutput() const override { return errorOutput_; }

  std::string got;
  std::optional<double> firstSound;  // seconds after the request
  double dry = 0;                    // seconds the player had nothing to play
  std::string failStart;
  size_t endAfter = SIZE_MAX;  // the player ends rather than take more than this
  ChildOutcome finishAs;
  std::function<void(size_t)> onWrite;
  int finished = 0;
  bool closed = false;

 private:
  World& w_;
  std::optional<WavFormat> format_;
  bool started_ = false;
  Clock::time_point playedTo_;
  std::string errorOutput_;
};

// Pieces the cache has, by index.
class FakeCache : public ReadyPieces {
 public:
  explicit FakeCache(const testing::TempDir& dir) : dir_(dir) {}
  std::optional<PieceAudio> Find(size_t index, std::string_view) override {
    auto it = pcm.find(index);
    if (it == pcm.end()) return std::nullopt;
    const std::string path =
        dir_.Write("entry" + std::to_string(index) + ".wav", wavOf(it->second));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return PieceAudio::Entry(CachedPiece(fd, ReadWavLayout(fd).value()));
  }
  std::map<size_t, std::string> pcm;

 private:
  const testing::TempDir& dir_;
};

// One run of the loop over `pieces`.
struct Rig {
  explicit Rig(std::vector<Line> script)
      : children(w), engine(w, engineDir, std::move(script)), player(w), cache(cacheDir) {}

  Streamed Run(const Strings& pieces, SpeechKit* kit = nullptr, double ahead = 0) {
    Result<FreshFile> file = CreateFresh(dir / "tmp.wav");
    EXPECT_TRUE(file.ok());
    copy.emplace(std::move(file.value()));
    engine.texts = pieces;
    testing::LogCapture capture(dir / "log");
    const StreamRequest r{pieces, children, JobTicket{0}, w.wake,
                          kit,    ahead,    w.begun,      [this] { return w.now; }};
    Streamed s = StreamPieces(r, engine, &cache, player, *copy);
    capture.Restore();
    log = capture.Messages();
    return s;
  }
  // The engine's files still on disk: none, after any run.
  Strings leftovers() const {
    Strings out;
    for (const auto& e : std::filesystem::directory_iterator(engineDir.path())) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  World w;
  testing::TempDir dir, engineDir, cacheDir;
  FakeChildren children;
  ScriptedEngine engine;
  RecordingPlayer player;
  FakeCache cache;
  std::optional<WavCopy> copy;
  Strings log;
};

std::vector<Line> evenLines(size_t n, double work = 0.2) {
  std::vector<Line> out;
  for (size_t k = 0; k < n; ++k) {
    Line l;
    l.work = work;
    l.pcm = labelled(k, kPieceBytes);
    out.push_back(l);
  }
  return out;
}

// What an engine whose every line takes `work` seconds has shown of its pace.
void knownPace(ScriptedEngine& engine, double work) {
  for (int i = 0; i < 10; ++i) {
    engine.rate.Observe(SpokenWeight("One two three."), secondsOfBytes(kPieceBytes), work);
  }
}

const Strings kThree = {"One two three.", "Four five six.", "Seven eight nine."};
const std::string kWholeThree = "A20000 B20000 C20000";

// A STOP at each point of a request: no line reaches the engine after it,
// the player gets nothing more, the engine's files are gone, and the facts
// say how far it went (the Speaker tells the outcome from them).
TEST(StreamingLoopTest, AStopAtEveryPointEndsTheRequestThere) {
  struct Case {
    std::string name;
    std::string point;  // a STOP at this test point (its stopAfter-th time)
    int stopAfter = 1;
    std::optional<double> at;     // or at this time, while the loop waits for an answer
    std::optional<size_t> bytes;  // or once the player has got this much
    double work = 0.2;            // each line's synthesis
    std::string heard;
    size_t sent;
    bool played;
    std::string engineError;
    std::string playerError;
    // What the engine has shown of its pace before the request, if anything.
    std::optional<double> pace = {};
  };
  const Case cases[] = {
      {"before the first answer", "line-sent", 1, {}, {}, 0.2, "", 1, false, "woken by a stop", ""},
      // A slow engine: the first piece waits for the planned start.
      // The engine's pace is known: four times slower than speech.
      {"while the first piece is held",
       "",
       1,
       3.0,
       {},
       2.0,
       "",
       2,
       false,
       "woken by a stop",
       "",
       1.8},
      // The engine still owes an answer: its wait is woken first. Its pace is
      // known, so the plan starts on the first answer.
      {"during the first piece",
       "",
       1,
       {},
       16384,
       0.2,
       "A16384",
       3,
       true,
       "woken by a stop",
       "",
       0.2},
      // Every answer is in: the player's next write is woken.
      {"at the end of the first piece's audio",
       "",
       1,
       {},
       kPieceBytes,
       0.2,
       "A20000",
       3,
       true,
       "",
       "woken by a stop"},
      {"between the first and the second piece",
       "piece",
       1,
       {},
       {},
       0.2,
       "A20000",
       3,
       true,
       "",
       "woken by a stop"},
      {"during the last piece",
       "",
       1,
       {},
       2 * kPieceBytes + 16384,
       0.2,
       "A20000 B20000 C16384",
       3,
       true,
       "",
       "woken by a stop"},
      {"after the last piece", "piece", 3, {}, {}, 0.2, kWholeThree, 3, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(evenLines(3, c.work));
    rig.children.stopPoint = c.point;
    rig.children.stopAfter = c.stopAfter;
    if (c.at) rig.engine.stopAt = rig.w.begun + std::chrono::milliseconds(int(*c.at * 1000));
    if (c.bytes) {
      rig.player.onWrite = [&rig, &c](size_t got) {
        if (got == *c.bytes) rig.w.Stop();
      };
    }
    if (c.pace) knownPace(rig.engine, *c.pace);
    const Streamed s = rig.Run(kThree);
    EXPECT_TRUE(rig.w.stopped);
    EXPECT_EQ(heard(rig.player.got), c.heard);
    EXPECT_EQ(rig.engine.sent.size(), c.sent);
    EXPECT_EQ(rig.engine.sentAfterStop, 0);
    EXPECT_EQ(s.spoken.played, c.played);
    EXPECT_EQ(s.spoken.engineError, c.engineError);
    EXPECT_EQ(s.spoken.playerError, c.playerError);
    // A request cut short leaves nothing for the cache; one that ran to its
    // end is whole, whatever came after.
    EXPECT_EQ(s.spoken.made.has_value(), s.spoken.ok());
    EXPECT_EQ(rig.player.finished, s.spoken.ok() ? 1 : 0);
    EXPECT_TRUE(rig.player.closed);
    EXPECT_EQ(rig.leftovers(), Strings{});
  }
}

// A failure at each piece ends the request where it is noticed: an engine
// that ends, at its answer (while an earlier piece plays, or before sound
// starts); a file that is no WAV or in another format, when its piece is to
// play. Nothing after it is played, and the failure is the engine's.
TEST(StreamingLoopTest, AFailureAtEachPieceEndsTheRequestThere) {
  struct Case {
    std::string name;
    size_t piece;
    std::function<void(Line&)> spoil;
    std::string heard;
    std::string error;  // its beginning
  };
  const auto ends = [](Line& l) { l.failure = "exit status 1"; };
  const auto garbage = [](Line& l) { l.garbage = true; };
  const Case cases[] = {
      {"the engine ends", 0, ends, "", "exit status 1"},
      // Answered at 0.6 s, while the first chunk of A plays (0.3 to 0.67 s).
      {"the engine ends", 1, ends, "A16384", "exit status 1"},
      // Answered at 0.9 s, while the first chunk of B plays (0.75 to 1.12 s).
      {"the engine ends", 2, ends, "A20000 B16384", "exit status 1"},
      {"a file that is no WAV", 0, garbage, "", "wav: "},
      {"a file that is no WAV", 2, garbage, "A20000 B20000", "wav: "},
      {"another rate", 1, [](Line& l) { l.format.sampleRate = 16000; }, "A20000",
       "wav: a piece in another format than the first"},
      {"another channel count", 2, [](Line& l) { l.format.channels = 2; }, "A20000 B20000",
       "wav: a piece in another format than the first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " at piece " + std::to_string(c.piece));
    std::vector<Line> lines = evenLines(3, 0.3);
    c.spoil(lines[c.piece]);
    Rig rig(lines);
    knownPace(rig.engine, 0.3);
    const Streamed s = rig.Run(kThree);
    EXPECT_EQ(heard(rig.player.got), c.heard);
    EXPECT_EQ(s.spoken.engineError.substr(0, c.error.size()), c.error);
    EXPECT_EQ(s.spoken.playerError, "");
    EXPECT_FALSE(s.spoken.made.has_value());
    EXPECT_EQ(rig.player.finished, 0);
    EXPECT_TRUE(rig.player.closed);
    EXPECT_EQ(rig.leftovers(), Strings{});
  }
}

// The player's failures are the player's: one that does not start, one that
// ends before the end of the audio, one that fails as it drains.
TEST(StreamingLoopTest, APlayerFailureIsThePlayers) {
  {
    Rig rig(evenLines(3));
    rig.player.failStart = "fork/exec /usr/bin/aplay: permission denied";
    const Streamed s = rig.Run(kThree);
    EXPECT_TRUE(s.spoken.played);  // its process may have started
    EXPECT_EQ(s.spoken.playerError, rig.player.failStart);
    EXPECT_EQ(rig.player.got, "");
    EXPECT_EQ(rig.leftovers(), Strings{});
  }
  {
    Rig rig(evenLines(3));
    rig.player.endAfter = kPieceBytes + 100;
    const Streamed s = rig.Run(kThree);
    EXPECT_EQ(heard(rig.player.got), "A20000");
    EXPECT_EQ(s.spoken.playerError, "player ended before the end of the audio");
    EXPECT_EQ(rig.player.finished, 1);
  }
  {
    Rig rig(evenLines(3));
    rig.player.finishAs.code = 1;
    const Streamed s = rig.Run(kThree);
    EXPECT_EQ(heard(rig.player.got), kWholeThree);
    EXPECT_EQ(s.spoken.playerError, "exit status 1");
    EXPECT_FALSE(s.spoken.made.has_value());
  }
  {
    // A line the engine cannot take.
    Rig rig(evenLines(3));
    rig.engine.failSend = 2;
    const Streamed s = rig.Run(kThree);
    EXPECT_EQ(s.spoken.engineError, "engine closed its input");
    EXPECT_EQ(rig.engine.sent.size(), 2u);
  }
}

// A run to the end: every piece whole and in order, then the tail; the copy
// holds the speech alone, and says where each piece the engine made lies.
TEST(StreamingLoopTest, ARunToTheEndPlaysEveryPieceAndCopiesTheSpeech) {
  Rig rig(evenLines(3));
  Config cfg = Defaults();
  cfg.LeadInMs = 10;  // 441 bytes at 22050 Hz
  cfg.TailMs = 20;
  SpeechKit kit(cfg);
  const Streamed s = rig.Run(kThree, &kit);
  EXPECT_EQ(heard(rig.player.got), ".440 " + kWholeThree + " .882");
  EXPECT_TRUE(s.spoken.ok());
  EXPECT_TRUE(s.spoken.played);
  ASSERT_TRUE(s.spoken.made.has_value());
  EXPECT_EQ(rig.player.finished, 1);
  EXPECT_EQ(heard(testing::ReadFile(rig.dir / "tmp.wav").substr(44)), kWholeThree);
  ASSERT_EQ(s.madeAt.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(s.madeAt[k].has_value());
    EXPECT_EQ(rig.copy->Played(s.madeAt[k]->first, s.madeAt[k]->second).value(),
              labelled(k, kPieceBytes));
  }
  EXPECT_EQ(rig.engine.sent, kThree);
  EXPECT_EQ(testing::CountLines(testing::ReadFile(rig.dir / "log"), "[INFO] Playback starts "), 1);
  EXPECT_EQ(rig.leftovers(), Strings{});
}

// A piece cut at a clause mark is played without the engine's sentence
// silence; the last piece keeps its own, the text's end being a sentence's.
TEST(StreamingLoopTest, ClauseSilenceIsTrimmedButNotAtTheEnd) {
  std::vector<Line> lines = evenLines(3);
  for (Line& l : lines) l.pcm += std::string(kSilenceBytes, '\0');
  Rig rig(lines);
  const Streamed s = rig.Run({"When the train stops,", "stand back,", "please."});
  EXPECT_TRUE(s.spoken.ok());
  EXPECT_EQ(heard(rig.player.got), "A20000 B20000 C20000 .8820");
  // The cache gets what was played.
  EXPECT_EQ(s.madeAt[0]->second - s.madeAt[0]->first, kPieceBytes);
  EXPECT_EQ(s.madeAt[2]->second - s.madeAt[2]->first, kPieceBytes + kSilenceBytes);
}

// Pieces at hand play from the cache, the engine makes only the others, and
// a request that opens with one starts at once.
TEST(StreamingLoopTest, PiecesAtHandMixWithTheEnginesInTextOrder) {
  struct Case {
    std::set<size_t> cached;
    Strings sent;
    bool startsAtOnce;
  };
  const Case cases[] = {
      {{0}, {kThree[1], kThree[2]}, true},
      {{1}, {kThree[0], kThree[2]}, false},
      {{0, 2}, {kThree[1]}, true},
      {{0, 1, 2}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cached: " + ::testing::PrintToString(c.cached));
    Rig rig(evenLines(3, 0.1));
    knownPace(rig.engine, 0.1);
    for (size_t k : c.cached) rig.cache.pcm[k] = labelled(k, kPieceBytes);
    const Streamed s = rig.Run(kThree);
    EXPECT_TRUE(s.spoken.ok());
    EXPECT_EQ(heard(rig.player.got), kWholeThree);
    EXPECT_EQ(rig.engine.sent, c.sent);
    ASSERT_TRUE(rig.player.firstSound.has_value());
    // (The scripted waits tick by microseconds.)
    EXPECT_EQ(*rig.player.firstSound < 0.001, c.startsAtOnce) << *rig.player.firstSound;
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(s.madeAt[k].has_value(), c.cached.count(k) == 0) << k;
    EXPECT_EQ(rig.leftovers(), Strings{});
  }
}

// While a piece plays, the loop takes the answers that come and sends the
// next line: the engine works on while the player plays.
TEST(StreamingLoopTest, AnswersArriveAndLinesGoWhilePiecesPlay) {
  // Each line takes 0.3 s, as the engine has shown; a piece plays for
  // 0.45 s.
  Rig rig(evenLines(4, 0.3));
  knownPace(rig.engine, 0.3);
  const Strings pieces = {kThree[0], kThree[1], kThree[2], "Ten eleven twelve."};
  const Streamed s = rig.Run(pieces);
  EXPECT_TRUE(s.spoken.ok());
  EXPECT_EQ(heard(rig.player.got), kWholeThree + " D20000");
  // Some answer came between two chunks of one piece, and some line was sent
  // after playback had begun.
  const Strings& e = rig.w.events;
  const auto first = [&](const std::string& ev) {
    return std::find(e.begin(), e.end(), ev) - e.begin();
  };
  EXPECT_LT(first("play A16384"), first("answer 1"));
  EXPECT_LT(first("answer 1"), first("play A3616"));
  EXPECT_LT(first("play A16384"), first("send " + pieces[3]));
  // Never more than two lines in the engine's hands.
  int outstanding = 0;
  int most = 0;
  for (const std::string& ev : e) {
    if (ev.rfind("send ", 0) == 0) most = std::max(most, ++outstanding);
    if (ev.rfind("answer ", 0) == 0) --outstanding;
  }
  EXPECT_LE(most, 2);
  EXPECT_EQ(rig.player.dry, 0);
}

// When the engine is slower than speech, the start waits until the rest
// will come in time: a late piece moves it later, and the player never runs
// dry. An engine that keeps ahead starts on its first answer.
TEST(StreamingLoopTest, TheStartWaitsForAnEngineSlowerThanSpeech) {
  const auto run = [](double laterWork) {
    std::vector<Line> lines = evenLines(3, 0.9);
    lines[1].work = laterWork;
    lines[2].work = laterWork;
    auto rig = std::make_unique<Rig>(lines);
    // What the engine has shown of its pace: twice slower than speech.
    knownPace(rig->engine, 0.9);
    const Streamed s = rig->Run(kThree);
    EXPECT_TRUE(s.spoken.ok());
    EXPECT_EQ(heard(rig->player.got), kWholeThree);
    return rig;
  };
  const std::unique_ptr<Rig> asShown = run(0.9);
  const std::unique_ptr<Rig> slower = run(1.5);
  // The first piece is ready at 0.9 s; the plan waits past it for both.
  EXPECT_GT(*asShown->player.firstSound, 0.9);
  EXPECT_GT(*slower->player.firstSound, *asShown->player.firstSound);
  EXPECT_EQ(asShown->player.dry, 0);
  EXPECT_EQ(slower->player.dry, 0);

  const std::unique_ptr<Rig> fast = [] {
    auto rig = std::make_unique<Rig>(evenLines(3, 0.1));
    knownPace(rig->engine, 0.1);
    EXPECT_TRUE(rig->Run(kThree).spoken.ok());
    return rig;
  }();
  EXPECT_NEAR(*fast->player.firstSound, 0.1, 1e-6);
  EXPECT_EQ(fast->player.dry, 0);
}

}  // namespace
}  // namespace vellaro
