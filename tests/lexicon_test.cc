// SPDX-License-Identifier: MIT
#include "lexicon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testutil.h"
#include "text.h"

namespace vellaro {
namespace {

using LexiconLines = std::vector<std::string>;
using namespace std::string_literals;

// One row of the table below. The entries build a lexicon, text is run through Apply, and the
// result must equal want byte for byte. The name ends up in the test's own name, so it must be
// unique in the table and hold only letters, digits and underscores.
struct ApplyCase {
  const char* name;
  std::vector<LexiconEntry> entries;
  std::string text;
  std::string want;
};

// GoogleTest finds this operator through the namespace of ApplyCase and uses it to print the
// parameter, so a failing row shows its name instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ApplyCase& c) {
  return os << c.name;
}

// Shared by most rows, so changing an entry can change several expected results. "Gare" and "Gare
// du Nord" start alike, which the longest-match rows depend on, and "Dr." ends in a character that
// is not part of a word.
const std::vector<LexiconEntry> kStations = {
    {"Zürich", "Tsyrich"}, {"Łódź", "Woodge"},  {"Gare du Nord", "Gar dü Nor"}, {"Gare", "Garr"},
    {"Dr.", "Doctor"},     {"SNCF", "S N C F"}, {"Straße", "Strasse"},          {"İzmir", "Izmeer"},
};

class LexiconApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(LexiconApply, Replaces) {
  const ApplyCase& c = GetParam();
  // A fresh Lexicon is built for each row, so no row depends on the order in which the rows run.
  EXPECT_EQ(Lexicon(c.entries).Apply(c.text), c.want) << Quote(c.text);
}

// In phrase_not_cut_mid_word the long entry fails because "Nord" is followed by "ic", so the match
// falls back to "Gare" and gives "Garr du Nordic". The s suffix in nul_kept is needed: without it
// both strings would end at the NUL as plain "Z", and the row would pass without testing anything.
INSTANTIATE_TEST_SUITE_P(
    Table, LexiconApply,
    ::testing::Values(
        ApplyCase{"empty_text", kStations, "", ""},
        ApplyCase{"empty_list", {}, "Zürich HB", "Zürich HB"},
        ApplyCase{"nothing_to_do", kStations, "Platform 4", "Platform 4"},
        // Case, under full folding with canonical decomposition.
        ApplyCase{"upper", kStations, "ZÜRICH HB", "Tsyrich HB"},
        ApplyCase{"lower", kStations, "zürich", "Tsyrich"},
        ApplyCase{"decomposed_text", kStations, "Zu\u0308rich", "Tsyrich"},
        ApplyCase{"polish", kStations, "to ŁÓDŹ and back", "to Woodge and back"},
        ApplyCase{"sharp_s_folds_to_ss", kStations, "STRASSE 5", "Strasse 5"},
        ApplyCase{"dotted_capital_i", kStations, "İZMIR", "Izmeer"},
        // Word boundaries: letters, marks and digits make words.
        ApplyCase{"inside_a_word", kStations, "Zürichsee", "Zürichsee"},
        ApplyCase{"after_a_letter", kStations, "AltZürich", "AltZürich"},
        ApplyCase{"digit_is_a_word_char", kStations, "Zürich2", "Zürich2"},
        ApplyCase{"punctuation_bounds", kStations, "(Zürich), Łódź!", "(Tsyrich), Woodge!"},
        ApplyCase{"mark_after_is_in_the_word", {{"Zu", "X"}}, "Zu\u0308rich", "Zu\u0308rich"},
        ApplyCase{"entry_ends_in_punctuation", kStations, "Dr.Smith", "DoctorSmith"},
        ApplyCase{"several", kStations, "Zürich, Zürich", "Tsyrich, Tsyrich"},
        // Phrases and overlapping entries: the longest wins.
        ApplyCase{"phrase", kStations, "to Gare du Nord now", "to Gar dü Nor now"},
        ApplyCase{"phrase_any_white_space", kStations, "Gare \n du\tNord", "Gar dü Nor"},
        ApplyCase{"shorter_when_longer_fails", kStations, "Gare du Sud", "Garr du Sud"},
        ApplyCase{"longest_regardless_of_order",
                  {{"New", "Noo"}, {"New York", "NYC"}, {"New York City", "Gotham"}},
                  "New York City, New York, New",
                  "Gotham, NYC, Noo"},
        ApplyCase{"phrase_not_cut_mid_word", kStations, "Gare du Nordic", "Garr du Nordic"},
        // One pass: a replacement is never scanned again.
        ApplyCase{"replacement_holds_an_entry",
                  {{"SBB", "S B B Zürich"}, {"Zürich", "Tsyrich"}},
                  "SBB Zürich",
                  "S B B Zürich Tsyrich"},
        ApplyCase{"replacement_is_an_entry", {{"a", "b"}, {"b", "a"}}, "a b", "b a"},
        // Bytes that are not UTF-8 pass through and stop a match.
        ApplyCase{"invalid_utf8_kept", kStations, "\xff Zürich \xc3", "\xff Tsyrich \xc3"},
        ApplyCase{"invalid_inside_a_phrase", kStations, "Gare\xff du Nord", "Garr\xff du Nord"},
        ApplyCase{"nul_kept", kStations, "Z\0rich Łódź"s, "Z\0rich Woodge"s}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });

TEST(ParseLexicon, EntriesCommentsAndProblems) {
  const ParsedLexicon p = ParseLexicon(
      "# stations\n"
      "Zürich\tTsyrich\n"
      "\n"
      "  Gare   du Nord \t Gar dü Nor  # the Paris one\n"
      "no tab here\n"
      "a\tb\tc\n"
      "\tempty word\n"
      "empty replacement\t\n"
      "ZÜRICH\tagain\n"
      "bad \xff byte\tx\n"
      "Łódź\tWoodge\r\n"
      "last\tline without end");
  // Stops the test here on a wrong count, since the checks below index up to entries[3].
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.entries[0].word, "Zürich");
  EXPECT_EQ(p.entries[0].replacement, "Tsyrich");
  // White space around the word is trimmed and each run inside it becomes one space. The
  // replacement loses its outer spaces too, along with the trailing # comment.
  EXPECT_EQ(p.entries[1].word, "Gare du Nord");
  EXPECT_EQ(p.entries[1].replacement, "Gar dü Nor");
  EXPECT_EQ(p.entries[2].replacement, "Woodge");  // the CR of a CRLF file is not kept
  EXPECT_EQ(p.entries[3].replacement, "line without end");
  EXPECT_EQ(p.problems,
            (LexiconLines{"line 5: no tab between the word and its replacement",
                          "line 6: more than one tab", "line 7: no word before the tab",
                          "line 8: no replacement after the tab",
                          "line 9: the word of line 2 again", "line 10: not valid UTF-8"}));
}

