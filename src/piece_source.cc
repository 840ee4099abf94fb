// SPDX-License-Identifier: MIT
#include "piece_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "clause_silence.h"
#include "fileio.h"
#include "text.h"
#include "wav.h"

namespace vellaro {
namespace {

// The bytes of the engine's sentence silence at the end of the data of the
// WAV file open at `fd` (clause_silence.h); 0 when they cannot be read, and
// the piece fails when it is played. piper is run without
// --sentence_silence, so its default is what it appended.
uint64_t clauseSilence(int fd, const WavLayout& layout) {
  const uint64_t frameBytes = layout.format.FrameBytes();
  if (frameBytes == 0) return 0;
  // Bounded for a format of absurd rate or width: a tail cut short only
  // takes less.
  constexpr uint64_t kMostTail = 1 << 20;
  const uint64_t want =
      std::min({layout.dataSize, kMostTail / frameBytes * frameBytes,
                SilenceFrames(kPiperSentenceSilence, layout.format) * frameBytes});
  std::string tail(static_cast<size_t>(want), '\0');
  const ssize_t r = ::pread(fd, tail.data(), tail.size(),
                            static_cast<off_t>(layout.dataOffset + layout.dataSize - want));
  if (r != static_cast<ssize_t>(tail.size())) return 0;
  return ClauseSilenceBytes(tail, layout.format, true, kPiperSentenceSilence);
}

}  // namespace

PieceAudio PieceAudio::Made(std::string path, bool trimmed) {
  PieceAudio a;
  a.path_ = std::move(path);
  const int fd = OpenRead(a.path_, Links::Refuse);
  if (fd < 0) return a;
  const Result<WavLayout> layout = ReadWavLayout(fd);
  if (layout.ok()) {
    const WavLayout& l = layout.value();
    if (trimmed) a.silence_ = clauseSilence(fd, l);
    a.seconds_ = static_cast<double>(l.dataSize - a.silence_) /
                 (static_cast<double>(l.format.sampleRate) * l.format.FrameBytes());
  }
  ::close(fd);
  return a;
}

PieceAudio PieceAudio::Entry(CachedPiece entry) {
  PieceAudio a;
  a.seconds_ = entry.seconds();
  a.entry_.emplace(std::move(entry));
  return a;
}

PieceAudio::PieceAudio(PieceAudio&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), silence_(o.silence_), seconds_(o.seconds_) {
  if (o.entry_) entry_.emplace(std::move(*o.entry_));
  o.entry_.reset();
  o.path_.clear();
  o.fd_ = -1;
}

PieceAudio::~PieceAudio() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<int> PieceAudio::Open() {
  if (entry_) return entry_->fd();
  if (fd_ < 0) fd_ = OpenRead(path_, Links::Refuse);
  if (fd_ < 0) return Error{"open " + path_ + ": " + ErrnoText(errno)};
  return fd_;
}

}  // namespace vellaro
