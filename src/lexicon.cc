// SPDX-License-Identifier: MIT
#include "lexicon.h"

#include <utf8proc.h>

#include <cerrno>
#include <map>
#include <utility>

#include "text.h"

namespace vellaro {
namespace {

// Full case folding with canonical decomposition turns one code point into a
// few; no character needs more than this.
constexpr size_t kMaxFold = 8;
constexpr uint32_t kNone = UINT32_MAX;  // no such node
// Far above a real list (10,000 entries are about 300 KB), and a bound on the
// memory the trie can take.
constexpr size_t kMaxLexiconBytes = 4 << 20;

bool isWordChar(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    // A combining mark belongs to the letter before it: "Zu" must not match
    // the start of a decomposed "Zürich".
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool wordAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  const Rune r = DecodeRune(text, pos);
  return r.valid && isWordChar(r.cp);
}

// The folded form of `cp` in `out`; returns how many code points it has.
size_t fold(char32_t cp, char32_t (&out)[kMaxFold]) {
  if (cp < 0x80) {
    out[0] = (cp >= U'A' && cp <= U'Z') ? cp + (U'a' - U'A') : cp;
    return 1;
  }
  utf8proc_int32_t buf[kMaxFold];
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(cp), buf, kMaxFold,
      static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_DECOMPOSE), &boundclass);
  if (n < 1 || static_cast<size_t>(n) > kMaxFold) {
    out[0] = cp;
    return 1;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) out[i] = static_cast<char32_t>(buf[i]);
  return static_cast<size_t>(n);
}

// The code points the trie holds for `word`: each character folded, each run
// of white space one blank.
std::u32string foldedKey(std::string_view word) {
  std::u32string key;
  bool space = false;
  for (size_t pos = 0; pos < word.size();) {
    const Rune r = DecodeRune(word, pos);
    pos += r.len;
    if (IsWhiteSpace(r.cp)) {
      if (!space) key.push_back(U' ');
      space = true;
      continue;
    }
    space = false;
    char32_t f[kMaxFold];
    const size_t n = fold(r.cp, f);
    key.append(f, n);
  }
  return key;
}

bool validUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const Rune r = DecodeRune(s, pos);
    if (!r.valid) return false;
    pos += r.len;
  }
  return true;
}

// `s` with each run of white space made one blank.
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t pos = 0; pos < s.size();) {
    const Rune r = DecodeRune(s, pos);
    if (IsWhiteSpace(r.cp)) {
      if (!space) out.push_back(' ');
      space = true;
    } else {
      out.append(s.substr(pos, r.len));
      space = false;
    }
    pos += r.len;
  }
  return out;
}

// The entry on one line, or the reason it is skipped ("" for a line with no
// entry and nothing wrong: blank, or a comment).
std::string parseLine(std::string_view line, LexiconEntry& entry) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!validUtf8(line)) return "not valid UTF-8";
  if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
    line = line.substr(0, hash);
  }
  if (TrimSpace(line).empty()) return "";
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return "no tab between the word and its replacement";
  if (line.find('\t', tab + 1) != std::string_view::npos) return "more than one tab";
  const std::string_view word = TrimSpace(line.substr(0, tab));
  const std::string_view replacement = TrimSpace(line.substr(tab + 1));
  if (word.empty()) return "no word before the tab";
  if (replacement.empty()) return "no replacement after the tab";
  entry.word = collapseSpace(word);
  entry.replacement = std::string(replacement);
  return "";
}

}  // namespace

ParsedLexicon ParseLexicon(std::string_view content) {
  ParsedLexicon parsed;
  // Which line gave each word, to name it when a later line repeats it.
  std::map<std::u32string, size_t> firstLine;
  size_t number = 0;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    start = end + 1;
    ++number;
    LexiconEntry entry;
    std::string why = parseLine(line, entry);
    if (why.empty() && entry.word.empty()) continue;
    if (why.empty()) {
      const auto [it, fresh] = firstLine.emplace(foldedKey(entry.word), number);
      if (fresh) {
        parsed.entries.push_back(std::move(entry));
        continue;
      }
      why = "the word of line " + std::to_string(it->second) + " again";
    }
    parsed.problems.push_back("line " + std::to_string(number) + ": " + why);
  }
  return parsed;
}

Lexicon::Lexicon() : terminal_(1, 0), endsInWord_(1, false) {}

Lexicon::Lexicon(const std::vector<LexiconEntry>& entries) : Lexicon() {
  for (const LexiconEntry& e : entries) {
    const uint32_t index = static_cast<uint32_t>(replacements_.size());
    replacements_.push_back(e.replacement);
    insert(e.word, index);
  }
}

