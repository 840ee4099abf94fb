// SPDX-License-Identifier: MIT
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace vellaro {
namespace {

using namespace std::string_literals;

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xef\xbf\xbd";

struct StringCase {
  std::string json;
  bool ok;
  std::string want;  // the decoded text, or a piece of the failure text
};

TEST(JsonString, Decoding) {
  // Cases with a NUL byte need the s suffix: as a plain literal, the text would end at the NUL and
  // test a missing closing quote instead. Columns start at 1 and point at the offending character,
  // so in "\x41" the quote is 1, the backslash 2 and the reported x 3.
  const StringCase cases[] = {
      {R"("plain")", true, "plain"},
      {R"("\"\\\/\b\f\n\r\t")", true, "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9\u0000x")", true, "\xc3\xa9\xc3\x89\0x"s},
      {R"("\ud83d\ude00")", true, "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", true, "\xf0\x9f\x98\x80"},
      // Unpaired surrogate escapes: one U+FFFD each, the next escape read alone.
      {R"("\ud800")", true, kFffd},
      {R"("\udc00x")", true, kFffd + "x"},
      {R"("\ud800\u0041")", true, kFffd + "A"},
      {R"("\ud800\ud800\udc00")", true, kFffd + "\xf0\x90\x80\x80"},
      {R"("\udc00\ud800")", true, kFffd + kFffd},
      // Invalid UTF-8: one U+FFFD per byte that starts no valid sequence.
      {"\"a\xff\xfe\"", true, "a" + kFffd + kFffd},
      {"\"\xe6\x97\"", true, kFffd + kFffd},                          // truncated sequence
      {"\"\xed\xa0\x80\"", true, kFffd + kFffd + kFffd},              // encoded surrogate
      {"\"\xc0\xaf\"", true, kFffd + kFffd},                          // overlong
      {"\"\xf4\x90\x80\x80\"", true, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\"\xe6\x97\xa5\x7f\xe2\x80\xa8\"", true, "\xe6\x97\xa5\x7f\xe2\x80\xa8"},
      {"\"a\nb\"", false, "line 1, column 3: control character \"\\n\" in string"},
      {"\"\x01\"", false, "control character \"\\x01\""},
      {"\"a\0\""s, false, "control character \"\\x00\""},
      {R"("\x41")", false, "line 1, column 3: invalid escape character \"x\""},
      {R"("\u12")", false, "four hex digits"},
      {R"("\u12G4")", false, "four hex digits"},
      {R"("\U0041")", false, "invalid escape"},
      {R"("abc)", false, "line 1, column 5: unexpected end of input in string"},
      {R"("abc\)", false, "end of input"},
      {"'abc'", false, "line 1, column 1: expected a value, found \"'\""},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    auto got = r.ReadString();
    // A mismatch can go either way, so the message asks for the failure text only when there is
    // one.
    ASSERT_EQ(got.ok(), c.ok) << c.json << (got.ok() ? "" : " -> " + got.text());
    if (c.ok) {
      EXPECT_EQ(got.value(), c.want) << c.json;
      // Finish shows that ReadString took the closing quote too and left nothing behind it.
      EXPECT_TRUE(r.Finish().ok()) << c.json;
    } else {
      EXPECT_NE(got.text().find(c.want), std::string::npos) << c.json << " -> " << got.text();
    }
  }
}

// What the engine's input lines are made of: a string that a strict reader
// (and piper) accepts, holds no line break, and reads back as the text, but
// for bytes that are not valid UTF-8.
TEST(JsonString, Writing) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\r\tc\b\f", R"("a\nb\r\tc\b\f")"},
      {"\x01\x1f\x7f"s + '\0', R"("\u0001\u001f)"
                               "\x7f"
                               R"(\u0000")"},
      {"\xe6\x97\xa5 \xe2\x80\xa8 \xf0\x9f\x98\x80",
       "\"\xe6\x97\xa5 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      {"a\xff\xe6\x97", "\"a" + kFffd + kFffd + kFffd + "\""},
      {"\xed\xa0\x80", "\"" + kFffd + kFffd + kFffd + "\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the function appends and keeps what the string already holds.
    std::string out = "x";
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, "x" + c.json);
  }
  // Every byte value, alone and after a lead byte, reads back exactly.
  for (int a = 0; a < 256; ++a) {
    // After the lead byte 0xc3, only 0x80 to 0xbf complete a character. Any other byte must still
    // be treated on its own: with a quote (0x22), the lead byte becomes U+FFFD and the quote is
    // escaped, not swallowed. The backslash and quote at the end show that the writer is back in
    // step.
    for (const std::string& text :
         {std::string(1, static_cast<char>(a)), "\xc3"s + static_cast<char>(a) + "\\\""}) {
      std::string out;
      AppendJsonString(out, text);
      EXPECT_EQ(out.find('\n'), std::string::npos);
      JsonReader r(out);
      Result<std::string> back = r.ReadString();
      ASSERT_TRUE(back.ok()) << a << ": " << back.text();
      EXPECT_TRUE(r.Finish().ok());
      std::string want;
      // The decoded text cannot simply be compared with the input, since an invalid byte comes
      // back as U+FFFD. For 0xff the output is a quoted U+FFFD, and writing what was read back
      // must give the same output again.
      AppendJsonString(want, back.value());
      EXPECT_EQ(want, out) << a;
    }
  }
}

