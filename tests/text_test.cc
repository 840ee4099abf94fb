// SPDX-License-Identifier: MIT
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace vellaro {
namespace {

using namespace std::string_literals;

// Pins down the text helpers with byte-exact expectations: quoting, white space, case mapping, key
// comparison, error texts and path cleaning. Inputs are mostly literals with UTF-8 spelled out as
// hex escapes, which lets malformed sequences stand beside valid ones. The tests share no state
// and can run in any order; the tables print the expected text or the input on a mismatch, since
// the line number alone would not tell which row failed.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"Hello world", R"("Hello world")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"a\0b"s, R"("a\x00b")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark (format)
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(WhiteSpace, TrimAndSplit) {
  EXPECT_EQ(TrimSpace(" \t\r\n ping\r\n"), "ping");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xc2\x85"), "x");  // U+00A0, U+3000, U+0085
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");        // zero-width space is not white
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \xc2 "), "\xc2");  // a stray lead byte is kept, the space after it trimmed
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a\0"s), "a\0"s);  // NUL is an ordinary character

  // The separators are U+2003, then U+1680 and U+2029 side by side, which must count as one gap
  // and yield no empty word. The invalid byte ff is a word of its own.
  const auto words = SplitFields("VOICE:2\xe2\x80\x83RATE:1\xe1\x9a\x80\xe2\x80\xa9x \xff y");
  // ASSERT stops the test here, so the indexing below cannot run past the end.
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[0], "VOICE:2");
  EXPECT_EQ(words[1], "RATE:1");
  EXPECT_EQ(words[2], "x");
  EXPECT_EQ(words[3], "\xff");
  EXPECT_EQ(words[4], "y");
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

TEST(WhiteSpace, ExactSet) {
  std::u32string set = U"\t\n\v\f\r \u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000";
  // Adds U+2000 to U+200A; U+200B, the zero-width space, stays out.
  for (char32_t c = 0x2000; c <= 0x200a; ++c) set.push_back(c);
  // Going through the whole code space catches characters wrongly accepted as well as those
  // missed. Surrogates are skipped, so no result is fixed for them.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    EXPECT_EQ(IsWhiteSpace(c), set.find(c) != std::u32string::npos)
        << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Upper, SimpleMapping) {
  EXPECT_EQ(ToUpper("ping"), "PING");
  EXPECT_EQ(ToUpper("p\xc4\xb1ng"), "PING");           // dotless i
  EXPECT_EQ(ToUpper("\xc5\xbftop"), "STOP");           // long s
  EXPECT_EQ(ToUpper("\xef\xac\x86"), "\xef\xac\x86");  // U+FB06 has no simple mapping
  // The invalid byte and the NUL pass through, and the letter after them is still mapped.
  EXPECT_EQ(ToUpper("a\xff\0b"s), "A\xff\0B"s);
  EXPECT_EQ(ToUpper("\xc3\xa9"), "\xc3\x89");
}

TEST(KeyFold, Table) {
  EXPECT_TRUE(KeyEqualFold("listen_port", "listen_port"));
  EXPECT_TRUE(KeyEqualFold("LISTEN_PORT", "listen_port"));
  EXPECT_TRUE(KeyEqualFold("li\xc5\xbften_port", "listen_port"));  // U+017F for s
  // The literal is split because a hex escape takes in every hex digit that follows, and E is one.
  EXPECT_TRUE(
      KeyEqualFold("\xe2\x84\xaa"
                   "EY",
                   "key"));                                         // U+212A for k
  EXPECT_FALSE(KeyEqualFold("l\xc4\xb1sten_port", "listen_port"));  // dotless i does not fold to i
  // A missing or an extra character at the end must both fail, so a common prefix is not enough.
  EXPECT_FALSE(KeyEqualFold("listen_por", "listen_port"));
  EXPECT_FALSE(KeyEqualFold("listen_portx", "listen_port"));
  EXPECT_FALSE(KeyEqualFold("listen-port", "listen_port"));
  EXPECT_FALSE(KeyEqualFold("\xef\xac\x86", "st"));  // full folding only
}

TEST(Errno, LowerCase) {
  // These are glibc's messages with the first letter in lower case.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ENETUNREACH), "network is unreachable");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
}

TEST(Path, CleanAndBase) {
  // ".." removes the name before it, is dropped at the root and is kept when nothing is left to
  // remove: in "a/../.." the first cancels a and the second remains.
  const std::pair<const char*, const char*> clean[] = {
      {"/mnt/ext/piper/../bin//piper", "/mnt/ext/bin/piper"},
      {"/mnt/ext/../shared/v.onnx", "/mnt/shared/v.onnx"},
      {"ext/./piper/lib/", "ext/piper/lib"},
      {"../x", "../x"},
      {"piper//lib/", "piper/lib"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"", "."},
      {"a/..", "."},
      {"//", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(BaseName("piper/voices/x.onnx"), "x.onnx");
  // Trailing slashes are ignored; an empty path gives "." and one of slashes alone gives "/".
  EXPECT_EQ(BaseName("dir/"), "dir");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName("plain"), "plain");
}

}  // namespace
}  // namespace vellaro
