// SPDX-License-Identifier: MIT
// The pronunciation list: words and phrases the engine reads wrong (station,
// street and company names), each with a respelling it reads right. Applied
// to a request's text just before the text goes to the engine; nothing else
// of the request changes.
//
// The file is UTF-8 text, one entry a line: the word or phrase, one tab, the
// replacement. A '#' starts a comment that runs to the end of its line;
// white space around either field is dropped, and blank lines are skipped.
// A run of white space inside a phrase matches any run of white space in a
// text, so "Gare  du Nord" and a line break inside it match "Gare du Nord".
//
// Matching: every whole-word occurrence of an entry, case-insensitively under
// Unicode full case folding (ß matches "SS") with canonical decomposition (a
// precomposed ü matches u with a combining diaeresis), the longest entry
// first. A word character is a Unicode letter, mark or digit (the categories
// L*, M*, N*); an entry that begins or ends with a word character matches only
// where the text has no word character just before or after it. One pass from
// left to right: a replacement is never scanned again, so an entry that
// occurs inside another entry's replacement is not applied to it. Bytes that
// are not valid UTF-8 match nothing and are copied as they are; so is
// everything the list does not touch.
//
// Cost: a trie over folded code points; the work at each position of the text
// is bounded by the longest entry, so a pass is linear in the text's length.
//
// Thread safety: a Lexicon is immutable once built and may be read from any
// thread. A LexiconFile is used by one thread (the job thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_identity.h"

namespace vellaro {

struct LexiconEntry {
  std::string word;  // as written, white space runs inside it made one blank
  std::string replacement;
};

// What ParseLexicon makes of a file: the usable entries in file order, and one
// text per line it skipped, "line N: reason".
struct ParsedLexicon {
  std::vector<LexiconEntry> entries;
  std::vector<std::string> problems;
};

// Parses the content of a lexicon file. A line is skipped, with a problem,
// when it is not valid UTF-8, holds no tab, more than one tab, an empty word
// or an empty replacement, or a word that an earlier line already has under
// case folding (the earlier one stands). Never fails as a whole.
ParsedLexicon ParseLexicon(std::string_view content);

class Lexicon {
 public:
  // An empty list: Apply returns its text unchanged.
  Lexicon();
  explicit Lexicon(const std::vector<LexiconEntry>& entries);

  size_t size() const { return replacements_.size(); }

  // `text` with every entry replaced as the file's header above says.
  std::string Apply(std::string_view text) const;

 private:
  struct Match {
    size_t end = 0;  // byte offset just past the matched text
    uint32_t entry = 0;
  };
  // The longest entry that matches at byte `start` of `text`, if any.
  bool longestAt(std::string_view text, size_t start, Match& m) const;
  uint32_t child(uint32_t node, char32_t cp) const;
  void insert(const std::string& word, uint32_t entry);

  // Node 0 is the root. An edge is the key (node << 21 | folded code point).
  std::unordered_map<uint64_t, uint32_t> edges_;
  // Per node: the entry that ends there plus one (0: none), and whether that
  // entry ends with a word character (and so needs a boundary after it).
  std::vector<uint32_t> terminal_;
  std::vector<bool> endsInWord_;
  std::vector<std::string> replacements_;
};

// The lexicon file named in the configuration, read at the first request and
// again whenever its identity (FileIdentity) changes. A file that cannot be
// read leaves an empty list in force until it can.
class LexiconFile {
 public:
  // `path` as the configuration anchored it; empty: no lexicon at all.
  explicit LexiconFile(std::string path);

  bool on() const { return !path_.empty(); }

  // Looks at the file (one stat) and reads it again when it changed since
  // the last look. Returns the log lines this caused, each complete with its
  // level tag, for the caller to log in order: one "[WARN]" per skipped line
  // and "[INFO]" with the count of entries after a read; one "[WARN]" when
  // the file cannot be read, and nothing more while it stays so.
  std::vector<std::string> Refresh();

  // The list in force since the last Refresh.
  const Lexicon& lexicon() const { return lexicon_; }

 private:
  const std::string path_;
  bool looked_ = false;   // Refresh has run once
  bool failing_ = false;  // the last read failed, and said so
  FileIdentity seen_;
  Lexicon lexicon_;
};

}  // namespace vellaro
