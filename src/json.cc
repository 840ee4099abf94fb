// SPDX-License-Identifier: MIT
#include "json.h"

#include <charconv>

#include "text.h"

namespace vellaro {
namespace {

// Reads JSON in one forward pass over text_ with the single cursor pos_, and writes strings back
// out as JSON. Peek leaves the cursor on the first character of a value; the typed reads check the
// kind it names, then move past the token. After BeginObject or BeginArray, each true result from
// NextMember or NextElement announces a value that must be read or skipped before the next call.
// SkipValue runs the same scans with a null output, so skipped text meets the same syntax checks.
constexpr char32_t kReplacement = 0xfffd;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Four hex digits at `pos`, as a code unit.
bool hex4(std::string_view s, size_t pos, char32_t& unit) {
  // The bound is tested before any digit is read, so an escape cut off by the end of the text
  // fails here. On a later failure `unit` holds a partial value and must not be used.
  if (pos + 4 > s.size()) return false;
  unit = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xe, 0xe9.
    unit <<= 4;
    if (isDigit(c)) {
      unit |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void JsonReader::skipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool JsonReader::consume(char c) {
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

std::string JsonReader::Where(size_t offset) const {
  size_t line = 1;
  size_t column = 1;
  size_t i = 0;
  while (i < offset && i < text_.size()) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    i += DecodeRune(text_, i).len;
    ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

Error JsonReader::ErrorAt(size_t offset, std::string_view what) const {
  std::string text = Where(offset);
  text.append(": ");
  text.append(what);
  return Error{std::move(text)};
}

std::string JsonReader::DescribeAt(size_t offset) const {
  if (offset >= text_.size()) return "end of input";
  const Rune r = DecodeRune(text_, offset);
  return Quote(text_.substr(offset, r.len));
}

// Calling this repeatedly is harmless, since it moves past white space alone. The reads rely on
// pos_ being exactly at the value's first character afterwards: they step over a bracket or start
// a scan from there.
Result<JsonKind> JsonReader::Peek() {
  skipSpace();
  if (pos_ < text_.size()) {
    const char c = text_[pos_];
    switch (c) {
      case 'n':
        return JsonKind::Null;
      case 't':
        return JsonKind::True;
      case 'f':
        return JsonKind::False;
      case '"':
        return JsonKind::String;
      case '[':
        return JsonKind::Array;
      case '{':
        return JsonKind::Object;
      default:
        if (c == '-' || isDigit(c)) return JsonKind::Number;
    }
  }
  return ErrorAt(pos_, "expected a value, found " + DescribeAt(pos_));
}

// The cursor moves only once the whole word has matched, and the error points at the first
// differing character: "nulx" fails at the "x". What follows the word is not examined, so in
// "nullx" the "x" is left for the next read to refuse.
Status JsonReader::expectWord(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= text_.size() || text_[pos_ + i] != word[i]) {
      return ErrorAt(pos_ + i,
                     "expected \"" + std::string(word) + "\", found " + DescribeAt(pos_ + i));
    }
  }
  pos_ += word.size();
  return {};
}

Status JsonReader::ReadLiteral() {
  const auto kind = Peek();
  if (!kind.ok()) return Error{kind.text()};
  switch (kind.value()) {
    case JsonKind::Null:
      return expectWord("null");
    case JsonKind::True:
      return expectWord("true");
    case JsonKind::False:
      return expectWord("false");
    default:
      return ErrorAt(pos_, "expected null, true or false, found " + DescribeAt(pos_));
  }
}

// Needs pos_ at the number's first character. The result is a slice of text_, not a copy, so it is
// valid only as long as the caller's text.
Result<std::string_view> JsonReader::scanNumber() {
  const size_t start = pos_;
  consume('-');
  if (consume('0')) {
    // A leading zero stands alone; "01" ends the number after the zero and
    // the caller then meets the "1" where it expects a separator.
  } else if (pos_ < text_.size() && isDigit(text_[pos_])) {
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  } else {
    return ErrorAt(pos_, "expected a digit in number, found " + DescribeAt(pos_));
  }
  if (consume('.')) {
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
      return ErrorAt(pos_, "expected a digit after decimal point, found " + DescribeAt(pos_));
    }
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  }
  if (consume('e') || consume('E')) {
    // Takes at most one sign: in "1e+-3" the "-" then fails the digit test below.
    if (!consume('+')) consume('-');
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
      return ErrorAt(pos_, "expected a digit in exponent, found " + DescribeAt(pos_));
    }
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

Result<std::string_view> JsonReader::ReadNumber() {
  const auto kind = Peek();
  if (!kind.ok()) return Error{kind.text()};
  if (kind.value() != JsonKind::Number) {
    return ErrorAt(pos_, "expected a number, found " + DescribeAt(pos_));
  }
  return scanNumber();
}

// Escapes of surrogates follow the usual lenient decoding: a high surrogate
// escape directly followed by a low surrogate escape is one character; any
// other surrogate escape is U+FFFD and the escape after it is read on its own.
Status JsonReader::scanEscape(std::string* out) {
  // The cursor stays at the backslash until the escape has been recognised, so the offsets below
  // are relative to it: the letter at +1, hex digits from +2, the next character at +2 or +6.
  const size_t start = pos_;  // at the backslash
  if (start + 1 >= text_.size()) {
    return ErrorAt(start + 1, "expected an escape, found end of input");
  }
  const char e = text_[start + 1];
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return ErrorAt(start + 1, "invalid escape character " + DescribeAt(start + 1) + " in string");
  }
  if (e != 'u') {
    if (out != nullptr) out->push_back(plain);
    pos_ = start + 2;
    return {};
  }
  char32_t cp;
  if (!hex4(text_, start + 2, cp)) {
    return ErrorAt(start, "expected four hex digits after \\u in string");
  }
  // Moved before the surrogate test so that the look ahead starts at whatever follows this escape.
  // hex4 has proved that six bytes exist, which keeps pos_ within the text for substr.
  pos_ = start + 6;
  if (cp >= 0xd800 && cp <= 0xdfff) {
    char32_t low;
    if (cp <= 0xdbff && text_.substr(pos_, 2) == "\\u" && hex4(text_, pos_ + 2, low) &&
        low >= 0xdc00 && low <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      pos_ += 6;
    } else {
      cp = kReplacement;
    }
  }
  if (out != nullptr) AppendUtf8(*out, cp);
  return {};
}

// Needs pos_ at the opening quote and leaves it after the closing one. Text is appended to `out`
// without clearing it, and on failure `out` may hold the part decoded so far.
Status JsonReader::scanString(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    if (pos_ >= text_.size()) return ErrorAt(pos_, "unexpected end of input in string");
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass for a
    // control character below.
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // scanEscape consumes the escaped character too, so the quote in \" never reaches the
    // end-of-string test above.
    if (c == '\\') {
      if (Status s = scanEscape(out); !s.ok()) return s;
      continue;
    }
    if (c < 0x20) {
      return ErrorAt(pos_, "control character " + DescribeAt(pos_) + " in string");
    }
    if (c < 0x80) {
      if (out != nullptr) out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    // One U+FFFD per byte that does not start a valid sequence.
    const Rune r = DecodeRune(text_, pos_);
    if (out != nullptr) {
      if (r.valid) {
        out->append(text_.substr(pos_, r.len));
      } else {
        AppendUtf8(*out, kReplacement);
      }
    }
    pos_ += r.len;
  }
}

Result<std::string> JsonReader::ReadString() {
  const auto kind = Peek();
  if (!kind.ok()) return Error{kind.text()};
  if (kind.value() != JsonKind::String) {
    return ErrorAt(pos_, "expected a string, found " + DescribeAt(pos_));
  }
  std::string out;
  if (Status s = scanString(&out); !s.ok()) return Error{s.text()};
  return out;
}

Status JsonReader::BeginObject() {
  const auto kind = Peek();
  if (!kind.ok()) return Error{kind.text()};
  if (kind.value() != JsonKind::Object) {
    return ErrorAt(pos_, "expected an object, found " + DescribeAt(pos_));
  }
  ++pos_;
  return {};
}

// Works for NextMember and, with a null `key`, for SkipValue. "}" is accepted before the comma is
// looked for; after a comma a quote is required, so {"a":1,} fails at the "}". Repeated names are
// not detected: each is handed over in text order.
Result<bool> JsonReader::nextMember(bool first, std::string* key) {
  skipSpace();
  if (consume('}')) return false;
  if (!first) {
    if (!consume(',')) {
      return ErrorAt(pos_, "expected ',' or '}' after object member, found " + DescribeAt(pos_));
    }
    skipSpace();
  }
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return ErrorAt(pos_, "expected a string as member name, found " + DescribeAt(pos_));
  }
  // scanString appends, so without this a caller reusing one string would get the names run
  // together.
  if (key != nullptr) key->clear();
  if (Status s = scanString(key); !s.ok()) return Error{s.text()};
  skipSpace();
  if (!consume(':')) {
    return ErrorAt(pos_, "expected ':' after member name, found " + DescribeAt(pos_));
  }
  return true;
}

Result<bool> JsonReader::NextMember(bool first, std::string& key) {
  return nextMember(first, &key);
}

Status JsonReader::BeginArray() {
  const auto kind = Peek();
  if (!kind.ok()) return Error{kind.text()};
  if (kind.value() != JsonKind::Array) {
    return ErrorAt(pos_, "expected an array, found " + DescribeAt(pos_));
  }
  ++pos_;
  return {};
}

// White space after the comma is left to the Peek of the element's read. A true result means that
// an element is due, not that one is there: "[,1]" returns true on the first call and the
// following read fails at the comma.
Result<bool> JsonReader::NextElement(bool first) {
  skipSpace();
  if (consume(']')) return false;
  // A "]" right after a comma is a missing element, which the read of that
  // element reports.
  if (!first && !consume(',')) {
    return ErrorAt(pos_, "expected ',' or ']' after array element, found " + DescribeAt(pos_));
  }
  return true;
}

// For {"a":[1]} `open` grows to "{["; the 1 completes a value, "]" pops the "[", "}" pops the "{",
// and the empty stack ends the skip. Nesting costs one byte per level instead of a stack frame.
Status JsonReader::SkipValue() {
  // Open containers, innermost last: '{' or '['.
  std::string open;
  for (;;) {
    // Here a value starts.
    const auto kind = Peek();
    if (!kind.ok()) return Error{kind.text()};
    bool complete = true;
    switch (kind.value()) {
      case JsonKind::Null:
      case JsonKind::True:
      case JsonKind::False:
        if (Status s = ReadLiteral(); !s.ok()) return s;
        break;
      case JsonKind::Number:
        // Peek has already placed the cursor and named the kind, so the scan can start directly.
        if (auto n = scanNumber(); !n.ok()) return Error{n.text()};
        break;
      case JsonKind::String:
        if (Status s = scanString(nullptr); !s.ok()) return s;
        break;
      case JsonKind::Object:
      case JsonKind::Array: {
        const bool object = kind.value() == JsonKind::Object;
        ++pos_;
        // An empty container is closed by this call and never pushed; `complete` stays true and it
        // is treated like a finished scalar.
        auto more = object ? nextMember(true, nullptr) : NextElement(true);
        if (!more.ok()) return Error{more.text()};
        if (more.value()) {
          open.push_back(object ? '{' : '[');
          complete = false;
        }
        break;
      }
    }
    // A value just ended: close what ends with it until another value is due.
    while (complete) {
      // The outermost value has ended. Text after it stays unread, for the enclosing read or
      // Finish to judge.
      if (open.empty()) return {};
      const bool object = open.back() == '{';
      auto more = object ? nextMember(false, nullptr) : NextElement(false);
      if (!more.ok()) return Error{more.text()};
      if (more.value()) {
        complete = false;
      } else {
        open.pop_back();
      }
    }
  }
}

Status JsonReader::Finish() {
  skipSpace();
  if (pos_ != text_.size()) {
    return ErrorAt(pos_, "expected end of input after the value, found " + DescribeAt(pos_));
  }
  return {};
}

// Goes by the spelling, not the numeric value: "1.0" and "1e3" give nothing although both are
// whole numbers.
std::optional<int64_t> JsonInteger(std::string_view number) {
  if (number.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, value);
  // 9223372036854775808 is one past the range and sets `ec`; an empty text sets it as well. The
  // `ptr` test refuses input with characters left after the digits, such as "12x".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    const Rune r = DecodeRune(text, pos);
    const char c = text[pos];
    // Advanced before the branches so that each of them moves on, which is why the multi-byte case
    // below steps back by r.len to find its bytes.
    pos += r.len;
    if (!r.valid) {
      AppendUtf8(out, kReplacement);
    } else if (r.len > 1) {
      out.append(text.substr(pos - r.len, r.len));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      out.push_back(c);
    } else if (c == '\b') {
      out.append("\\b");
    } else if (c == '\f') {
      out.append("\\f");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\u00");
      out.push_back(kHex[(c >> 4) & 0xf]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('"');
}

}  // namespace vellaro
