// SPDX-License-Identifier: MIT
// The logger's one-line rule: whatever a message carries, each call writes
// exactly one stamped line, and nothing in the message can start another.
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "speech_testing.h"
#include "text.h"

namespace vellaro {
namespace {

using namespace std::string_literals;

struct OneLineCase {
  std::string in;
  std::string want;
};

TEST(OneLine, Table) {
  const OneLineCase cases[] = {
      {"", ""},
      {"[INFO] PING from 127.0.0.1:4000", "[INFO] PING from 127.0.0.1:4000"},
      {"a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
      {"a\0b\x1b[31m\x7f"s, R"(a\x00b\x1b[31m\x7f)"},
      // Backslashes and quotes stay as they are: an already quoted text
      // keeps its form.
      {R"(text:"a\"b\\c\n")", R"(text:"a\"b\\c\n")"},
      // Readable text outside ASCII is left alone.
      {"Status \xe2\x86\x92 caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "Status \xe2\x86\x92 caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"\xc2\xa0", "\xc2\xa0"},  // a no-break space is no line break
      // Line breaks outside ASCII and the other C1 controls.
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d\xc2\x9b",
       R"(a\u0085b\u2028c\u2029d\u009b)"},
      // Bytes that are not UTF-8 (a journal reader shows such a line as
      // a blob).
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\xc3", R"(\xc3)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << Quote(c.in);
}

// Every line that reaches standard error starts with its stamp and the
// message's own beginning: a forged line cannot be told apart otherwise.
TEST(Log, EachCallIsOneStampedLine) {
  testing::TempDir dir;
  testing::LogCapture capture(dir / "log");
  const std::string forged =
      "[ERROR] Synthesis failed: exit status 1 \xe2\x80\x94 stderr: bad model\n"
      "2024/01/01 00:00:00.000000 [INFO] Playback complete\r\n\n";
  Log(forged);
  Log("[INFO] ends in its own line end\n");
  Log("[INFO] no line end");
  capture.Restore();

  const std::string text = testing::ReadFile(dir / "log");
  const std::vector<std::string> lines = testing::Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> messages = capture.Messages();
  EXPECT_EQ(messages[0],
            "[ERROR] Synthesis failed: exit status 1 \xe2\x80\x94 stderr: bad model\\n"
            "2024/01/01 00:00:00.000000 [INFO] Playback complete\\r\\n");
  EXPECT_EQ(messages[1], "[INFO] ends in its own line end");
  EXPECT_EQ(messages[2], "[INFO] no line end");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(26, 2), "// [") << line;
  }
}

// "device:inode" of what standard error is open on now.
std::string stderrIdentity() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The journal is recognised only by the stream systemd names: a value that
// names another file, or that does not read, leaves the lines as they were.
TEST(Log, JournalStreamMustNameStandardError) {
  testing::TempDir dir;
  testing::LogCapture capture(dir / "log");
  const std::string self = stderrIdentity();
  ASSERT_FALSE(self.empty());
  struct stat other {};
  ASSERT_EQ(::stat(dir.path().c_str(), &other), 0);
  const std::string elsewhere = std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino);
  const std::string trailing = self + "x";
  const std::string leading = " " + self;
  const struct {
    const char* value;
    bool journal;
  } cases[] = {
      {self.c_str(), true},
      {elsewhere.c_str(), false},
      {nullptr, false},
      {"", false},
      {"12345", false},
      {"a:b", false},
      {trailing.c_str(), false},
      {leading.c_str(), false},
      {"99999999999999999999999:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StderrIsJournal(c.value), c.journal) << (c.value ? c.value : "(unset)");
  }
}

// Under the journal each line carries its priority in place of the stamp;
// the message, its one-line form included, is what it always was.
TEST(Log, JournalLinesCarryThePriorityAndNoStamp) {
  testing::TempDir dir;
  std::string text;
  {
    testing::LogCapture capture(dir / "log");
    testing::ScopedEnv journal("JOURNAL_STREAM", stderrIdentity());
    InitLog();
    Log("[ERROR] Synthesis failed: exit status 1");
    Log("[FATAL] 1 configuration problem(s) found \xe2\x80\x94 cannot start");
    Log("[WARN] Unrecognised packet from 127.0.0.1:5000: \"x\"");
    Log("[INFO] TTS daemon ready\n");
    Log("[DEBUG] Received PING from 127.0.0.1:5000");
    Log("<3>untagged\nsecond");
    capture.Restore();
    text = testing::ReadFile(dir / "log");
  }
  InitLog();  // the environment is back: lines are stamped again
  EXPECT_EQ(text,
            "<3>[ERROR] Synthesis failed: exit status 1\n"
            "<3>[FATAL] 1 configuration problem(s) found \xe2\x80\x94 cannot start\n"
            "<4>[WARN] Unrecognised packet from 127.0.0.1:5000: \"x\"\n"
            "<6>[INFO] TTS daemon ready\n"
            "<7>[DEBUG] Received PING from 127.0.0.1:5000\n"
            "<6><3>untagged\\nsecond\n");

  // Standard error redirected after systemd set the variable: stamped lines.
  testing::LogCapture again(dir / "log2");
  testing::ScopedEnv stale("JOURNAL_STREAM", stderrIdentity());
  {
    testing::LogCapture moved(dir / "log3");
    InitLog();
    Log("[WARN] not the journal");
    moved.Restore();
  }
  again.Restore();
  InitLog();
  const std::string moved = testing::ReadFile(dir / "log3");
  EXPECT_EQ(moved.substr(26), " [WARN] not the journal\n") << moved;
}

}  // namespace
}  // namespace vellaro
