// SPDX-License-Identifier: MIT
// Text helpers shared by the units: the quoting of log arguments, Unicode
// white space, upper-casing and key folding, system error texts and lexical
// path operations. Texts are byte strings holding UTF-8; every helper here
// copes with bytes that are not valid UTF-8 and with NUL bytes. All functions
// are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellaro {

// One decoded character. A byte that does not start a valid UTF-8 sequence
// (including overlong forms, surrogates and code points above U+10FFFF)
// decodes as valid=false with length 1.
struct Rune {
  char32_t cp = 0;
  size_t len = 1;
  bool valid = false;
};
Rune DecodeRune(std::string_view s, size_t pos);
void AppendUtf8(std::string& out, char32_t cp);

// The text between double quotes with a backslash before '"' and '\\';
// \a \b \f \n \r \t \v for those controls; \xhh (lower-case hex) for other
// ASCII controls, DEL and every byte that is not valid UTF-8; \uhhhh or
// \Uhhhhhhhh for any other character that is not printable. Printable means a
// Unicode letter, mark, number, punctuation or symbol, or the ASCII space.
std::string Quote(std::string_view s);

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsWhiteSpace(char32_t cp);

// `s` without its leading and trailing white space. Invalid bytes are never
// white space.
std::string_view TrimSpace(std::string_view s);

// The words of `s`: the non-empty pieces between runs of white space.
std::vector<std::string_view> SplitFields(std::string_view s);

// Every character replaced by its simple upper-case mapping; invalid bytes and
// NUL are copied unchanged.
std::string ToUpper(std::string_view s);

// True when `key` equals `name` under simple case folding. `name` is ASCII
// (lower-case letters, digits, '_'). Besides the ASCII letters only U+017F
// (long s, folds to s) and U+212A (Kelvin sign, folds to k) fold to an ASCII
// letter, so those are the only non-ASCII characters that can match.
bool KeyEqualFold(std::string_view key, std::string_view name);

// The system's description of errno value `err`, in lower case, for example
// "no such file or directory".
std::string ErrnoText(int err);

// The lexical clean form of a path: repeated slashes collapsed, "." elements
// dropped, ".." folded into its parent (and dropped right after a leading
// "/"), no trailing slash unless the result is "/", and "." for an empty
// result. Leading ".." of a relative path remain.
std::string CleanPath(std::string_view path);

// The last element of a path: the text after the last slash once trailing
// slashes are removed; "." for an empty path; "/" for a path of slashes only.
std::string BaseName(std::string_view path);

}  // namespace vellaro
