// Cutting a request's text into the pieces that the resident engine
// synthesises one line at a time, so that playback can start after the first
// piece and the engine works on the next one meanwhile.
//
// A piece ends after a sentence mark (".", "!", "?", "…") that is followed by
// white space or by the end of the text; the full-width marks "。", "！", "？"
// end a piece whatever follows, since the languages that use them put no
// space between sentences. Closing quotes and brackets right after the marks
// stay with the piece they close (`"Stop." Then` is cut after the quote).
// A piece longer than kLongPiece characters is cut again after ",", ";" or
// ":" followed by white space (or the full-width "，", "；", "："), as late as
// keeps a part within kLongPiece; the first piece, when longer than
// kFirstPiece characters, is cut at its first such mark, so that the first
// sound comes sooner. Line breaks and the other line separators (U+000A to
// U+000D, U+0085, U+2028, U+2029; CR LF counting as one) become spaces,
// pieces are trimmed of white space and none is empty.
//
// Characters are counted as code points, a byte that is not valid UTF-8
// counting as one; no cut falls inside a UTF-8 sequence and invalid bytes
// pass through unchanged. Joining the pieces gives back every byte of the
// text that is not white space, in order. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellaro {

inline constexpr size_t kLongPiece = 200;
inline constexpr size_t kFirstPiece = 60;

// The pieces of `text`, in order; none for a text of white space only.
std::vector<std::string> SplitSentences(std::string_view text);

}  // namespace vellaro