struct SkipCase {
  std::string json;
  std::string error;  // empty when the text is valid; else a piece of the failure text
};

// SkipValue followed by Finish accepts exactly the valid JSON texts.
TEST(JsonSkip, Syntax) {
  // Lone surrogate escapes and invalid UTF-8 are accepted inside a string, as when decoding, but a
  // stray byte outside one is an error. Repeated and empty member names are valid. A number ends
  // where the grammar ends it: in [01] the zero is complete, so the complaint is about the 1.
  const SkipCase cases[] = {
      {"null", ""},
      {" \t\r\n true \n", ""},
      {"false", ""},
      {"0", ""},
      {"-0", ""},
      {"-12.50e+3", ""},
      {"1E-2", ""},
      {"\"\\ud800\xff\"", ""},
      {"[]", ""},
      {"{}", ""},
      {R"([1, "a", null, [], {}, {"b": [true, false]}])", ""},
      {R"({"a": {"a": 1, "a": [{"": ""}]}, "z": -1})", ""},
      {"", "line 1, column 1: expected a value, found end of input"},
      {"   ", "expected a value, found end of input"},
      {"\xef\xbb\xbf{}", "line 1, column 1: expected a value, found \"\\ufeff\""},
      {"\xff", "expected a value, found \"\\xff\""},
      {"[1,]", "line 1, column 4: expected a value, found \"]\""},
      {R"({"a": 1,})", "expected a string as member name, found \"}\""},
      {"[1 2]", "expected ',' or ']' after array element, found \"2\""},
      {R"({"a" 1})", "expected ':' after member name"},
      {"{1: 2}", "expected a string as member name"},
      {"{'a': 2}", "expected a string as member name"},
      {"[01]", "found \"1\""},
      {"-", "expected a digit in number"},
      {"+1", "expected a value"},
      {".5", "expected a value"},
      {"1.", "expected a digit after decimal point"},
      {"1.e3", "expected a digit after decimal point"},
      {"1e", "expected a digit in exponent"},
      {"1e+", "expected a digit in exponent"},
      {"NaN", "expected a value"},
      {"nul", "line 1, column 4: expected \"null\", found end of input"},
      {"nulL", "expected \"null\", found \"L\""},
      {"tru", "expected \"true\""},
      {"nulll", "line 1, column 5: expected end of input after the value, found \"l\""},
      {"{} {}", "expected end of input after the value"},
      {"{} // note", "expected end of input after the value, found \"/\""},
      {"/* note */ {}", "expected a value, found \"/\""},
      {"[1, 2", "expected ',' or ']' after array element, found end of input"},
      {R"({"a": [1, {"b": )", "expected a value, found end of input"},
      {"[\"a\" \xff]", "found \"\\xff\""},
      {"[1]\xc2\xa0", "found \"\\u00a0\""},  // no-break space is not JSON white space
      {"[1]\f", "found \"\\f\""},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    Status s = r.SkipValue();
    // SkipValue stops after one value, so trailing text is for Finish to find: "{} {}" passes the
    // first call and fails the second. Finish runs only after a success, so the first failure is
    // the one compared.
    if (s.ok()) s = r.Finish();
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.json << " -> " << (s.ok() ? "" : s.text());
    } else {
      ASSERT_FALSE(s.ok()) << c.json;
      EXPECT_NE(s.text().find(c.error), std::string::npos) << c.json << " -> " << s.text();
    }
  }
}

