// SPDX-License-Identifier: MIT
// Cutting a request's text into the pieces that the resident engine
// synthesises one line at a time, so that playback can start after the first
// piece and the engine works on the next one meanwhile.
//
// A piece ends where a listener expects a break: at the end of a sentence,
// and in a long sentence at a clause mark. Never at a bare word: the engine
// speaks each piece as an utterance of its own, with a final fall in pitch
// and a pause after it, which in mid-phrase is heard as a false sentence end.
// A very long sentence with no clause mark stays one piece: a later first
// sound beats a false sentence end.
//
// A sentence ends after a sentence mark (".", "!", "?") that is followed by
// white space or by the end of the text; the full-width marks "。", "！",
// "？" end one whatever follows, since the languages that use them put no
// space between sentences. The aim is to cut only where the engine's own
// phonemiser (espeak-ng) ends a sentence too, so that a piece sounds as the
// same words do in the whole text; where in doubt, no cut: a cut missed
// costs a later first sound, a cut too many is heard. So a lone "." (no
// other mark beside it) ends none when the next word starts with a
// lower-case letter or a digit ("3.30 p.m. on", "Rd. in the U.S. and",
// "e.g. the", "No. 5"), nor after a title or an initial before a name ("Dr.
// Smith", "M. Dupont", "J. R. Smith": the titles are a table per language
// in sentences.cc); opening quotes and brackets before that word are passed
// over. Closing quotes and brackets right after the marks stay with the
// sentence they close (`"Stop." Then` is cut after the quote), and so does
// a closing guillemet set off by a space ("départ ! » Puis"); when a
// lower-case word follows them the sentence goes on (`"Mind the gap!" he
// shouted`). An ellipsis ("…", or three dots or more) is a pause within the
// sentence to the engine, and no place to cut at all.
//
// A sentence longer than kLongPiece characters is cut again after ",", ";"
// or ":" followed by white space (or the full-width "，", "；", "："; not
// right after a ".", which would end the piece on an abbreviation), as late
// as keeps a part within kLongPiece; the first sentence, when longer than
// kFirstPiece characters, is cut at its first such mark, so that the first
// sound comes sooner. Line breaks and the other line separators (U+000A to
// U+000D, U+0085, U+2028, U+2029; CR LF counting as one) become spaces,
// pieces are trimmed of white space and none is empty.
//
// Characters are counted as code points, a byte that is not valid UTF-8
// counting as one; no cut falls inside a UTF-8 sequence and invalid bytes
// pass through unchanged. Joining the pieces gives back every byte of the
// text that is not white space, in order. Time and memory are linear in the
// text. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellaro {

inline constexpr size_t kLongPiece = 200;
inline constexpr size_t kFirstPiece = 60;
// PacePieces: a later piece may hold the first piece's characters and a
// fifth of all the characters before it; parts shorter than kShortestPart
// characters are not cut off.
inline constexpr size_t kGrowthDivisor = 5;
inline constexpr size_t kShortestPart = 20;

// The pieces of `text`, in order; none for a text of white space only.
// `language` is the voice's espeak-ng language ("en-us", "fr-fr", "de"): it
// chooses the table of titles; empty or unknown, all tables hold.
std::vector<std::string> SplitSentences(std::string_view text, std::string_view language = {});

// `pieces` (as SplitSentences made them) cut further at clause marks, so
// that the engine hands over audio in steps that grow with what has been
// played, and the player can start early without running dry. Playback of a
// request starts after its first piece, and from then on the engine makes
// piece k+1 while pieces 1..k play; at a real-time factor r that keeps up
// when piece k+1 lasts at most as long as the first piece plus (1/r - 1)
// times all the audio before it. With characters standing for audio, and
// the bound set for a real-time factor of about 0.83 (a medium voice on a
// Raspberry Pi 4 runs at 0.8), a later piece may hold the first piece's
// characters plus a fifth of all before it. A piece over that is cut at its
// latest clause mark within the bound that leaves parts of kShortestPart
// characters or more, else (a bound too small for any part) at the first
// clause mark that does. A piece with no such mark stays whole: characters
// are a rough stand-in for audio, and when the bound cannot be kept the
// start planner (start_plan.h) waits longer before playback instead. Never
// cut at a bare word.
// Joining the pieces gives back every non-white-space byte, in order.
std::vector<std::string> PacePieces(std::vector<std::string> pieces);

// How much speech a piece holds, in the units the start planner counts
// (start_plan.h): what the engine will make of it, so that the audio of a
// piece not yet made can be foretold from those already made. One unit per
// character, and none for white space, which has no sound of its own; a run
// of marks where a piece may end weighs what the pause the engine makes
// there lasts: kClausePauseWeight after a clause, kSentencePauseWeight after
// a sentence, and a piece that does not end at a clause mark gets
// kSentenceSilenceWeight more for the silence the engine appends to each
// line (a clause piece is played without it).
//
// What the engine spells out weighs what it says, not what is written: a
// number is read as words ("4567" is "four thousand five hundred and
// sixty-seven", a third longer than four digits at kDigitWeight), except a
// run with a leading zero, after a decimal point or of more than nine digits,
// which is read digit by digit at kDigitWeight each ("0800", "3.30"); a word
// of letters with no vowel is spelled letter by letter ("www" is three
// "double-u"s, six times its characters); "." between the parts of an
// address or a decimal is "dot" or "point", "@" is "at", "/" between words
// "slash", a currency sign its name. Initials and abbreviations ("U.S.A",
// "a.m.") weigh as characters. Before these, a web address and an e-mail
// address were foretold at 0.55 of their audio and a phone number at 0.65,
// and the player ran dry on them; now every such piece measured is within
// 20 % of plain speech per unit (sentences_test.cc). The rules read English;
// espeak-ng's numbers in German or French are about as long.
inline constexpr size_t kDigitWeight = 4;
inline constexpr size_t kClausePauseWeight = 3;
inline constexpr size_t kSentencePauseWeight = 4;
// piper's 0.2 s of silence after each line (the daemon passes no
// --sentence_silence).
inline constexpr size_t kSentenceSilenceWeight = 3;
size_t SpokenWeight(std::string_view piece);

// Whether `piece` (as the functions above made it) ends at a clause mark,
// closers after it aside, rather than at a sentence end or the end of the
// text. piper appends its sentence silence to every line it speaks, which
// the same text spoken whole has only after sentences; a daemon that runs it
// with no sentence silence can add its own after the pieces that end
// sentences, and none after those that end clauses.
bool EndsClause(std::string_view piece);

}  // namespace vellaro
