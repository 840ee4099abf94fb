// SPDX-License-Identifier: MIT
// The sentence silence the engine appends to every line it speaks, taken
// off again where the line ended at a clause mark rather than a sentence.
//
// piper synthesises each sentence of a line on its own and appends its
// sentence silence (0.2 s of exact zero samples by default) after each,
// the last one of the line too, since a line that ends at a comma is a
// sentence to it. The same text spoken whole has that silence only after
// its sentences: so after a piece cut at a clause mark, the silence is
// dropped before the piece is played, and the pause is the engine's own
// clause pause, as in the whole text. Only the trailing run of exact zeros
// is taken, and never more than the silence's length: audio the engine made
// of the words (a quiet sample, its own pause) stays.
//
// Why the tail, and not an engine run with no silence plus silence put back
// after sentence-ending pieces: a piece may hold several of the engine's
// sentences (the pieces are cut more coarsely than the engine splits, and
// the engine may end a sentence where the splitter does not), and those
// inner silences are only right when the engine makes them itself. The tail
// is the one place where the engine's line end and the text's may differ.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "wav.h"

namespace vellaro {

// The silence piper appends after each sentence when not told otherwise.
inline constexpr double kPiperSentenceSilence = 0.2;

// The whole frames of `seconds` of silence at the format's rate, rounded;
// 0 for a value that is not a positive finite number.
uint64_t SilenceFrames(double seconds, const WavFormat& format);

// How many bytes to take off the end of a piece's sample data before it is
// played: none after a piece that ends a sentence (or the text); after one
// that ends a clause (`endsClause`, see EndsClause in sentences.h), the
// trailing run of zero frames, at most SilenceFrames(silenceSeconds). `tail`
// is the end of the piece's sample data, at least that many frames of it
// when the data has them (a shorter tail bounds what can be taken); bytes
// of a partial frame at its front are passed over. A zero frame has every
// sample at zero: all bytes 0 for signed integer and float samples, 0x80
// for 8-bit ones, which are unsigned.
uint64_t ClauseSilenceBytes(std::string_view tail, const WavFormat& format, bool endsClause,
                            double silenceSeconds);

}  // namespace vellaro
