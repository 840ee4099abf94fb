// SPDX-License-Identifier: MIT
// What an announcement adds around its speech at the player: a lead-in of
// silence, the attention chime and a tail of silence (chime.h), in the
// voice's own format. None of it goes to TmpWAV or the phrase cache: it is
// added as the speech is played, in every way of speaking and on a cache hit.
//
// The opening (lead-in and chime) starts the request's player at once, before
// any speech exists, so its format is the voice's as its companion file
// declares it (VoiceFormat): piper writes 16-bit mono at `audio.sample_rate`.
// The player's pipe is made large enough to hold the whole opening where the
// system allows (F_SETPIPE_SZ, up to 1 MiB, about 23 s of 22050 Hz audio), so
// writing it does not hold the job up: the engine makes the speech while the
// chime plays, and the speech follows the opening in the same stream.
//
// Thread promises: everything runs on the job thread. A SpeechKit is used by
// that thread alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "chime.h"
#include "config.h"
#include "error.h"
#include "opening_fill.h"
#include "speech_way.h"
#include "stream_player.h"
#include "wav.h"

namespace vellaro {

// The format of the speech of the voice model at `voicePath`, read from its
// companion file (voicePath + ".json", at most 1 MiB): 16-bit PCM, one
// channel, `audio.sample_rate` Hz. Fails with "voice config PATH: reason"
// when the file cannot be read or parsed, or holds no rate from 1000 to
// 384000.
Result<WavFormat> VoiceFormat(const std::string& voicePath);

class SpeechKit {
 public:
  // `cfg` must outlive this object.
  explicit SpeechKit(const Config& cfg);
  SpeechKit(const SpeechKit&) = delete;
  SpeechKit& operator=(const SpeechKit&) = delete;

  // True when a lead-in, a chime or a tail is configured.
  bool on() const { return on_; }

  // The lead-in and the chime in `f`. A chime that cannot be had now (its
  // file changed into one that does not read) is left out with one warning,
  // "[WARN] Chime left out: REASON", said again only when the reason changes.
  std::string Opening(const WavFormat& f);
  // The tail's silence in `f`.
  std::string Tail(const WavFormat& f) const;

 private:
  const Config& cfg_;
  const bool on_;
  ChimeFile chime_;
  std::string lastProblem_;
};

// A request's stream player, started before its speech with the opening
// written to it (OpenPlayer). `error` is empty, or says why it could not
// start or take the opening ("stopped" when a STOP came first, "woken by a
// stop" when one came during the write); `started` tells whether the
// player's process was started at all. `player` is set only without error;
// dropping it releases the player slot and kills the player.
struct OpenedPlayer {
  OpenedPlayer() = default;
  OpenedPlayer(OpenedPlayer&&) = default;
  OpenedPlayer& operator=(OpenedPlayer&&) = default;
  ~OpenedPlayer();

  JobChildren* children = nullptr;
  std::unique_ptr<StreamPlayer> player;
  pid_t pid = -1;
  WavFormat format;
  double seconds = 0;  // the opening's length
  size_t openingBytes = 0;
  // Just before the opening was written: the player cannot have begun to
  // play it earlier (opening_fill.h).
  std::chrono::steady_clock::time_point openedAt;
  bool started = false;
  std::string error;
  std::string errorOutput;  // the player's error output, after an error
  // Keeps `player` fed after the opening (FeedAfterOpening), or none.
  // Stopped before anything else uses the player: by PlayWithKit right
  // before the speech, else when this is dropped.
  std::unique_ptr<SilenceFeeder> feeder;
};

// Starts the stream player in `f` in the player slot under `ticket` and
// writes `kit`'s opening to it; a Stop ends the write at `wakeFd` (-1: none)
// and kills the player. On an error the player has been released (killed)
// and reaped.
OpenedPlayer OpenPlayer(const Config& cfg, JobChildren& children, JobTicket ticket, int wakeFd,
                        SpeechKit& kit, const WavFormat& f);

// OpenPlayer in the format of the voice at `voicePath` (VoiceFormat), for a
// request that has a kit: the opening then plays while the speech is made.
// Nothing (no player, no error) without a kit, or for a voice whose format
// its companion file does not give: the opening then waits for the speech's
// own format.
OpenedPlayer OpenForVoice(const Config& cfg, JobChildren& children, JobTicket ticket, int wakeFd,
                          SpeechKit* kit, const std::string& voicePath);

// Keeps `opened`'s player fed with silence from the end of its opening until
// the speech comes (opening_fill.h), so that an engine slower than the
// opening never runs it dry. Nothing without a player or an opening (a
// player that has played nothing cannot run dry), and nothing when the
// feeder cannot start: that costs only the fill. REQUIRES: the feeder is
// stopped (SilenceFeeder::Stop, or dropped) before anything else writes to
// the player, finishes it or drops it; it holds the player by reference, so
// it may be started before the player moves to its next owner.
std::unique_ptr<SilenceFeeder> FeedAfterOpening(const OpenedPlayer& opened);

// What a way reports when OpenForVoice failed: a playback failure, the
// player counted as started when it was.
Spoken OpeningFailed(const OpenedPlayer& opened);

// Plays the finished WAV file at `path` with the kit: through `opened` (the
// player started earlier with the opening; nothing when there is none),
// else a stream player started now in the file's format with the opening;
// then the file's samples and the tail, and lets the player drain. The
// result and `run` as Speaker::playWAV gives them. A file in another format
// than `opened`'s fails as "wav: the speech is not in the format the voice's
// companion file gives".
Status PlayWithKit(const Config& cfg, JobChildren& children, JobTicket ticket, int wakeFd,
                   SpeechKit& kit, OpenedPlayer* opened, const std::string& path, PlayerRun& run);

}  // namespace vellaro
