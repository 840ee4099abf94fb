// SPDX-License-Identifier: MIT
#include "text.h"

#include <utf8proc.h>

#include <cctype>
#include <cstring>

namespace vellaro {
namespace {

// Decodes UTF-8 one character at a time and builds quoting, trimming, splitting, upper-casing and
// key comparison on that, beside byte-wise helpers for error texts and paths. The text loops hand
// DecodeRune a position inside the string and step on by the length it reports. A malformed byte
// does not stop them: quoting escapes it, trimming and splitting count it as part of a word, and
// upper-casing copies it, while key comparison takes it as a mismatch. Trimming and splitting
// return views into the caller's string, which must outlive them.
constexpr char kHex[] = "0123456789abcdef";

// Of the separators only the plain space passes; the others, such as U+00A0, reach the default
// branch, so Quote makes them visible as escapes.
bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Starts at the highest of the `digits` nibbles, so small values are padded with zeros: 0xab with
// 4 digits gives 00ab. Higher bits are dropped.
void AppendHex(std::string& out, unsigned long value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xf]);
}

}  // namespace

// The caller must keep `pos` below s.size(), as the first byte is read unchecked.
Rune DecodeRune(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len;
  char32_t cp;
  char32_t min;
  // 0xc0 and 0xc1 could only begin overlong forms, and bytes above 0xf4 only values past U+10FFFF,
  // so neither is accepted as a lead byte.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (pos + len > s.size()) return {};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xc0) != 0x80) return {};
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  // `min` refuses overlong forms, such as e0 80 80 for zero; surrogates are not characters in
  // UTF-8 either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {};
  return {cp, len, true};
}

// The code point is not checked, so callers pass a valid one. U+00E9 takes the two-byte branch and
// becomes c3 a9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is consumed, so a cut-off e2 82 comes out as \xe2\x82 and a good character
      // after it is still recognised.
      i += 1;
      continue;
    }
    switch (r.cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r.cp)) {
          // Copies the original bytes, so printable non-ASCII text stays readable.
          out.append(s.substr(i, r.len));
        } else if (r.cp < 0x20 || r.cp == 0x7f) {
          out += "\\x";
          AppendHex(out, r.cp, 2);
        } else if (r.cp < 0x10000) {
          out += "\\u";
          AppendHex(out, r.cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, r.cp, 8);
        }
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

bool IsWhiteSpace(char32_t cp) {
  // These controls are not in the separator categories asked for below, so they have to be named
  // here.
  if ((cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85) return true;
  if (cp < 0xa0) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s, begin);
    if (!r.valid || !IsWhiteSpace(r.cp)) break;
    begin += r.len;
  }
  // Scan forward to find the end of the last character that is not white
  // space: a backward scan cannot tell a continuation byte of a valid
  // character from a stray one.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.len;
    // `i` is already past the character here, so `end` is exclusive: for " a b " it stops at 4 and
    // the result is "a b". Text of white space alone leaves `end` at `begin`, giving an empty
    // view.
    if (!r.valid || !IsWhiteSpace(r.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Runs of white space count as one separator, and leading or trailing ones yield no empty words.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    const bool space = r.valid && IsWhiteSpace(r.cp);
    if (space && inWord) {
      words.push_back(s.substr(start, i - start));
      inWord = false;
    } else if (!space && !inWord) {
      start = i;
      inWord = true;
    }
    i += r.len;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (inWord) words.push_back(s.substr(start));
  return words;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // One byte is copied, so the step below must also be one byte for a malformed sequence, or
      // bytes would be lost.
      out.push_back(s[i]);
    } else if (r.cp < 0x80) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(r.cp))));
    } else {
      // Maps one code point to one, but the encoded length may change, so the result can differ in
      // size from `s`.
      AppendUtf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.cp))));
    }
    i += r.len;
  }
  return out;
}

// `name` is walked by bytes and `key` by characters, so `name` has to be ASCII.
bool KeyEqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (const char c : name) {
    if (i >= key.size()) return false;
    const Rune r = DecodeRune(key, i);
    if (!r.valid) return false;
    i += r.len;
    const auto lower = static_cast<char32_t>(std::tolower(static_cast<unsigned char>(c)));
    const auto upper = static_cast<char32_t>(std::toupper(static_cast<unsigned char>(c)));
    if (r.cp == lower || r.cp == upper) continue;
    // U+017F (long s) and U+212A (Kelvin sign) fold to s and k under Unicode case folding, though
    // neither is the ASCII upper or lower case tried above.
    if (lower == U's' && r.cp == 0x17f) continue;
    if (lower == U'k' && r.cp == 0x212a) continue;
    return false;
  }
  // A key with characters left over is longer than `name` and does not match.
  return i == key.size();
}

std::string ErrnoText(int err) {
  // glibc's untranslated description, null for an unknown number, so the text does not vary with
  // the language set.
  const char* d = strerrordesc_np(err);
  std::string text = d != nullptr ? d : "errno " + std::to_string(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Works on the text alone and never asks the file system, so a symbolic link before ".." is not
// followed.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the name before it but not an earlier "..", so "a/../../b" becomes "../b".
      // In a rooted path there is nothing above the root, and "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // An empty path, or one that cancels out like "a/..", names the current directory.
  if (out.empty()) out = ".";
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has been cut down to one by now; without this return the name after
  // the last slash would be empty.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vellaro
