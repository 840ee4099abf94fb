#include "sentences.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text.h"

namespace vellaro {
namespace {

using namespace std::string_literals;
using Pieces = std::vector<std::string>;

// The bytes of `s` that are not white space, in order.
std::string nonSpace(std::string_view s) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    const Rune r = DecodeRune(s, at);
    if (!(r.valid && IsWhiteSpace(r.cp))) out.append(s.substr(at, r.len));
    at += r.len;
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What every split must keep, whatever the text.
void expectInvariants(std::string_view text, const Pieces& pieces) {
  std::string joined;
  for (const std::string& p : pieces) {
    EXPECT_FALSE(p.empty());
    EXPECT_EQ(TrimSpace(p), p) << "untrimmed piece";
    for (size_t at = 0; at < p.size();) {
      const Rune r = DecodeRune(p, at);
      EXPECT_FALSE(r.valid && ((r.cp >= 0x0A && r.cp <= 0x0D) || r.cp == 0x85 || r.cp == 0x2028 ||
                               r.cp == 0x2029))
          << "line separator in " << Quote(p);
      at += r.len;
    }
    joined += p;
  }
  EXPECT_EQ(nonSpace(joined), nonSpace(text)) << Quote(text);
}

TEST(SentencesTest, CutsAfterSentenceMarks) {
  struct Case {
    std::string text;
    Pieces want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n\u3000", {}},
      {"Hello world.", {"Hello world."}},
      {"No mark at all", {"No mark at all"}},
      {"One. Two! Three? Four", {"One.", "Two!", "Three?", "Four"}},
      {"  Padded.   Both sides.  ", {"Padded.", "Both sides."}},
      // Marks inside a word, a number or a name do not end anything.
      {"Pi is 3.14 here. v1.2.3 ok", {"Pi is 3.14 here.", "v1.2.3 ok"}},
      {"Wait... what?! Really.", {"Wait...", "what?!", "Really."}},
      {"Well\u2026 maybe", {"Well\u2026", "maybe"}},
      {"Hi.\u00a0There", {"Hi.", "There"}},  // no-break space is white space
      {"He said \"Stop.\" Then (he left.) Done", {"He said \"Stop.\"", "Then (he left.)", "Done"}},
      {"Quoted \u201cend.\u201d Next", {"Quoted \u201cend.\u201d", "Next"}},
      {"A.\"B", {"A.\"B"}},
      // Full-width marks need no space after them.
      {"\u4f60\u597d\u3002\u4eca\u5929\u5f88\u597d\uff01\u771f\u7684\uff1f",
       {"\u4f60\u597d\u3002", "\u4eca\u5929\u5f88\u597d\uff01", "\u771f\u7684\uff1f"}},
      {"\u300c\u306f\u3044\u3002\u300d\u3068\u8a00\u3063\u305f\u3002",
       {"\u300c\u306f\u3044\u3002\u300d", "\u3068\u8a00\u3063\u305f\u3002"}},
      // Line separators become spaces, CR LF a single one.
      {"Line one\nstill one. Next\r\nline.", {"Line one still one.", "Next line."}},
      {"a\u2028b\u2029c\u0085d\ve\ff. x", {"a b c d e f.", "x"}},
      {"Tabs\tstay.", {"Tabs\tstay."}},
      {"Lone dot\n.\nEnd", {"Lone dot .", "End"}},
      // Invalid UTF-8 passes through and never counts as white space.
      {"bad \xff. ok\xfe"s, {"bad \xff.", "ok\xfe"}},
      {"a.\xc3 b"s, {"a.\xc3 b"}},
      {"cut\xe2\x80. x"s, {"cut\xe2\x80.", "x"}},
      {"nul\0byte. x"s, {"nul\0byte."s, "x"}},
  };
  for (const Case& c : cases) {
    const Pieces got = SplitSentences(c.text);
    EXPECT_EQ(got, c.want) << Quote(c.text);
    expectInvariants(c.text, got);
  }
}

TEST(SentencesTest, CutsAFirstLongSentenceAtItsFirstClause) {
  struct Case {
    std::string text;
    Pieces want;
  };
  const std::string longTail = "please stand back from the edge of platform number two";
  const Case cases[] = {
      {"Attention, the train to the north now arriving, " + longTail + ". Thanks.",
       {"Attention,", "the train to the north now arriving, " + longTail + ".", "Thanks."}},
      // 60 characters or fewer: no cut.
      {"Attention, the train to the north is now arriving here.",
       {"Attention, the train to the north is now arriving here."}},
      // Characters, not bytes: 50 two-byte letters are 50 characters.
      {repeat("\u00e9", 50) + ", done.", {repeat("\u00e9", 50) + ", done."}},
      {repeat("\u00e9", 59) + ", done.", {repeat("\u00e9", 59) + ",", "done."}},
      // Only the first piece; a mark without white space after it is no place.
      {"Short one. " + longTail + ", and more words " + longTail,
       {"Short one.", longTail + ", and more words " + longTail}},
      {"Numbers 1,000,000 and 2:30 are no places to cut at all in this first sentence",
       {"Numbers 1,000,000 and 2:30 are no places to cut at all in this first sentence"}},
      {"\u6211\u4eec\u73b0\u5728\u5f00\u59cb\uff0c" + std::string(60, 'a'),
       {"\u6211\u4eec\u73b0\u5728\u5f00\u59cb\uff0c", std::string(60, 'a')}},
  };
  for (const Case& c : cases) {
    const Pieces got = SplitSentences(c.text);
    EXPECT_EQ(got, c.want) << Quote(c.text);
    expectInvariants(c.text, got);
  }
}

TEST(SentencesTest, CutsLongSentencesIntoPartsWithinTheLimit) {
  // 30 clauses of 27 characters each, behind a short first sentence.
  std::string clauses;
  for (int i = 10; i < 40; ++i) clauses += "clause number " + std::to_string(i) + " has words, ";
  const std::string text = "Hello. " + clauses + "end.";
  const Pieces got = SplitSentences(text);
  expectInvariants(text, got);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "Hello.");
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LE(got[i].size(), kLongPiece) << got[i];
    // As late as the limit allows: the next clause would not have fitted.
    if (i + 1 < got.size()) {
      EXPECT_GT(got[i].size() + 28, kLongPiece) << got[i];
    }
  }

