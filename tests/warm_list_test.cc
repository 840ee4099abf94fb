// SPDX-License-Identifier: MIT
#include "warm_list.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sentences.h"
#include "testutil.h"

namespace vellaro {
namespace {

// A request in a form that shows every field a warm line can set.
std::string WarmShown(const WarmText& t) {
  // FormatRequest shows scales to two decimals and leaves out those that are zero, so the rows see
  // them only that far.
  return std::to_string(t.line) + ": " + t.req.FormatRequest();
}

std::vector<std::string> WarmShownAll(const WarmList& list) {
  std::vector<std::string> out;
  for (const WarmText& t : list.texts) out.push_back(WarmShown(t));
  return out;
}

TEST(WarmList, LinesReadAsDatagramsOrAsPlainText) {
  const struct {
    const char* what;
    // The row with a NUL gives its length, 11 bytes, because the constructor without one would
    // stop after the 7 bytes before the NUL.
    std::string content;
    std::vector<std::string> texts;  // WarmShown of each
  } cases[] = {
      {"plain line", "Mind the gap.", {"1: SPEAK VOICE:1 TEXT:\"Mind the gap.\""}},
      {"request grammar",
       "VOICE:2 RATE:1.2 NOISE:0.5 TEXT:Mind the gap.",
       {"1: SPEAK VOICE:2 RATE:1.20 NOISE:0.50 TEXT:\"Mind the gap.\""}},
      {"marker in any case, inside a word",
       "voice:2 context:Doors closing.",
       {"1: SPEAK VOICE:2 TEXT:\"Doors closing.\""}},
      {"a value that does not read is ignored, as in a datagram",
       "VOICE:two TEXT:Hi",
       {"1: SPEAK VOICE:1 TEXT:\"Hi\""}},
      {"words that are commands elsewhere are texts here",
       "Stop\nping\nPING TEXT:Ping",
       {"1: SPEAK VOICE:1 TEXT:\"Stop\"", "2: SPEAK VOICE:1 TEXT:\"ping\"",
        "3: SPEAK VOICE:1 TEXT:\"Ping\""}},
      {"parameters without a marker are text",
       "VOICE:2 Mind the gap.",
       {"1: SPEAK VOICE:1 TEXT:\"VOICE:2 Mind the gap.\""}},
      {"blank lines skipped, numbers kept, CR LF and white space trimmed",
       "\n  \r\n\tFirst.  \r\n\n\xc2\xa0Second.\xe2\x80\x83\n",
       {"3: SPEAK VOICE:1 TEXT:\"First.\"", "5: SPEAK VOICE:1 TEXT:\"Second.\""}},
      {"no line end at the end",
       "One.\nTwo.",
       {"1: SPEAK VOICE:1 TEXT:\"One.\"", "2: SPEAK VOICE:1 TEXT:\"Two.\""}},
      {"a byte-order mark is no part of the first text",
       "\xef\xbb\xbfOne.",
       {"1: SPEAK VOICE:1 TEXT:\"One.\""}},
      {"bytes are kept as written",
       std::string("Z\xfcrich \0 HB", 11),
       {"1: SPEAK VOICE:1 TEXT:\"Z\\xfcrich \\x00 HB\""}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WarmList list = ParseWarmList(c.content, "/ext/warm.txt", 2);
    EXPECT_EQ(WarmShownAll(list), c.texts);
    // The message is evaluated only when the expectation fails, so problems[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(list.problems.empty()) << list.problems[0];
  }
}

TEST(WarmList, BadLinesReportedOnceWithFileAndLine) {
  // With the 5 bytes of the marker the line is exactly kCommandBytes long, the most that is
  // accepted. One more letter gets the line skipped, whereas the listener cuts an overlong
  // datagram and keeps the rest.
  const std::string longest = "TEXT:" + std::string(kCommandBytes - 5, 'a');
  const std::string content =
      "Good.\n"
      "VOICE:2 TEXT:\n"
      "TEXT:   \n"
      "VOICE:3 TEXT:No such voice.\n"
      "VOICE:-1 TEXT:Nor this one.\n"
      "VOICE:0 TEXT:Voice 0 is voice 1.\n" +
      longest + "\n" + longest + "a\n" + "Also good.\n";
  const WarmList list = ParseWarmList(content, "/ext/warm.txt", 2);
  EXPECT_EQ(list.problems, (std::vector<std::string>{
                               "Warm list /ext/warm.txt line 2 skipped: no text after TEXT:",
                               "Warm list /ext/warm.txt line 3 skipped: no text after TEXT:",
                               "Warm list /ext/warm.txt line 4 skipped: voice 3 out of range "
                               "(have 2 voices)",
                               "Warm list /ext/warm.txt line 5 skipped: voice -1 out of range "
                               "(have 2 voices)",
                               "Warm list /ext/warm.txt line 8 skipped: longer than 8192 bytes",
                           }));
  ASSERT_EQ(list.texts.size(), 4u);
  EXPECT_EQ(list.texts[0].line, 1u);
  EXPECT_EQ(list.texts[1].line, 6u);
  EXPECT_EQ(list.texts[1].req.Voice, 1);
  EXPECT_EQ(list.texts[2].line, 7u);
  EXPECT_EQ(list.texts[2].req.Text.size(), kCommandBytes - 5);
  EXPECT_EQ(list.texts[3].line, 9u);
}

TEST(WarmList, FileThatCannotBeReadIsOneWarning) {
  testing::TempDir dir;
  const std::string good = dir.Write("warm.txt", "One.\nTEXT:\nTwo.\n");
  const WarmList list = ReadWarmList(good, 4);
  EXPECT_EQ(list.texts.size(), 2u);
  EXPECT_EQ(list.problems,
            std::vector<std::string>{"Warm list " + good + " line 2 skipped: no text after TEXT:"});

  dir.Mkdir("folder");
  // One byte over the limit. Such a list is refused whole, not read up to the limit.
  dir.Write("big.txt", std::string(kMaxWarmListBytes + 1, 'a'));
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {dir / "missing.txt",
       "Warm list not read: open " + dir / "missing.txt" + ": no such file or directory"},
      {dir / "folder", "Warm list not read: read " + dir / "folder" + ": is a directory"},
      {dir / "big.txt",
       "Warm list not read: read " + dir / "big.txt" + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const WarmList bad = ReadWarmList(c.path, 4);
    EXPECT_TRUE(bad.texts.empty());
    EXPECT_EQ(bad.problems, std::vector<std::string>{c.problem});
  }
}

// A cache of keys held, and a key that shows what it was made of.
struct WarmPlanFixture {
  std::set<std::string> held;
  std::vector<std::string> keyed;  // every key asked for, in order
  // This function and isHeld capture the fixture's address, so the fixture must stay where it was
  // made; in a copy they would still work on the original's sets.
  WarmKeyOf keyOf = [this](const Request& req,
                           std::string_view piece) -> std::optional<std::string> {
    if (req.Voice == 2) return std::nullopt;  // a voice whose files cannot be examined
    // The rate is part of the key, so the same words at another rate count as another piece, for
    // example "1/1.500000/Mind the gap." beside "1/0.000000/Mind the gap.".
    std::string key =
        std::to_string(req.Voice) + "/" + std::to_string(req.RateScale) + "/" + std::string(piece);
    keyed.push_back(key);
    return key;
  };
  WarmHeld isHeld = [this](const std::string& key) { return held.contains(key); };
};

std::vector<std::string> WarmKeys(const std::vector<WarmPiece>& pieces) {
  std::vector<std::string> out;
  for (const WarmPiece& p : pieces) out.push_back(p.key);
  return out;
}

TEST(WarmPlan, MissingPiecesOfEachTextOnce) {
  const WarmList list = ParseWarmList(
      "Mind the gap. Stand back from the edge.\n"
      "Mind the gap. Thank you for travelling with us.\n"
      "RATE:1.5 TEXT:Mind the gap.\n"
      "VOICE:2 TEXT:Not for this voice.\n",
      "warm.txt", 3);
  ASSERT_TRUE(list.problems.empty());
  WarmPlanFixture f;
  // Spelled with the same std::to_string as in keyOf, or the expected keys would not match. Zero
  // is the rate of a text that sets none.
  const std::string rate = std::to_string(1.5);
  const std::string none = std::to_string(0.0);
  f.held = {"1/" + none + "/Stand back from the edge."};

  // The wanted pieces come in order of first use, each key once, whether held or not; the missing
  // ones are those without the held. "Mind the gap." at rate 0 occurs in two texts but is listed
  // once. The text for voice 2 is in neither list, because keyOf gives it no key.
  const WarmPlan plan = PlanWarming(list.texts, WarmUnit::Pieces, f.keyOf, f.isHeld);
  EXPECT_EQ(WarmKeys(plan.wanted), (std::vector<std::string>{
                                       "1/" + none + "/Mind the gap.",
                                       "1/" + none + "/Stand back from the edge.",
                                       "1/" + none + "/Thank you for travelling with us.",
                                       "1/" + rate + "/Mind the gap.",
                                   }));
  EXPECT_EQ(WarmKeys(plan.missing), (std::vector<std::string>{
                                        "1/" + none + "/Mind the gap.",
                                        "1/" + none + "/Thank you for travelling with us.",
                                        "1/" + rate + "/Mind the gap.",
                                    }));
  // Asserted so that the indexes below stay in range.
  ASSERT_EQ(plan.missing.size(), 3u);
  // The number is an index into the texts, counted from 0, and not a line number.
  EXPECT_EQ(plan.missing[1].text, 1u);
  EXPECT_EQ(plan.missing[1].piece, "Thank you for travelling with us.");
  EXPECT_EQ(plan.missing[2].text, 2u);

  // Whole texts for the per-request engine.
  f.held = {"1/" + none + "/Mind the gap. Stand back from the edge."};
  // The assignment above dropped the earlier piece, so only the first line is held now, and under
  // the key of its whole text. Of the three texts wanted, two are missing.
  const WarmPlan whole = PlanWarming(list.texts, WarmUnit::WholeTexts, f.keyOf, f.isHeld);
  EXPECT_EQ(
      WarmKeys(whole.missing),
      (std::vector<std::string>{"1/" + none + "/Mind the gap. Thank you for travelling with us.",
                                "1/" + rate + "/Mind the gap."}));
  EXPECT_EQ(whole.wanted.size(), 3u);

  // Nothing missing: nothing for the engine to do.
  for (const WarmPiece& p : plan.wanted) f.held.insert(p.key);
  EXPECT_TRUE(PlanWarming(list.texts, WarmUnit::Pieces, f.keyOf, f.isHeld).missing.empty());
}

// The pieces warmed are the pieces a request with the same text is cut into,
// so that a request that opens with a listed announcement finds them.
TEST(WarmPlan, PiecesAreThoseOfTheSameRequest) {
  const std::string text =
      "Attention please. The train now approaching platform two, which is the 17:42 service to "
      "Edinburgh Waverley calling at all stations, does not stop here; please stand well back.";
  const WarmList list = ParseWarmList("VOICE:1 TEXT:" + text, "warm.txt", 1);
  WarmPlanFixture f;
  const WarmPlan plan = PlanWarming(list.texts, WarmUnit::Pieces, f.keyOf, f.isHeld);
  std::vector<std::string> planned;
  for (const WarmPiece& p : plan.missing) planned.push_back(p.piece);
  // The expected pieces come from the splitter and the pacer themselves. A change to their rules
  // needs no change here, but warming that cut texts in a way of its own would fail.
  EXPECT_EQ(planned, PacePieces(SplitSentences(text)));
  // With a text that stays in one piece, the comparison above would say nothing about cutting.
  EXPECT_GT(planned.size(), 1u);
}

}  // namespace
}  // namespace vellaro