TEST(ParseLexicon, EmptyContent) {
  const ParsedLexicon p = ParseLexicon("");
  EXPECT_TRUE(p.entries.empty());
  EXPECT_TRUE(p.problems.empty());
}

class LexiconFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one is
  // built from the directory.
  const std::string path_ = dir_ / "lexicon.tsv";
};

TEST_F(LexiconFileTest, OffWithoutAPath) {
  LexiconFile file("");
  EXPECT_FALSE(file.on());
  EXPECT_TRUE(file.Refresh().empty());
  // Even with no list, lexicon() gives an object that can be applied and returns the text
  // unchanged, so a caller need not ask on() first.
  EXPECT_EQ(file.lexicon().Apply("Zürich"), "Zürich");
}

TEST_F(LexiconFileTest, ReadOnceAndAgainWhenChanged) {
  dir_.Write("lexicon.tsv", "Zürich\tTsyrich\nbroken line\n");
  LexiconFile file(path_);
  // Refresh returns finished log lines, the skipped lines first and the count last. One malformed
  // line does not cost the file its good entries.
  EXPECT_EQ(file.Refresh(),
            (LexiconLines{"[WARN] Lexicon " + path_ +
                              " line 2: no tab between the word and its replacement \u2014 "
                              "line skipped",
                          "[INFO] Lexicon " + path_ + ": 1 entry"}));
  EXPECT_EQ(file.lexicon().Apply("Zürich"), "Tsyrich");
  // Unchanged: not read again, the malformed line not reported again.
  EXPECT_TRUE(file.Refresh().empty());

  // Replaced by a new file (a new inode), as an editor saves it.
  dir_.Write("lexicon.new", "Zürich\tZurik\nŁódź\tWoodge\n");
  ASSERT_EQ(::rename((dir_ / "lexicon.new").c_str(), path_.c_str()), 0);
  EXPECT_EQ(file.Refresh(), (LexiconLines{"[INFO] Lexicon " + path_ + ": 2 entries"}));
  EXPECT_EQ(file.lexicon().Apply("Zürich Łódź"), "Zurik Woodge");

  // Rewritten in place with the same size: the times tell.
  dir_.Write("lexicon.tsv", "Zürich\tZurak\nŁódź\tWoodge\n");
  // Access time, then modification time, both set to one second after the epoch. "Zurak" is as
  // long as "Zurik", so the size gives no hint, and a rewrite this quick could otherwise land on
  // the same timestamp.
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old, 0), 0);
  EXPECT_EQ(file.Refresh(), (LexiconLines{"[INFO] Lexicon " + path_ + ": 2 entries"}));
  EXPECT_EQ(file.lexicon().Apply("Zürich"), "Zurak");
}