uint32_t Lexicon::child(uint32_t node, char32_t cp) const {
  const auto it = edges_.find(uint64_t{node} << 21 | cp);
  return it == edges_.end() ? kNone : it->second;
}

void Lexicon::insert(const std::string& word, uint32_t entry) {
  const std::u32string key = foldedKey(word);
  if (key.empty()) return;
  uint32_t node = 0;
  for (const char32_t cp : key) {
    uint32_t next = child(node, cp);
    if (next == kNone) {
      next = static_cast<uint32_t>(terminal_.size());
      terminal_.push_back(0);
      endsInWord_.push_back(false);
      edges_.emplace(uint64_t{node} << 21 | cp, next);
    }
    node = next;
  }
  if (terminal_[node] != 0) return;  // the first of two equal words stands
  terminal_[node] = entry + 1;
  const Rune last = DecodeRune(word, [&] {
    size_t at = word.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(word[at]) & 0xC0) == 0x80) --at;
    return at;
  }());
  endsInWord_[node] = last.valid && isWordChar(last.cp);
}

bool Lexicon::longestAt(std::string_view text, size_t start, Match& m) const {
  uint32_t node = 0;
  bool found = false;
  for (size_t pos = start; pos < text.size();) {
    const Rune r = DecodeRune(text, pos);
    if (!r.valid) break;
    if (IsWhiteSpace(r.cp)) {
      // A run of white space is one blank; no entry ends in one.
      node = child(node, U' ');
      if (node == kNone) break;
      pos += r.len;
      while (pos < text.size()) {
        const Rune w = DecodeRune(text, pos);
        if (!w.valid || !IsWhiteSpace(w.cp)) break;
        pos += w.len;
      }
      continue;
    }
    char32_t folded[kMaxFold];
    const size_t n = fold(r.cp, folded);
    for (size_t i = 0; i < n && node != kNone; ++i) node = child(node, folded[i]);
    if (node == kNone) break;
    pos += r.len;
    // Only here, after a whole character: part of a character that folds to
    // several ("ß" to "ss") is no match.
    if (terminal_[node] != 0 && (!endsInWord_[node] || !wordAt(text, pos))) {
      m = Match{pos, terminal_[node] - 1};
      found = true;
    }
  }
  return found;
}

std::string Lexicon::Apply(std::string_view text) const {
  if (replacements_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  bool prevWord = false;
  for (size_t pos = 0; pos < text.size();) {
    const Rune r = DecodeRune(text, pos);
    const bool word = r.valid && isWordChar(r.cp);
    // Inside a word no entry can start: one that begins with a word character
    // needs a boundary before it, and one that does not cannot match here.
    Match m;
    if (r.valid && !(prevWord && word) && longestAt(text, pos, m)) {
      out.append(text.substr(copied, pos - copied));
      out.append(replacements_[m.entry]);
      pos = copied = m.end;
      // The entry ends in a word character only before a non-word one, so
      // whatever follows may start an entry.
      prevWord = false;
      continue;
    }
    prevWord = word;
    pos += r.len;
  }
  out.append(text.substr(copied));
  return out;
}

LexiconFile::LexiconFile(std::string path) : path_(std::move(path)) {}

std::vector<std::string> LexiconFile::Refresh() {
  std::vector<std::string> lines;
  if (path_.empty()) return lines;
  // Taken before the read: a change during the read shows at the next look.
  const FileIdentity now = IdentityOf(path_);
  if (looked_ && now == seen_) return lines;
  looked_ = true;
  seen_ = now;

  std::string content;
  std::string failure;
  int err = ReadFile(path_, content, kMaxLexiconBytes + 1, &failure);
  if (err == 0 && content.size() > kMaxLexiconBytes) {
    err = EFBIG;
    failure = "read " + path_ + ": file too large";
  }
  if (err != 0) {
    lexicon_ = Lexicon();
    if (!failing_) {
      lines.push_back("[WARN] Lexicon not read: " + failure + " \u2014 speaking without it");
    }
    failing_ = true;
    return lines;
  }
  failing_ = false;
  const ParsedLexicon parsed = ParseLexicon(content);
  for (const std::string& problem : parsed.problems) {
    lines.push_back("[WARN] Lexicon " + path_ + " " + problem + " \u2014 line skipped");
  }
  lexicon_ = Lexicon(parsed.entries);
  lines.push_back("[INFO] Lexicon " + path_ + ": " + std::to_string(lexicon_.size()) +
                  (lexicon_.size() == 1 ? " entry" : " entries"));
  return lines;
}

}  // namespace vellaro
