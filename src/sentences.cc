#include "sentences.h"

#include <utf8proc.h>

#include "text.h"

namespace vellaro {
namespace {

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

// Closing quotes and brackets, which belong to the sentence they close.
bool isCloser(char32_t c) {
  if (c == '"' || c == '\'' || c == ')' || c == ']' || c == '}') return true;
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_PE || cat == UTF8PROC_CATEGORY_PF;
}

bool isLineSeparator(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A run of marks and closers that starts at a mark.
struct MarkRun {
  size_t end = 0;    // the byte after the run
  bool cut = false;  // whether a piece ends there
};

MarkRun markRun(std::string_view s, size_t pos, bool (*mark)(char32_t), bool (*wide)(char32_t)) {
  MarkRun run{pos, false};
  bool sawWide = false;
  while (run.end < s.size()) {
    const Rune r = DecodeRune(s, run.end);
    if (!r.valid || !(mark(r.cp) || (run.end > pos && isCloser(r.cp)))) break;
    sawWide = sawWide || wide(r.cp);
    run.end += r.len;
  }
  if (run.end == pos) return run;
  if (run.end == s.size() || sawWide) {
    run.cut = true;
  } else {
    const Rune next = DecodeRune(s, run.end);
    run.cut = next.valid && IsWhiteSpace(next.cp);
  }
  return run;
}

size_t countChars(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size(); at += DecodeRune(s, at).len) ++n;
  return n;
}

// `s` with line separators turned into spaces, trimmed.
std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    const Rune r = DecodeRune(s, at);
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

// Where `s` may be cut after a clause mark, with the characters before each
// place; only places with text after them.
struct Place {
  size_t byte;
  size_t chars;
};
std::vector<Place> clausePlaces(std::string_view s) {
  std::vector<Place> places;
  size_t chars = 0;
  for (size_t at = 0; at < s.size();) {
    const MarkRun run = markRun(s, at, isClause, isWideClause);
    if (run.end == at) {
      at += DecodeRune(s, at).len;
      ++chars;
      continue;
    }
    chars += countChars(s.substr(at, run.end - at));
    at = run.end;
    if (run.cut && !TrimSpace(s.substr(at)).empty()) places.push_back({at, chars});
  }
  return places;
}

void pushTrimmed(std::vector<std::string>& out, std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty()) out.emplace_back(s);
}

// Appends `piece` to `out`, cut at clause marks while longer than the limit.
void appendPiece(std::vector<std::string>& out, std::string_view piece) {
  if (out.empty() && countChars(piece) > kFirstPiece) {
    const std::vector<Place> places = clausePlaces(piece);
    if (!places.empty()) {
      pushTrimmed(out, piece.substr(0, places.front().byte));
      piece = TrimSpace(piece.substr(places.front().byte));
    }
  }
  while (countChars(piece) > kLongPiece) {
    const std::vector<Place> places = clausePlaces(piece);
    if (places.empty()) break;
    // The latest place that keeps the part within the limit, else the first.
    Place cut = places.front();
    for (const Place& p : places) {
      if (p.chars <= kLongPiece) cut = p;
    }
    pushTrimmed(out, piece.substr(0, cut.byte));
    piece = TrimSpace(piece.substr(cut.byte));
  }
  pushTrimmed(out, piece);
}

// Where `s` may be cut at white space that follows a word, with the
// characters before each place; only places with text after them.
std::vector<Place> wordPlaces(std::string_view s) {
  std::vector<Place> places;
  size_t chars = 0;
  bool afterWord = false;
  for (size_t at = 0; at < s.size();) {
    const Rune r = DecodeRune(s, at);
    const bool space = r.valid && IsWhiteSpace(r.cp);
    if (space && afterWord && !TrimSpace(s.substr(at)).empty()) places.push_back({at, chars});
    afterWord = !space;
    at += r.len;
    ++chars;
  }
  return places;
}

// The latest place of `places` with at least kShortestPart characters on
// either side and at most `limit` before it; with `limit` npos, the earliest
// such place. npos when there is none.
size_t placeWithin(const std::vector<Place>& places, size_t total, size_t limit) {
  size_t cut = std::string_view::npos;
  for (const Place& p : places) {
    if (p.chars < kShortestPart || total - p.chars < kShortestPart) continue;
    if (limit == std::string_view::npos) return p.byte;
    if (p.chars <= limit) cut = p.byte;
  }
  return cut;
}

}  // namespace

std::vector<std::string> PacePieces(std::vector<std::string> pieces) {
  if (pieces.size() < 2) return pieces;
  const size_t first = countChars(pieces.front());
  size_t before = first;
  std::vector<std::string> out{std::move(pieces.front())};
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view rest = pieces[i];
    for (;;) {
      const size_t limit = first + before / kGrowthDivisor;
      const size_t total = countChars(rest);
      if (total <= limit) break;
      size_t cut = placeWithin(clausePlaces(rest), total, limit);
      const std::vector<Place> words = wordPlaces(rest);
      if (cut == std::string_view::npos) cut = placeWithin(words, total, limit);
      // No place within the bound: the shortest part that may be cut off
      // overruns it the least.
      if (cut == std::string_view::npos) cut = placeWithin(words, total, std::string_view::npos);
      if (cut == std::string_view::npos) break;
      pushTrimmed(out, rest.substr(0, cut));
      before += countChars(out.back());
      rest = TrimSpace(rest.substr(cut));
    }
    pushTrimmed(out, rest);
    before += countChars(rest);
  }
  return out;
}

std::vector<std::string> SplitSentences(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t at = 0;
  while (at < text.size()) {
    const MarkRun run = markRun(text, at, isStop, isWideStop);
    if (run.end == at) {
      at += DecodeRune(text, at).len;
      continue;
    }
    // A later start inside the run gives the same end and no other verdict,
    // so the run is passed in one step (and text of dots stays linear).
    at = run.end;
    if (!run.cut) continue;
    appendPiece(out, clean(text.substr(start, at - start)));
    start = at;
  }
  appendPiece(out, clean(text.substr(start)));
  return out;
}

}  // namespace vellaro