  // A sentence with no place to cut stays whole; one whose first place comes
  // late is cut there.
  const std::string words = "word " + std::string(250, 'w');
  EXPECT_EQ(SplitSentences("Hi. " + words), (Pieces{"Hi.", words}));
  EXPECT_EQ(SplitSentences("Hi. " + words + "; tail"), (Pieces{"Hi.", words + ";", "tail"}));
}

// Arbitrary bytes, weighted towards marks, spaces and multi-byte pieces.
TEST(SentencesTest, KeepsEveryNonSpaceByteOfAnyText) {
  const std::vector<std::string> atoms = {
      ".",      "!",      "?",      ",",    ";",        ":",      " ",      "\n",
      "\r\n",   "\"",     ")",      "a",    "bc",       "\u2026", "\u3002", "\uff0c",
      "\u2028", "\u00a0", "\u00e9", "\xff", "\xe2\x80", "\xc3",   "\0"s,    "\u201d"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) text += atoms[rng() % atoms.size()];
    expectInvariants(text, SplitSentences(text));
    expectInvariants(text, PacePieces(SplitSentences(text)));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(SentencesTest, LaterPiecesGrowNoFasterThanPlaybackCovers) {
  struct Case {
    std::string name;
    Pieces in;
    Pieces want;
  };
  const Case cases[] = {
      {"within the bound", {"Short.", "Also short."}, {"Short.", "Also short."}},
      // 54 characters first: the second may have 54 + 54/5 = 64.
      {"at a word",
       {"Welcome aboard the morning service to the city centre.",
        "This train will call at all stations except Riverside and Old Market."},
       {"Welcome aboard the morning service to the city centre.",
        "This train will call at all stations except", "Riverside and Old Market."}},
      {"a clause mark first",
       {"Welcome aboard the morning service to the city centre.",
        "This train calls at all stations, except Riverside and Old Market today."},
       {"Welcome aboard the morning service to the city centre.",
        "This train calls at all stations,", "except Riverside and Old Market today."}},
      // Parts under 20 characters are not cut off; past a bound that small,
      // the shortest part that may be is.
      {"no room", {"Hi.", "Words that never end here"}, {"Hi.", "Words that never end here"}},
      {"small bound",
       {"Hi.", "Words that never end here and there and everywhere"},
       {"Hi.", "Words that never end", "here and there and everywhere"}},
      {"one long word",
       {"Hello there.", std::string(100, 'x')},
       {"Hello there.", std::string(100, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PacePieces(c.in), c.want);
  }
  // Each later piece keeps within its bound wherever there is room to cut.
  const Pieces paced = PacePieces(SplitSentences(
      "Welcome aboard the morning service to the city centre. Please keep your belongings with "
      "you at all times and report anything unusual to a member of staff, or call the number on "
      "the posters in every car. The buffet car is located in the middle of the train."));
  size_t before = paced.front().size();
  for (size_t i = 1; i < paced.size(); ++i) {
    EXPECT_LE(paced[i].size(), paced.front().size() + before / kGrowthDivisor) << paced[i];
    before += paced[i].size();
  }
}

}  // namespace
}  // namespace vellaro
