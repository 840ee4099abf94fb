// SPDX-License-Identifier: MIT
#include "sentences.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <span>

#include "text.h"

namespace vellaro {
namespace {

// Words that stand for a title when written with a full stop before a name:
// "Dr. Smith" is one sentence, not two. A table per language, chosen by the
// voice's language; a text of unknown language is read with all of them,
// since a cut missed costs only a later first sound while a cut between a
// title and its name is heard. Each entry is matched as a whole word, ASCII
// letters without regard to case, so that announcements written in capitals
// ("DR. SMITH") read the same. An entry that is also a common last word of a
// sentence in its language joins that language's sentences: keep to titles.
// clang-format off
constexpr std::string_view kEnglishTitles[] = {
    "Mr", "Mrs", "Ms", "Mx", "Dr", "Prof", "St", "Mt", "Jr", "Sr",
    "Rev", "Fr", "Capt", "Lt", "Col", "Sgt", "Messrs",
};
constexpr std::string_view kFrenchTitles[] = {
    "M", "MM", "Mme", "Mmes", "Mlle", "Mlles", "Dr", "Pr", "Mgr", "St", "Ste",
};
constexpr std::string_view kGermanTitles[] = {
    "Hr", "Hrn", "Fr", "Dr", "Prof", "Dipl", "Ing", "St",
};
// clang-format on
struct TitleTable {
  std::string_view language;  // as espeak-ng names it, before any "-"
  std::span<const std::string_view> titles;
};
constexpr TitleTable kTitleTables[] = {
    {"en", kEnglishTitles},
    {"fr", kFrenchTitles},
    {"de", kGermanTitles},
};

bool isWideStop(char32_t c) {
  return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}
bool isStop(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == U'\u2026' || isWideStop(c);
}
bool isWideClause(char32_t c) {
  return c == U'\uFF0C' || c == U'\uFF1B' || c == U'\uFF1A';
}
bool isClause(char32_t c) {
  return c == ',' || c == ';' || c == ':' || isWideClause(c);
}

// DecodeRune, with ASCII (most of any text the splitter sees) decoded here.
Rune decode(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return Rune{c, 1, true};
  return DecodeRune(s, pos);
}

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
bool isLetter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Letters and digits: what a word is made of.
bool isWordChar(char32_t c) {
  if (c < 0x80) return isLetter(c) || (c >= '0' && c <= '9');
  if (isLetter(c)) return true;
  const utf8proc_category_t cat = category(c);
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// Closing quotes and brackets, which belong to the sentence they close.
bool isCloser(char32_t c) {
  if (c < 0x80) return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}';
  const utf8proc_category_t cat = category(c);
  return cat == UTF8PROC_CATEGORY_PE || cat == UTF8PROC_CATEGORY_PF;
}
// Opening quotes and brackets, which belong to the word they open.
bool isOpener(char32_t c) {
  if (c < 0x80) return c == '"' || c == '\'' || c == '(' || c == '[' || c == '{';
  const utf8proc_category_t cat = category(c);
  return cat == UTF8PROC_CATEGORY_PS || cat == UTF8PROC_CATEGORY_PI;
}

bool isLineSeparator(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isSpace(const Rune& r) {
  return r.valid && IsWhiteSpace(r.cp);
}

char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The language part of a voice's language ("en" of "en-us", "fr" of
// "fr-fr+m3"), lower case.
std::string_view languageOf(std::string_view voice) {
  return voice.substr(0, voice.find_first_of("-_+"));
}

bool sameLanguage(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool isTitle(std::string_view word, std::string_view language) {
  const auto ofLanguage = [&](const TitleTable& t) { return sameLanguage(t.language, language); };
  const bool known = std::any_of(std::begin(kTitleTables), std::end(kTitleTables), ofLanguage);
  return std::any_of(std::begin(kTitleTables), std::end(kTitleTables), [&](const TitleTable& t) {
    return (!known || ofLanguage(t)) &&
           std::any_of(t.titles.begin(), t.titles.end(),
                       [&](std::string_view title) { return sameLanguage(title, word); });
  });
}

// A single capital letter, as an initial before a name is ("J. R. Smith").
bool isInitial(std::string_view word) {
  if (word.empty()) return false;
  const Rune r = decode(word, 0);
  return r.valid && r.len == word.size() && category(r.cp) == UTF8PROC_CATEGORY_LU;
}

// A run of marks and closers that starts at a mark (the caller has checked
// that `pos` holds one).
struct MarkRun {
  size_t end = 0;         // the byte after the run
  size_t chars = 0;       // characters in the run
  bool cut = false;       // followed by white space or the end, or holds a wide mark
  bool wide = false;      // holds a wide mark
  bool oneDot = false;    // its only mark is one "."
  bool closed = false;    // holds a closing quote or bracket
  bool ellipsis = false;  // its marks are "…" or three dots or more
};

MarkRun markRun(std::string_view s, size_t pos, bool (*mark)(char32_t), bool (*wide)(char32_t)) {
  MarkRun run{pos};
  size_t marks = 0, dots = 0;
  bool others = false;
  while (run.end < s.size()) {
    const Rune r = decode(s, run.end);
    if (!r.valid) break;
    const bool isMark = mark(r.cp);
    if (!isMark && !(run.end > pos && isCloser(r.cp))) break;
    marks += isMark ? 1 : 0;
    dots += r.cp == '.' ? 1 : 0;
    others = others || (isMark && r.cp != '.' && r.cp != U'\u2026');
    run.closed = run.closed || !isMark;
    run.wide = run.wide || wide(r.cp);
    run.end += r.len;
    ++run.chars;
  }
  run.oneDot = marks == 1 && s[pos] == '.';
  run.ellipsis = !others && (dots >= 3 || marks > dots);
  run.cut = run.end == s.size() || run.wide || isSpace(decode(s, run.end));
  return run;
}

// The first character of the next word after `after`, past white space and
// opening quotes and brackets; not valid at the end of the text.
Rune nextWordStart(std::string_view s, size_t after) {
  size_t at = after;
  Rune r;
  while (at < s.size()) {
    r = decode(s, at);
    if (!r.valid || !(IsWhiteSpace(r.cp) || isOpener(r.cp))) return r;
    at += r.len;
  }
  return Rune{};
}

// Whether a "." followed by white space at `after` ends a sentence, given
// the word right before it. Not when the next word starts with a
// lower-case letter or a digit ("p.m. on", "U.S. and", "No. 5"), nor when a
// title or an initial comes before a name ("Dr. Smith", "J. R. Smith").
// A word right after a "." is the end of an abbreviation ("p.m."), never a
// title, though it may be an initial ("J.R.").
bool dotEndsSentence(std::string_view s, size_t after, std::string_view word, bool afterDot,
                     std::string_view language) {
  const Rune r = nextWordStart(s, after);
  if (!r.valid) return true;
  const utf8proc_category_t cat = category(r.cp);
  if (cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_ND) return false;
  return !(isLetter(r.cp) && ((!afterDot && isTitle(word, language)) || isInitial(word)));
}

// A closing guillemet set off by a space, as French writes it ("départ !
// » a crié"), closes the sentence before it: the byte after the spaces and
// closers that follow `at`, or `at` when no guillemet comes.
size_t spacedCloserEnd(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && isSpace(decode(s, end))) end += decode(s, end).len;
  const Rune r = end < s.size() ? decode(s, end) : Rune{};
  if (end == at || !r.valid || (r.cp != U'\u00bb' && r.cp != U'\u203a')) return at;
  for (Rune c; end < s.size() && (c = decode(s, end)).valid && isCloser(c.cp);) end += c.len;
  return end;
}

size_t countChars(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size(); at += decode(s, at).len) ++n;
  return n;
}

// `s` with line separators turned into spaces, trimmed.
std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    const Rune r = decode(s, at);
    if (r.valid && isLineSeparator(r.cp)) {
      out.push_back(' ');
      if (r.cp == '\r' && at + 1 < s.size() && s[at + 1] == '\n') ++at;
    } else {
      out.append(s.substr(at, r.len));
    }
    at += r.len;
  }
  return std::string(TrimSpace(out));
}

