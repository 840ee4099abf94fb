// SPDX-License-Identifier: MIT
#include "chime.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "fileio.h"

namespace vellaro {
namespace {

// speexdsp's scale runs from 0 to 10; 8 is inaudibly clean and, for a chime
// converted once, cheap.
constexpr int kQuality = 8;

Error chimeError(const std::string& detail) {
  return Error{"chime: " + detail};
}

// Little-endian whatever the host's byte order or alignment: bytes 0x34 0x12 give 0x1234. `bytes`
// is at most 4, and the caller must know that `at + bytes` lies within `s`.
uint32_t le(std::string_view s, size_t at, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i)
    v |= uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return v;
}

// One sample of format `f` at `at`, scaled to -1..1.
float sampleAt(std::string_view data, size_t at, const WavFormat& f) {
  // The bits go through memcpy because reading them through a cast pointer would be undefined. NaN
  // passes through std::clamp unchanged and std::lround has no defined result for it, so it
  // becomes silence here, as do the infinities.
  if (f.formatTag == WavFormat::kFloat) {
    const uint32_t bits = le(data, at, 4);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
  }
  switch (f.bitsPerSample) {
    case 8:
      // 8-bit samples are unsigned around a midpoint of 128: 0 gives -1, 128 gives 0 and 255 gives
      // 127/128.
      return (static_cast<float>(static_cast<unsigned char>(data[at])) - 128.0f) / 128.0f;
    case 16:
      // The cast to int16_t brings the sign back: 0x8000 reads as 32768, becomes -32768 and scales
      // to -1.
      return static_cast<float>(static_cast<int16_t>(le(data, at, 2))) / 32768.0f;
    case 24:
      // The 24 bits moved to the top of an int32 carry their sign.
      return static_cast<float>(static_cast<int32_t>(le(data, at, 3) << 8)) / 2147483648.0f;
    // Whatever width is left is read as four bytes; ConvertWav puts the format through
    // AplayFormatName before any sample gets here.
    default:
      return static_cast<float>(static_cast<int32_t>(le(data, at, 4))) / 2147483648.0f;
  }
}

// Scaling by 32767 keeps +1 inside int16_t, where 32768 would not fit. The price is that a 16-bit
// -32768 comes back as -32767.
int16_t toS16(float v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

// The frames of `data` in format `from` as 16-bit samples with `channels`
// channels: averaged to one, copied from one, or both through one.
std::vector<int16_t> remix(std::string_view data, const WavFormat& from, uint16_t channels) {
  const size_t bytes = from.bitsPerSample / 8;
  // The division drops a partial frame at the end, so sampleAt is not asked for bytes past the
  // data.
  const size_t frames = data.size() / from.FrameBytes();
  std::vector<int16_t> out;
  out.reserve(frames * channels);
  std::vector<float> frame(from.channels);
  for (size_t i = 0; i < frames; ++i) {
    const size_t base = i * from.FrameBytes();
    for (size_t c = 0; c < from.channels; ++c) frame[c] = sampleAt(data, base + c * bytes, from);
    // With equal channel counts each channel stays in its place and nothing is mixed.
    if (from.channels == channels) {
      for (const float v : frame) out.push_back(toS16(v));
      continue;
    }
    // Dividing by the source's channel count keeps the mean within -1..1, so loud channels cannot
    // clip. Stereo 0.5 and -0.25 give 0.125, which is stored as 4096 in each target channel.
    float sum = 0;
    for (const float v : frame) sum += v;
    const int16_t mono = toS16(sum / static_cast<float>(from.channels));
    out.insert(out.end(), channels, mono);
  }
  return out;
}

struct ResamplerDeleter {
  // unique_ptr calls this for a non-null state only, so a failed init does not reach the destroy
  // call.
  void operator()(SpeexResamplerState* st) const { speex_resampler_destroy(st); }
};

// `in` (interleaved, `channels` channels) from `fromRate` to `toRate`: as
// many frames as the length at the new rate, rounded up, with none of the
// resampler's delay in front and all of its tail flushed.
Result<std::vector<int16_t>> resample(const std::vector<int16_t>& in, uint16_t channels,
                                      uint32_t fromRate, uint32_t toRate) {
  int err = 0;
  std::unique_ptr<SpeexResamplerState, ResamplerDeleter> st(
      speex_resampler_init(channels, fromRate, toRate, kQuality, &err));
  if (!st || err != RESAMPLER_ERR_SUCCESS) {
    return chimeError(std::string("resampler: ") + speex_resampler_strerror(err));
  }
  // Has to come before the first process call, since it sets where the output begins.
  speex_resampler_skip_zeros(st.get());
  const uint64_t inFrames = in.size() / channels;
  // Computed in 64 bits: 30 seconds at 384000 Hz times a rate of 384000 is far beyond 32. Three
  // frames from 44100 to 22050 Hz give 110249 / 44100, so 2.
  const uint64_t want = (inFrames * toRate + fromRate - 1) / fromRate;
  // The input with enough silence after it to push its last frames through.
  std::vector<int16_t> padded(in);
  padded.resize(padded.size() +
                static_cast<size_t>(speex_resampler_get_input_latency(st.get())) * channels);
  // The spare 64 frames let the loop run a little past `want`; the final resize cuts them off.
  std::vector<int16_t> out((want + 64) * channels);
  spx_uint32_t inDone = 0;
  spx_uint32_t outDone = 0;
  const spx_uint32_t inTotal = static_cast<spx_uint32_t>(padded.size() / channels);
  const spx_uint32_t outTotal = static_cast<spx_uint32_t>(out.size() / channels);
  // Each call gets the input and room that are left and writes back what it consumed and produced,
  // so a call that handles part of the data is carried on by the next.
  while (inDone < inTotal && outDone < outTotal) {
    spx_uint32_t inLen = inTotal - inDone;
    spx_uint32_t outLen = outTotal - outDone;
    err = speex_resampler_process_interleaved_int(st.get(), padded.data() + inDone * channels,
                                                  &inLen, out.data() + outDone * channels, &outLen);
    if (err != RESAMPLER_ERR_SUCCESS) {
      return chimeError(std::string("resampler: ") + speex_resampler_strerror(err));
    }
    // A call that neither consumed nor produced anything would repeat forever.
    if (inLen == 0 && outLen == 0) break;
    inDone += inLen;
    outDone += outLen;
  }
  out.resize(static_cast<size_t>(std::min<uint64_t>(want, outDone)) * channels);
  return out;
}

// ConvertWav writes two-byte samples, hence the one accepted format. The lower bound on channels
// also matters to resample, which divides by the count.
Status checkTarget(const WavFormat& t) {
  if (t.formatTag != WavFormat::kPcm || t.bitsPerSample != 16) {
    return chimeError("the voice's format is not 16-bit PCM");
  }
  if (t.channels < 1 || t.channels > kMaxChimeChannels || t.sampleRate < 1000 ||
      t.sampleRate > 384000) {
    return chimeError("the voice's format is out of bounds: " + std::to_string(t.channels) +
                      " channels at " + std::to_string(t.sampleRate) + " Hz");
  }
  return Status::Ok();
}

}  // namespace

Result<Pcm> ConvertWav(std::string_view wav, const WavFormat& target) {
  if (Status s = checkTarget(target); !s.ok()) return Error{s.text()};
  if (wav.size() > kMaxChimeBytes) return chimeError("file larger than 16 MiB");
  Result<WavLayout> layout = ParseWav(wav, wav.size());
  if (!layout.ok()) return Error{layout.text()};
  const WavFormat& from = layout.value().format;
  // The name itself is not used, just whether there is one: a format without a name is refused
  // before its samples are read.
  if (Result<std::string> name = AplayFormatName(from); !name.ok()) return Error{name.text()};
  if (from.channels > kMaxChimeChannels) {
    return chimeError(std::to_string(from.channels) + " channels, more than " +
                      std::to_string(kMaxChimeChannels));
  }
  if (from.sampleRate < 1000 || from.sampleRate > 384000) {
    return chimeError("sample rate " + std::to_string(from.sampleRate) +
                      " Hz outside 1000 to 384000");
  }
  const uint64_t frames = layout.value().dataSize / from.FrameBytes();
  // Counted in source frames, before remix allocates anything. At 22050 Hz, 661500 frames pass and
  // 661501 do not.
  if (frames > kMaxChimeSeconds * from.sampleRate) {
    return chimeError("longer than " + std::to_string(kMaxChimeSeconds) + " seconds");
  }
  const std::string_view data = wav.substr(layout.value().dataOffset, layout.value().dataSize);
  std::vector<int16_t> samples = remix(data, from, target.channels);
  // At equal rates the resampler is left out, so the samples stay as remix made them.
  if (from.sampleRate != target.sampleRate) {
    Result<std::vector<int16_t>> r =
        resample(samples, target.channels, from.sampleRate, target.sampleRate);
    if (!r.ok()) return Error{r.text()};
    samples = std::move(r.value());
  }
  Pcm pcm{target, std::string(samples.size() * 2, '\0')};
  for (size_t i = 0; i < samples.size(); ++i) {
    // Written low byte first on any host: -2 is 0xFFFE and goes out as 0xFE, 0xFF.
    const auto u = static_cast<uint16_t>(samples[i]);
    pcm.samples[2 * i] = static_cast<char>(u & 0xFF);
    pcm.samples[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return pcm;
}

Result<Pcm> LoadChime(const std::string& path, const WavFormat& target) {
  std::string content;
  std::string failure;
  // One byte beyond the limit is asked for, so that a larger file shows as too long in ConvertWav
  // instead of passing as one cut to size.
  const int err = ReadFile(path, content, kMaxChimeBytes + 1, &failure);
  if (err != 0) return Error{failure};
  return ConvertWav(content, target);
}

Status CheckChime(const std::string& path) {
  WavFormat common;
  common.formatTag = WavFormat::kPcm;
  common.channels = 1;
  common.sampleRate = 22050;
  common.bitsPerSample = 16;
  Result<Pcm> pcm = LoadChime(path, common);
  if (!pcm.ok()) return Error{pcm.text()};
  return Status::Ok();
}

std::string Silence(const WavFormat& f, int64_t ms) {
  if (ms <= 0) return {};
  // Multiplied before dividing, so the fraction is lost once: 15 ms at 22050 Hz is 330750 / 1000,
  // so 330 frames.
  const uint64_t frames = uint64_t{f.sampleRate} * static_cast<uint64_t>(ms) / 1000;
  const bool unsigned8 = f.formatTag == WavFormat::kPcm && f.bitsPerSample == 8;
  return std::string(static_cast<size_t>(frames * f.FrameBytes()), unsigned8 ? '\x80' : '\0');
}

Opening SpeechOpening(const WavFormat& f, int64_t leadInMs, ChimeFile* chime) {
  Opening o{Silence(f, leadInMs), {}};
  if (chime == nullptr || !chime->on()) return o;
  Result<const Pcm*> pcm = chime->For(f);
  if (pcm.ok()) {
    // The samples are copied at once, as the pointer leads into the ChimeFile and a later call to
    // For may replace them.
    o.pcm += pcm.value()->samples;
  } else {
    o.problem = pcm.text();
  }
  return o;
}

ChimeFile::ChimeFile(std::string path) : path_(std::move(path)) {}

Result<const Pcm*> ChimeFile::For(const WavFormat& target) {
  // Taken before the read: a change during the read shows at the next call.
  const FileIdentity now = IdentityOf(path_);
  // One result is held at a time, so another target replaces it even when the file is unchanged.
  // Both keys are stored before loading, which is what makes a failure stick too.
  if (!(seen_ && *seen_ == now && target_ == target)) {
    seen_ = now;
    target_ = target;
    Result<Pcm> pcm = LoadChime(path_, target);
    if (pcm.ok()) {
      pcm_ = std::move(pcm.value());
      error_.clear();
    } else {
      // Without the reset, the samples of the earlier file or format would be returned for the new
      // keys.
      pcm_.reset();
      error_ = pcm.text();
    }
  }
  // Points into this object, and stays good until a later call reloads.
  if (pcm_) return &*pcm_;
  return Error{error_};
}

}  // namespace vellaro