// Nesting is bounded by nothing but the text: no recursion, no stack overflow.
TEST(JsonSkip, DeepNesting) {
  // One call frame per level would overrun a usual thread stack at this depth.
  constexpr size_t kDepth = 1'000'000;
  const std::string closed = std::string(kDepth, '[') + std::string(kDepth, ']');
  JsonReader r(closed);
  EXPECT_TRUE(r.SkipValue().ok());
  EXPECT_TRUE(r.Finish().ok());

  const std::string unclosed(kDepth, '[');
  JsonReader u(unclosed);
  Status s = u.SkipValue();
  ASSERT_FALSE(s.ok());
  // The column is one past the million brackets, where the next value should have started.
  EXPECT_EQ(s.text(), "line 1, column 1000001: expected a value, found end of input");

  std::string objects;
  // Each round opens an object and an array, 200,000 levels in all. With the two kinds
  // alternating, the reader has to know for each level which bracket closes it.
  for (size_t i = 0; i < kDepth / 10; ++i) objects += "{\"a\":[";
  objects += "null";
  for (size_t i = 0; i < kDepth / 10; ++i) objects += "]}";
  JsonReader o(objects);
  EXPECT_TRUE(o.SkipValue().ok());
  EXPECT_TRUE(o.Finish().ok());
}

TEST(JsonReader, PositionsCountLinesAndCharacters) {
  // Columns count characters, not bytes. In the second line the two-byte letters stand at columns
  // 4 and 6 and the three-byte one at 12, which puts x at 16; counted in bytes it would be 20.
  const std::string text = "{\n  \"\xc3\xa9t\xc3\xa9\": [\"\xe6\x97\xa5\", x]\n}";
  JsonReader r(text);
  Status s = r.SkipValue();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "line 2, column 16: expected a value, found \"x\"");
}

// Walks the text the way a caller does: Begin, then Next before each item, then a read that
// consumes the item's value before the next call. A repeated name is reported each time, so what
// to do about duplicates is left to the caller.
TEST(JsonReader, MembersAndElementsInOrder) {
  JsonReader r(R"( {"k": [1, "two"], "k": null} )");
  ASSERT_TRUE(r.BeginObject().ok());
  std::string key;
  // The flag is true only for the first call after Begin, where no comma may precede the item;
  // later calls pass false.
  auto more = r.NextMember(true, key);
  ASSERT_TRUE(more.ok() && more.value());
  EXPECT_EQ(key, "k");
  ASSERT_TRUE(r.BeginArray().ok());
  auto el = r.NextElement(true);
  ASSERT_TRUE(el.ok() && el.value());
  auto n = r.ReadNumber();
  ASSERT_TRUE(n.ok());
  // ReadNumber gives the number as it is spelled, not converted; JsonInteger is what turns such
  // text into an integer.
  EXPECT_EQ(n.value(), "1");
  el = r.NextElement(false);
  ASSERT_TRUE(el.ok() && el.value());
  auto str = r.ReadString();
  ASSERT_TRUE(str.ok());
  EXPECT_EQ(str.value(), "two");
  // A false value means that the closing bracket has been read, so the next call goes on with the
  // enclosing object.
  el = r.NextElement(false);
  ASSERT_TRUE(el.ok());
  EXPECT_FALSE(el.value());
  more = r.NextMember(false, key);
  ASSERT_TRUE(more.ok() && more.value());
  EXPECT_EQ(key, "k");
  // Peek tells the kind without consuming the value, which ReadLiteral still has to read.
  auto kind = r.Peek();
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(kind.value(), JsonKind::Null);
  EXPECT_TRUE(r.ReadLiteral().ok());
  more = r.NextMember(false, key);
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(more.value());
  EXPECT_TRUE(r.Finish().ok());
}

// One past either end of the 64-bit range gives nullopt, not a wrapped or clamped number. The
// lower end has a magnitude one larger than INT64_MAX, so reading the digits as a positive int64_t
// and negating afterwards would lose it.
TEST(JsonInteger, Range) {
  EXPECT_EQ(JsonInteger("0"), 0);
  EXPECT_EQ(JsonInteger("-0"), 0);
  EXPECT_EQ(JsonInteger("7800"), 7800);
  EXPECT_EQ(JsonInteger("-5"), -5);
  EXPECT_EQ(JsonInteger("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(JsonInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(JsonInteger("9223372036854775808"), std::nullopt);
  EXPECT_EQ(JsonInteger("-9223372036854775809"), std::nullopt);
  // The spelling decides, not the value: a fraction or an exponent is refused even where the
  // number is whole, as 1e3 is 1000.
  EXPECT_EQ(JsonInteger("7800.0"), std::nullopt);
  EXPECT_EQ(JsonInteger("1e3"), std::nullopt);
  EXPECT_EQ(JsonInteger("1E3"), std::nullopt);
}

}  // namespace
}  // namespace vellaro