// A place where a trimmed text may be cut after a clause mark: the part
// before ends at `byte` (`chars` characters from the text's start), the part
// after starts at `nextByte` (`nextChars`), past the white space between.
struct Place {
  size_t byte;
  size_t chars;
  size_t nextByte;
  size_t nextChars;
};
struct Clauses {
  std::vector<Place> places;  // in order; only places with text after them
  size_t chars = 0;           // of the whole text
};

// One pass over `s`, which is trimmed: every later step walks these places
// forward only, which keeps the cutting linear in the text.
Clauses clauses(std::string_view s) {
  Clauses c;
  for (size_t at = 0; at < s.size();) {
    const Rune r = decode(s, at);
    if (!r.valid || !isClause(r.cp)) {
      at += r.len;
      ++c.chars;
      continue;
    }
    // A clause mark right after an abbreviation's "." ("p.m., which") is
    // no place: cut there, it is heard as a sentence end.
    const bool afterDot = at > 0 && s[at - 1] == '.';
    const MarkRun run = markRun(s, at, isClause, isWideClause);
    at = run.end;
    c.chars += run.chars;
    if (!run.cut || afterDot || at == s.size()) continue;
    Place p{at, c.chars, at, c.chars};
    for (Rune w; p.nextByte < s.size() && isSpace(w = decode(s, p.nextByte));) {
      p.nextByte += w.len;
      ++p.nextChars;
    }
    c.places.push_back(p);
  }
  return c;
}