TEST_F(LexiconFileTest, MissingFileWarnsOnceAndSpeechGoesOn) {
  LexiconFile file(path_);
  const std::vector<std::string> first = file.Refresh();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "[WARN] Lexicon not read: open " + path_ +
                          ": no such file or directory \u2014 speaking without it");
  // The object remembers that it has already reported the failure, so calling Refresh for each
  // request does not repeat the warning.
  EXPECT_TRUE(file.Refresh().empty());
  EXPECT_EQ(file.lexicon().Apply("Zürich"), "Zürich");

  // It appears: read. It goes: one warning again, and no list in force.
  dir_.Write("lexicon.tsv", "Zürich\tTsyrich\n");
  EXPECT_EQ(file.Refresh(), (LexiconLines{"[INFO] Lexicon " + path_ + ": 1 entry"}));
  EXPECT_EQ(file.lexicon().Apply("Zürich"), "Tsyrich");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // The successful read in between makes the loss news again, so it is reported once more. The old
  // entries are dropped as well: "Zürich" comes back unchanged below.
  EXPECT_EQ(file.Refresh().size(), 1u);
  EXPECT_TRUE(file.Refresh().empty());
  EXPECT_EQ(file.lexicon().Apply("Zürich"), "Zürich");
}

TEST_F(LexiconFileTest, ADirectoryOrAHugeFileIsNotRead) {
  dir_.Mkdir("lexicon.tsv");
  LexiconFile dirFile(path_);
  const std::vector<std::string> lines = dirFile.Refresh();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the warning is compared, which leaves the wording of the reason open for a
  // directory.
  EXPECT_NE(lines[0].find("[WARN] Lexicon not read: "), std::string::npos) << lines[0];

  // 4 << 20 is 4194304, so the file is 4194305 bytes long, one byte more than 4 MiB.
  const std::string big = dir_.Write("big.tsv", std::string((4 << 20) + 1, 'x'));
  LexiconFile bigFile(big);
  EXPECT_EQ(bigFile.Refresh(), (LexiconLines{"[WARN] Lexicon not read: read " + big +
                                             ": file too large \u2014 speaking without it"}));
}

// The demo's list (scripts/run-demo --kit): three entries, nothing skipped.
TEST(DemoLexicon, ThreeEntriesThatApply) {
  // Reads the list from the source tree, so an edit to the demo's file has to keep the count and
  // the two respellings checked here.
  const ParsedLexicon p =
      ParseLexicon(testing::ReadFile(testing::kSourceDir + "/demo/kit/lexicon.tsv"));
  EXPECT_TRUE(p.problems.empty());
  ASSERT_EQ(p.entries.size(), 3u);
  // The colon, the comma and the full stop next to the words survive the replacement. The third
  // entry is counted but not applied.
  EXPECT_EQ(Lexicon(p.entries).Apply("Next stop: ZÜRICH, then Łódź."),
            "Next stop: Tsoorick, then Wootch.");
}

}  // namespace
}  // namespace vellaro
