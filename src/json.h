// SPDX-License-Identifier: MIT
// A small strict JSON reader (RFC 8259) that hands a text over one token at a
// time, so that a caller can decode straight into its own record, member by
// member in text order, and skip what it does not want.
//
// Strictness: only space, tab, line feed and carriage return count as white
// space; no byte-order mark, comments, trailing commas, single quotes, leading
// zeros or bare words. Bytes that are not valid UTF-8 are a syntax error
// outside strings; inside strings each such byte, and each escape of an
// unpaired surrogate, becomes U+FFFD. Raw control characters below 0x20 inside
// strings are an error.
//
// Failures are Status/Result values whose text starts with
// "line L, column C: " (both counted from 1; columns count characters, an
// invalid byte counting as one). After a failure the reader's position is
// unspecified and the text should be dropped.
//
// Thread safety: a reader is a plain value used by one thread at a time. It
// refers to the text it was given, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vellaro {

enum class JsonKind { Null, False, True, Number, String, Array, Object };

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space and names the kind of the value that starts there,
  // consuming nothing of it. Fails at the end of the text or on a character
  // that cannot start a value.
  Result<JsonKind> Peek();

  // Each reads one value of its kind, after white space. They fail on a value
  // of another kind or a malformed one.
  Status ReadLiteral();                   // null, true or false
  Result<std::string_view> ReadNumber();  // the number as written
  Result<std::string> ReadString();       // escapes decoded, see above

  // Skips one value of any kind, nested ones included, checking its syntax.
  // Uses no recursion, so depth is bounded only by the text's length.
  Status SkipValue();

  // Object members: BeginObject consumes "{"; each NextMember call consumes
  // the "," before a member (unless `first`), the key and the ":" and returns
  // true with `key` set, leaving the value to be read; at "}" it consumes it
  // and returns false. `first` is true for the first call after BeginObject.
  Status BeginObject();
  Result<bool> NextMember(bool first, std::string& key);

  // Array elements, in the same manner: true when an element follows.
  Status BeginArray();
  Result<bool> NextElement(bool first);

  // Succeeds when only white space remains.
  Status Finish();

  // The byte offset of the next unread character, and where it is in the
  // "line L, column C" form.
  size_t offset() const { return pos_; }
  std::string Where(size_t offset) const;

  // A failure text for `offset`: its position, ": " and `what`.
  Error ErrorAt(size_t offset, std::string_view what) const;

  // A short description of the character at `offset` for failure texts:
  // "end of input" or the character quoted (an invalid byte as "\xhh").
  std::string DescribeAt(size_t offset) const;

 private:
  void skipSpace();
  bool consume(char c);
  Status expectWord(std::string_view word);
  // `out` may be null when the caller only checks the syntax.
  Status scanString(std::string* out);
  Status scanEscape(std::string* out);
  Result<std::string_view> scanNumber();
  Result<bool> nextMember(bool first, std::string* key);

  std::string_view text_;
  size_t pos_ = 0;
};

// Appends `text` to `out` as one JSON string, quotes included, that any
// strict reader accepts: '"' and '\\' escaped, the controls below 0x20 as
// \b \f \n \r \t or \u00hh, so the result never holds a line break. Text
// from the network may hold bytes that are not valid UTF-8, which a strict
// reader refuses (and an engine aborts on): each such byte becomes U+FFFD, as
// this reader turns it into when it reads one. Valid characters pass as
// they are.
void AppendJsonString(std::string& out, std::string_view text);

// The integer that `number` (as ReadNumber returns it) denotes, when it is
// written without fraction or exponent and lies in the signed 64-bit range;
// nothing otherwise. "-0" is 0.
std::optional<int64_t> JsonInteger(std::string_view number);

}  // namespace vellaro