// Cuts a trimmed text at chosen places of its Clauses, front to back.
class Cutter {
 public:
  Cutter(std::vector<std::string>& out, std::string_view s) : out_(out), s_(s), c_(clauses(s)) {}

  const std::vector<Place>& places() const { return c_.places; }
  // Characters from the uncut part's start to the end, and to place `k`.
  size_t rest() const { return c_.chars - startChars_; }
  size_t partTo(size_t k) const { return c_.places[k].chars - startChars_; }
  size_t after(size_t k) const { return c_.chars - c_.places[k].nextChars; }
  // The first place within the uncut part.
  size_t from() const { return from_; }

  // Ends a piece at place `k` (not before from()); returns its characters.
  size_t cut(size_t k) {
    const Place& p = c_.places[k];
    const size_t chars = partTo(k);
    out_.emplace_back(s_.substr(startByte_, p.byte - startByte_));
    startByte_ = p.nextByte;
    startChars_ = p.nextChars;
    from_ = k + 1;
    return chars;
  }
  // Ends the last piece; returns its characters.
  size_t finish() {
    out_.emplace_back(s_.substr(startByte_));
    return rest();
  }

 private:
  std::vector<std::string>& out_;
  std::string_view s_;
  Clauses c_;
  size_t startByte_ = 0;
  size_t startChars_ = 0;
  size_t from_ = 0;
};

// Appends the sentence `s` (cleaned, not empty) to `out`, cut at clause
// marks while longer than the limit.
void appendSentence(std::vector<std::string>& out, std::string_view s) {
  const bool first = out.empty();
  Cutter cutter(out, s);
  const std::vector<Place>& places = cutter.places();
  if (first && cutter.rest() > kFirstPiece && !places.empty()) cutter.cut(0);
  while (cutter.rest() > kLongPiece && cutter.from() < places.size()) {
    // The latest place that keeps the part within the limit, else the first.
    size_t k = cutter.from();
    while (k + 1 < places.size() && cutter.partTo(k + 1) <= kLongPiece) ++k;
    cutter.cut(k);
  }
  cutter.finish();
}

}  // namespace

std::vector<std::string> PacePieces(std::vector<std::string> pieces) {
  if (pieces.size() < 2) return pieces;
  std::vector<std::string> out;
  out.reserve(pieces.size());
  const size_t first = countChars(pieces.front());
  size_t before = first;
  out.push_back(std::move(pieces.front()));
  for (size_t i = 1; i < pieces.size(); ++i) {
    Cutter cutter(out, pieces[i]);
    const size_t n = cutter.places().size();
    const auto fits = [&](size_t k) {
      return cutter.partTo(k) >= kShortestPart && cutter.after(k) >= kShortestPart;
    };
    for (;;) {
      const size_t limit = first + before / kGrowthDivisor;
      if (cutter.rest() <= limit) break;
      size_t cut = n;
      size_t k = cutter.from();
      for (; k < n && cutter.partTo(k) <= limit; ++k) {
        if (fits(k)) cut = k;
      }
      // No place within the bound: the shortest part that may be cut off
      // overruns it the least.
      while (cut == n && k < n) {
        if (fits(k)) cut = k;
        ++k;
      }
      if (cut == n) break;
      before += cutter.cut(cut);
    }
    before += cutter.finish();
  }
  return out;
}

