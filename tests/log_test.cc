// The logger's one-line rule: whatever a message carries, each call writes
// exactly one stamped line, and nothing in the message can start another.
#include "log.h"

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

}  // namespace
}  // namespace vellaro
