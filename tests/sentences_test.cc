// SPDX-License-Identifier: MIT
#include "sentences.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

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

bool endsAtMark(std::string_view p) {
  Rune last;
  for (size_t at = 0; at < p.size(); at += last.len) last = DecodeRune(p, at);
  if (!last.valid) return false;
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(last.cp));
  return cat == UTF8PROC_CATEGORY_PE || cat == UTF8PROC_CATEGORY_PF ||
         std::u32string_view(U".!?\u2026\u3002\uff01\uff1f,;:\uff0c\uff1b\uff1a\"')]}")
                 .find(last.cp) != std::u32string_view::npos;
}

// What every split must keep, whatever the text.
void expectInvariants(std::string_view text, const Pieces& pieces) {
  std::string joined;
  for (const std::string& p : pieces) {
    if (&p != &pieces.back()) {
      EXPECT_TRUE(endsAtMark(p)) << "cut at no mark: " << Quote(p);
    }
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
      {"Pi is 3.14 here. V1.2.3 ok", {"Pi is 3.14 here.", "V1.2.3 ok"}},
      // An ellipsis is a pause within the sentence.
      {"Wait... what?! Really.", {"Wait... what?!", "Really."}},
      {"Well\u2026 maybe", {"Well\u2026 maybe"}},
      {"Two.. dots. End", {"Two..", "dots.", "End"}},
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
      {"a\u2028b\u2029c\u0085d\ve\ff. X", {"a b c d e f.", "X"}},
      {"Tabs\tstay.", {"Tabs\tstay."}},
      {"Lone dot\n.\nEnd", {"Lone dot .", "End"}},
      // Invalid UTF-8 passes through and never counts as white space.
      {"bad \xff. Ok\xfe"s, {"bad \xff.", "Ok\xfe"}},
      {"a.\xc3 b"s, {"a.\xc3 b"}},
      {"cut\xe2\x80. X"s, {"cut\xe2\x80.", "X"}},
      {"nul\0byte. X"s, {"nul\0byte."s, "X"}},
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
      {"Short one. So " + longTail + ", and more words " + longTail,
       {"Short one.", "So " + longTail + ", and more words " + longTail}},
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
  const std::string text = "Hello. The " + clauses + "end.";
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
  const std::string words = "Word " + std::string(250, 'w');
  EXPECT_EQ(SplitSentences("Hi. " + words), (Pieces{"Hi.", words}));
  EXPECT_EQ(SplitSentences("Hi. " + words + "; tail"), (Pieces{"Hi.", words + ";", "tail"}));
}

// Arbitrary bytes, weighted towards marks, spaces and multi-byte pieces.
TEST(SentencesTest, KeepsEveryNonSpaceByteOfAnyText) {
  const std::vector<std::string> atoms = {
      ".",        "!",    "?",   ",",      ";",      ":",      " ",      "\n",     "\r\n",   "\"",
      ")",        "a",    "bc",  "\u2026", "\u3002", "\uff0c", "\u2028", "\u00a0", "\u00e9", "\xff",
      "\xe2\x80", "\xc3", "\0"s, "\u201d", "Dr",     "p",      "M",      "5",      "\u201c"};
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
  const std::string first = "Welcome aboard the morning service to the city centre.";
  const Case cases[] = {
      {"within the bound", {"Short.", "Also short."}, {"Short.", "Also short."}},
      // 54 characters first: the second may have 54 + 54/5 = 64.
      {"a clause mark first",
       {first, "This train calls at all stations, except Riverside and Old Market today."},
       {first, "This train calls at all stations,", "except Riverside and Old Market today."}},
      {"the latest clause mark within the bound",
       {first, "This train calls at Ash, Elm, Oak and Pine, except on Sundays and holidays."},
       {first, "This train calls at Ash, Elm, Oak and Pine,", "except on Sundays and holidays."}},
      // Past a bound too small for any part, the shortest part that may be
      // cut off; parts under 20 characters are not.
      {"small bound",
       {"Hi.", "Words that never end here, and there and everywhere, and on"},
       {"Hi.", "Words that never end here,", "and there and everywhere, and on"}},
      {"no room", {"Hi.", "Words, that never end here"}, {"Hi.", "Words, that never end here"}},
      // No clause mark: no cut, however far over the bound.
      {"no mark at all",
       {first, "This train will call at all stations except Riverside and Old Market."},
       {first, "This train will call at all stations except Riverside and Old Market."}},
      {"one long word",
       {"Hello there.", std::string(100, 'x')},
       {"Hello there.", std::string(100, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pieces got = PacePieces(c.in);
    EXPECT_EQ(got, c.want);
    std::string text;
    for (const std::string& p : c.in) text += p + " ";
    expectInvariants(text, got);
  }
  // The bound grows with what came before: later parts may be longer.
  std::string clauses;
  for (int i = 10; i < 40; ++i) clauses += "clause number " + std::to_string(i) + " has words, ";
  const Pieces paced = PacePieces({"Hello there, and welcome aboard.", clauses + "end."});
  ASSERT_GE(paced.size(), 4u);
  size_t before = paced.front().size();
  for (size_t i = 1; i + 1 < paced.size(); ++i) {
    EXPECT_LE(paced[i].size(), paced.front().size() + before / kGrowthDivisor) << paced[i];
    before += paced[i].size();
  }
  EXPECT_GT(paced[paced.size() - 2].size(), paced[1].size());
}

// A piece ends only where a listener hears a break anyway: a sentence end or
// a clause mark, never a bare word or a "." inside a sentence.
TEST(SentencesTest, CutsOnlyWhereAListenerExpectsABreak) {
  struct Case {
    std::string text;
    Pieces want;  // what the streaming job sends: SplitSentences, then PacePieces
  };
  const std::string arriving =
      "The train now arriving at platform 4 is the delayed 17:42 service from London Kings Cross "
      "to Edinburgh Waverley";
  const Case cases[] = {
      // A lower-case word or a digit after a lone "." continues the sentence.
      {"The last train leaves at 3.30 p.m. on Platform 2 today.",
       {"The last train leaves at 3.30 p.m. on Platform 2 today."}},
      {"Go down Station Rd. in the U.S. and visit the museum.",
       {"Go down Station Rd. in the U.S. and visit the museum."}},
      {"Bring a form of ID, e.g. the card. Thanks.",
       {"Bring a form of ID, e.g. the card.", "Thanks."}},
      {"See page No. 5 now.", {"See page No. 5 now."}},
      {"It was built in 1901. 12 trains stop here.",
       {"It was built in 1901. 12 trains stop here."}},
      {"It ends with p.m.", {"It ends with p.m."}},
      {"Arrives at 5 p.m. Then it leaves.", {"Arrives at 5 p.m.", "Then it leaves."}},
      // A title before a name, in any case, with or without quotes.
      {"Dr. Smith is here.", {"Dr. Smith is here."}},
      {"Mr. Jones. Mrs. Jones. Ms. Lee.", {"Mr. Jones.", "Mrs. Jones.", "Ms. Lee."}},
      {"Ask DR. SMITH or prof. Black.", {"Ask DR. SMITH or prof. Black."}},
      {"Meet (Dr. \u201cAnn\u201d Ray) at St. Pancras.",
       {"Meet (Dr. \u201cAnn\u201d Ray) at St. Pancras."}},
      {"Mt. \u00c9tienne and Jr. \u00c5sa.", {"Mt. \u00c9tienne and Jr. \u00c5sa."}},
      // A title only counts as a whole word; a title that ends a sentence
      // joins the next, the price of never cutting between title and name.
      {"Talk to the Editor. Then go.", {"Talk to the Editor.", "Then go."}},
      {"Call the Dr. Then go.", {"Call the Dr. Then go."}},
      {"It left on the 1st. Then it came.", {"It left on the 1st.", "Then it came."}},
      {"Ask \u00e9Dr. Then go.", {"Ask \u00e9Dr.", "Then go."}},
      {"I said Mr. 5 times.", {"I said Mr. 5 times."}},
      {"Ask the Dr. \"Why?\" Fine.", {"Ask the Dr. \"Why?\"", "Fine."}},
      // Other marks, and a lone "." before a capital, still end sentences.
      {"Really? no. Stop! now", {"Really?", "no.", "Stop!", "now"}},
      {"Wait... what? Go\u2026 on.", {"Wait... what?", "Go\u2026 on."}},
      {"It is late. Please hurry.", {"It is late.", "Please hurry."}},
      {"\u4f60\u597d\u3002a", {"\u4f60\u597d\u3002", "a"}},
      // No cut at a bare word, however long the sentence or short the first
      // piece; numbers such as "17:42" are no clause marks.
      {"Hi. " + arriving + ".", {"Hi.", arriving + "."}},
      {"Mr. Jones, please come to the ticket office?",
       {"Mr. Jones, please come to the ticket office?"}},
      {"Attention please. " + arriving + ", calling at York and Newcastle.",
       {"Attention please.", arriving + ",", "calling at York and Newcastle."}},
      {"Hi. " + repeat("Word ", 200) + "end.", {"Hi.", repeat("Word ", 200) + "end."}},
  };
  for (const Case& c : cases) {
    const Pieces got = PacePieces(SplitSentences(c.text));
    EXPECT_EQ(got, c.want) << Quote(c.text);
    expectInvariants(c.text, got);
  }
}

// Where the engine's own phonemiser would not end a sentence, no piece ends:
// quotes and brackets before a lower-case word, initials, titles of the
// voice's language, a clause mark right after an abbreviation.
TEST(SentencesTest, CutsOnlyWhereTheEngineEndsASentenceToo) {
  struct Case {
    std::string language;
    std::string text;
    Pieces want;  // SplitSentences, then PacePieces
  };
  const std::string nb = "\u00a0";  // French puts a no-break space inside guillemets
  const Case cases[] = {
      {"en-us",
       "\"Mind the gap!\" he shouted. Then he left.",
       {"\"Mind the gap!\" he shouted.", "Then he left."}},
      {"en-us",
       "\"Is everyone on board?\" and then the doors closed.",
       {"\"Is everyone on board?\" and then the doors closed."}},
      {"en-us", "(Is it late?) yes. (Really?) Yes.", {"(Is it late?) yes.", "(Really?)", "Yes."}},
      {"en-us", "\u201cStop!\u201d she said.", {"\u201cStop!\u201d she said."}},
      {"en-us", "\"Stop!\" Then go.", {"\"Stop!\"", "Then go."}},
      // A clause mark right after an abbreviation's "." is no place.
      {"en-gb",
       "The service will now depart at approximately 4.35 p.m., which is twenty minutes later "
       "than planned, from platform six.",
       {"The service will now depart at approximately 4.35 p.m., which is twenty minutes later "
        "than planned,",
        "from platform six."}},
      {"en-gb",
       "Bring maps, pens, etc., and water; thanks, everyone, for listening so closely.",
       {"Bring maps,", "pens, etc., and water;", "thanks, everyone, for listening so closely."}},
      // Initials stay with the name, and after a title too.
      {"en-gb",
       "Would passenger J. R. Smith please come to the desk.",
       {"Would passenger J. R. Smith please come to the desk."}},
      {"en-gb",
       "Would Mr. A. K. Patel please come forward.",
       {"Would Mr. A. K. Patel please come forward."}},
      {"en-gb", "Ask J.R. Smith now.", {"Ask J.R. Smith now."}},
      // The last letter of an abbreviation is neither title nor initial.
      {"fr-fr",
       "Arrivée à 5 p.m. Ensuite le train part.",
       {"Arrivée à 5 p.m.", "Ensuite le train part."}},
      // French titles, and a closing guillemet set off by a space.
      {"fr-fr",
       "M. Dupont et Mme Martin attendent Mlle Durand et le Dr. Petit.",
       {"M. Dupont et Mme Martin attendent Mlle Durand et le Dr. Petit."}},
      {"fr-fr",
       "\u00ab" + nb + "Attention au d\u00e9part" + nb + "!" + nb + "\u00bb a cri\u00e9 M. Dupont.",
       {"\u00ab" + nb + "Attention au d\u00e9part" + nb + "!" + nb +
        "\u00bb a cri\u00e9 M. Dupont."}},
      {"fr-fr",
       "\u00ab Fermez les portes ! \u00bb Puis le train part.",
       {"\u00ab Fermez les portes ! \u00bb", "Puis le train part."}},
      // Each language its own titles; no language, all of them.
      {"en-us", "Ask Mme. Then go.", {"Ask Mme.", "Then go."}},
      {"fr", "Demandez \u00e0 M. Dupont.", {"Demandez \u00e0 M. Dupont."}},
      {"", "Ask Mme. Dupont. Then go.", {"Ask Mme. Dupont.", "Then go."}},
      {"de",
       "Bitte Hr. Meier und Fr. Schulz zur Info.",
       {"Bitte Hr. Meier und Fr. Schulz zur Info."}},
      {"en-us", "Ask Hr. Meier.", {"Ask Hr.", "Meier."}},
      {"en-us+m3", "Dr. Who is here.", {"Dr. Who is here."}},
  };
  for (const Case& c : cases) {
    const Pieces got = PacePieces(SplitSentences(c.text, c.language));
    EXPECT_EQ(got, c.want) << c.language << " " << Quote(c.text);
    expectInvariants(c.text, got);
  }
}

TEST(SentencesTest, TellsClausesFromSentenceEnds) {
  struct Case {
    std::string piece;
    bool clause;
  };
  const Case cases[] = {
      {"Attention,", true},
      {"Please note:", true},
      {"He said \"wait,\"", true},
      {"\u6211\u4eec\u73b0\u5728\u5f00\u59cb\uff0c", true},
      {"Done.", false},
      {"Really?\u201d", false},
      {"No mark at all", false},
      {"1,000", false},
      {"Odd \xff", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EndsClause(c.piece), c.clause) << Quote(c.piece);
  // What the splitter cuts at clause marks, and only that, ends a clause.
  const std::string text =
      "Attention, the train to the north now arriving, please stand back "
      "from the edge of platform number two. Thanks, all.";
  std::vector<bool> clauses;
  for (const std::string& p : PacePieces(SplitSentences(text))) clauses.push_back(EndsClause(p));
  EXPECT_EQ(clauses, (std::vector<bool>{true, true, false, false}));
}

TEST(SentencesTest, WeighsAPieceByWhatTheEngineWillSay) {
  struct Case {
    std::string text;
    size_t want;
  };
  constexpr size_t D = kDigitWeight, C = kClausePauseWeight, S = kSentencePauseWeight;
  constexpr size_t L = kSentenceSilenceWeight;  // after a piece that is not a clause
  const Case cases[] = {
      {"", 0},
      {"a  \t b", 2 + L},  // white space has no sound
      {"caf\u00e9", 4 + L},
      {"\xff\xfe", 2 + L},           // an invalid byte counts as a character
      {"U.S.A", 5 + L},              // initials are letters, not "dot"s
      {"Mr. Jones", 6 + S + 5 + L},  // no vowel: "Mr" said as more than two letters
      {"York; Darlington;", 4 + C + 10 + C},
      {"Stop!?\" Then", 4 + S + 4 + L},  // a run of marks, closer included, is one pause
      // "three point three zero p m on": digits after a point are read one by one.
      {"3.30 p.m. on", 5 + 5 + 2 * D + 3 + S + 2 + L},
      {"0800", 4 * D + L},                                      // a leading zero: digit by digit
      {"12345678901", 11 * D + L},                              // too long to be read as a number
      {"\u4f60\u597d\u3002\u518d\u89c1\uff0c", 2 + S + 2 + C},  // wide marks need no space
  };
  for (const Case& c : cases) EXPECT_EQ(SpokenWeight(c.text), c.want) << c.text;
}

// A piece's weight stands for its audio: the engine takes as long per unit
// over spelled-out text (numbers, addresses, letters) as over plain words, or
// the player runs dry on the piece foretold short. The seconds are espeak-ng
// 1.51's audio for each piece (en-us at 175 words a minute, the speed the
// demo engine speaks at), plus piper's 0.2 s after a piece that is not a
// clause: a fact measured once, not a clock read by the test.
TEST(SentencesTest, WeighsSpelledOutTextAsLongAsItIsSaid) {
  struct Case {
    const char* text;
    double seconds;
  };
  const Case plain = {"We would like to remind all passengers that smoking is not permitted.",
                      3.981};
  const Case cases[] = {
      {"Please visit www.example-rail.co.uk/live-departures,", 5.349},
      {"or e-mail help@example-rail.co.uk.", 3.575},
      {"Please call our help line on 0800 123 4567.", 6.877},
      {"The fare is \u00a34.50.", 2.672},
      {"Trains leave at 17:42 and 17:58.", 4.014},
      {"Only 12345 seats left.", 3.740},
      {"Call 01234 567890 today.", 5.504},
      {"The year 2026.", 2.316},
      {"Listen to the BBC.", 1.650},
      {"Platform 2.", 1.387},
  };
  const double perUnit = plain.seconds / static_cast<double>(SpokenWeight(plain.text));
  for (const Case& c : cases) {
    const double foretold = perUnit * static_cast<double>(SpokenWeight(c.text));
    EXPECT_GT(foretold, 0.8 * c.seconds) << c.text;
    EXPECT_LT(foretold, 1.25 * c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace vellaro