namespace {

// What the engine says for a number and for what it spells out, in
// SpokenWeight's units (about 62 ms of espeak-ng's plain English at its own
// speed). Measured on espeak-ng 1.51 (en-us, 175 words a minute), each text
// spoken in a carrier sentence and the carrier's audio taken off; rounded
// up, since a piece foretold short is the one that runs the player dry.
constexpr size_t kOnesWeight = 5;      // "one" .. "nine"
constexpr size_t kTeensWeight = 7;     // "ten" .. "nineteen"
constexpr size_t kTensWeight = 6;      // "twenty" .. "ninety"
constexpr size_t kHundredWeight = 6;   // "hundred"
constexpr size_t kAndWeight = 2;       // "and", after "hundred" or "thousand"
constexpr size_t kThousandWeight = 7;  // "thousand", "million"
// A digit run longer than this is read digit by digit.
constexpr size_t kLongestNumber = 9;
// "dot" between the parts of an address, "point" in a decimal.
constexpr size_t kDotWeight = 5;
constexpr size_t kAtWeight = 5;     // "at", for "@"
constexpr size_t kSlashWeight = 6;  // "slash"
constexpr size_t kCurrencyWeight = 5;
// A run of letters with no vowel ("www", "nth", "BBC") is spelled out: a
// letter is a syllable, and "w" three ("double-u").
constexpr size_t kSpelledLetterWeight = 3;
constexpr size_t kSpelledWWeight = 5;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAsciiLetter(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool isWordByte(char c) {
  return isDigit(c) || isAsciiLetter(c);
}

int digitsValue(std::string_view digits) {
  return std::accumulate(digits.begin(), digits.end(), 0,
                         [](int n, char c) { return n * 10 + (c - '0'); });
}

// One group of up to three digits read as a number: "four hundred and
// fifty-six". `more`: a larger group came before, so a group under a
// hundred gets its "and" ("two thousand and twenty-six").
size_t groupWeight(std::string_view g, bool more) {
  const int n = digitsValue(g);
  const int h = n / 100, t = n / 10 % 10, o = n % 10;
  size_t w = 0;
  if (h > 0) w += kOnesWeight + kHundredWeight;
  if ((h > 0 || more) && n % 100 != 0) w += kAndWeight;
  if (t == 1) {
    w += kTeensWeight;
  } else {
    if (t > 1) w += kTensWeight;
    if (o > 0) w += kOnesWeight;
  }
  return w;
}

// A run of ASCII digits. `fraction`: it follows a decimal point.
size_t numberWeight(std::string_view digits, bool fraction) {
  if (fraction || digits.size() > kLongestNumber || (digits.size() > 1 && digits[0] == '0'))
    return kDigitWeight * digits.size();
  if (digits == "0") return kOnesWeight;
  size_t w = 0;
  size_t at = 0;
  for (size_t group = (digits.size() + 2) / 3; group > 0; --group) {
    const size_t len = digits.size() - at - 3 * (group - 1);
    const std::string_view g = digits.substr(at, len);
    at += len;
    if (digitsValue(g) == 0) continue;
    w += groupWeight(g, at > len);
    if (group > 1) w += kThousandWeight;
  }
  return w;
}

// A run of ASCII letters: spelled out when it has no vowel to say. `word`:
// the run is a whole word, not part of one with other letters ("Gr" of
// "Grüße" has its vowel beside it).
size_t lettersWeight(std::string_view letters, bool word) {
  if (!word || letters.size() < 2 ||
      letters.find_first_of("aeiouyAEIOUY") != std::string_view::npos)
    return letters.size();
  return std::accumulate(letters.begin(), letters.end(), size_t{0}, [](size_t w, char c) {
    return w + ((c | 0x20) == 'w' ? kSpelledWWeight : kSpelledLetterWeight);
  });
}

// A mark inside a word, that the engine reads as a word of its own: "dot"
// between the parts of an address ("example.co.uk", not the initials of
// "U.S.A" or "e.g."), "point" in a decimal, "at", "slash", a currency. 0
// for any other character.
size_t spokenMarkWeight(std::string_view s, size_t at) {
  const char c = s[at];
  const auto before = [&](auto is) { return at > 0 && is(s[at - 1]); };
  const auto after = [&](auto is) { return at + 1 < s.size() && is(s[at + 1]); };
  if (c == '@') return kAtWeight;
  if (c == '/' && before(isWordByte) && after(isWordByte)) return kSlashWeight;
  if (c == '.' && before(isDigit) && after(isDigit)) return kDotWeight;
  if (c == '.' && at > 1 && before(isAsciiLetter) && isAsciiLetter(s[at - 2]) &&
      at + 2 < s.size() && after(isAsciiLetter) && isAsciiLetter(s[at + 2]))
    return kDotWeight;
  if (s.substr(at).starts_with("\u00a3") || s.substr(at).starts_with("\u20ac") || c == '$')
    return kCurrencyWeight;
  return 0;
}

}  // namespace

size_t SpokenWeight(std::string_view piece) {
  size_t weight = 0;
  for (size_t at = 0; at < piece.size();) {
    if (const size_t w = spokenMarkWeight(piece, at)) {
      weight += w;
      at += decode(piece, at).len;
      continue;
    }
    if (isDigit(piece[at]) || isAsciiLetter(piece[at])) {
      const auto same = isDigit(piece[at]) ? isDigit : isAsciiLetter;
      size_t end = at;
      while (end < piece.size() && same(piece[end])) ++end;
      const std::string_view run = piece.substr(at, end - at);
      const bool fraction = at > 1 && piece[at - 1] == '.' && isDigit(piece[at - 2]);
      // A byte outside ASCII beside the run may be a letter of the same word.
      const bool word = (at == 0 || static_cast<unsigned char>(piece[at - 1]) < 0x80) &&
                        (end == piece.size() || static_cast<unsigned char>(piece[end]) < 0x80);
      weight += isDigit(piece[at]) ? numberWeight(run, fraction) : lettersWeight(run, word);
      at = end;
      continue;
    }
    const Rune r = decode(piece, at);
    const bool stop = r.valid && isStop(r.cp);
    if (stop || (r.valid && isClause(r.cp))) {
      const MarkRun run = stop ? markRun(piece, at, isStop, isWideStop)
                               : markRun(piece, at, isClause, isWideClause);
      weight += !run.cut ? run.chars : stop ? kSentencePauseWeight : kClausePauseWeight;
      at = run.end;
      continue;
    }
    at += r.len;
    if (isSpace(r)) continue;
    weight += 1;
  }
  // The engine's silence after the line, which a piece that ends a clause
  // is played without.
  if (weight > 0 && !EndsClause(piece)) weight += kSentenceSilenceWeight;
  return weight;
}

bool EndsClause(std::string_view piece) {
  bool clause = false;
  for (size_t at = 0; at < piece.size();) {
    const Rune r = decode(piece, at);
    at += r.len;
    if (!r.valid || !isCloser(r.cp)) clause = r.valid && isClause(r.cp);
  }
  return clause;
}

std::vector<std::string> SplitSentences(std::string_view text, std::string_view language) {
  language = languageOf(language);
  std::vector<std::string> out;
  const auto append = [&out](std::string_view sentence) {
    const std::string s = clean(sentence);
    if (!s.empty()) appendSentence(out, s);
  };
  size_t start = 0;
  size_t at = 0;
  size_t word = std::string_view::npos;  // where the word right before `at` starts
  while (at < text.size()) {
    const Rune r = decode(text, at);
    if (!r.valid || !isStop(r.cp)) {
      if (!r.valid || !isWordChar(r.cp)) {
        word = std::string_view::npos;
      } else if (word == std::string_view::npos) {
        word = at;
      }
      at += r.len;
      continue;
    }
    // A later start inside the run gives the same end and no other verdict,
    // so the run is passed in one step (and text of dots stays linear).
    MarkRun run = markRun(text, at, isStop, isWideStop);
    const std::string_view before =
        word == std::string_view::npos ? std::string_view() : text.substr(word, at - word);
    const bool afterDot = word != std::string_view::npos && word > 0 && text[word - 1] == '.';
    word = std::string_view::npos;
    if (run.cut && !run.wide) {
      const size_t closed = spacedCloserEnd(text, run.end);
      run.closed = run.closed || closed != run.end;
      run.end = closed;
    }
    at = run.end;
    // The engine's phonemiser reads an ellipsis as a pause within the
    // sentence; cut there, the piece would end in a sentence's fall.
    if (!run.cut || run.ellipsis) continue;
    if (run.oneDot && at < text.size() && !dotEndsSentence(text, at, before, afterDot, language))
      continue;
    // A closing quote or bracket before a lower-case word: the sentence
    // goes on ("\"Mind the gap!\" he shouted").
    if (run.closed && !run.wide) {
      const Rune next = nextWordStart(text, at);
      if (next.valid && category(next.cp) == UTF8PROC_CATEGORY_LL) continue;
    }
    append(text.substr(start, at - start));
    start = at;
  }
  append(text.substr(start));
  return out;
}

}  // namespace vellaro
