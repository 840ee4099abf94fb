// SPDX-License-Identifier: MIT
#include "config.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "speech_testing.h"
#include "text.h"
#include "wav.h"

namespace vellaro {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// U+FFFD, which stands in for every byte sequence that is not UTF-8.
const std::string kReplacement = "\xef\xbf\xbd";
// The UTF-8 bytes of U+2014, the dash that the log lines carry before "using defaults" and before
// "did you mean".
const std::string kDash = "\xe2\x80\x94";

// The log messages that `fn` writes, without their time stamps.
std::vector<std::string> LoggedBy(const std::function<void()>& fn) {
  // A memory file rather than a pipe: nothing reads until `fn` has returned, so a pipe would block
  // the writer once its buffer filled.
  const int mem = memfd_create("stderr", MFD_CLOEXEC);
  // Keeps the real stderr open under another descriptor, since the dup2 below closes descriptor 2
  // before reusing it.
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  // `fn` does not run when this fails. ADD_FAILURE marks the test as failed but lets it go on, so
  // the empty result cannot pass for a silent run.
  if (mem < 0 || saved < 0 || dup2(mem, STDERR_FILENO) < 0) {
    ADD_FAILURE() << "cannot redirect stderr";
    return {};
  }
  // A child forked inside `fn` inherits the redirected descriptor 2, so its messages land in the
  // same memory file.
  fn();
  // Puts the real stderr back before anything is read, so that failures reported from here on
  // reach the terminal.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  // The writes through descriptor 2 moved the offset that it shares with `mem` to the end of the
  // file. Without the seek the first read would return 0 and the log would look empty.
  lseek(mem, 0, SEEK_SET);
  while ((n = read(mem, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(mem);

  // The sample has the layout of a real stamp and only its length counts: sizeof includes the
  // closing NUL, so 28 - 1 gives 27 characters.
  constexpr size_t kStamp = sizeof "2024/01/02 03:04:05.123456 " - 1;
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline leaves `start` equal to the size, so it adds no empty last element. An empty
  // line in the middle is kept.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline still counts. `start` then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // A line too short to hold a stamp is kept whole, so stray output shows up in the comparison
    // instead of being cut away.
    lines.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
    start = end + 1;
  }
  return lines;
}

// Runs `fn` in a child process under the user and group "nobody" (when we are
// root) and returns its exit status: 0 when `fn` returned true, 1 when false,
// 77 when the identity could not be changed.
int RunUnprivileged(const std::function<bool()>& fn) {
  // The identity change happens in a child because a process that has given up root cannot take it
  // back. `fn` works on a copy of the parent's memory, so nothing it assigns is seen by the
  // caller; the exit status is the one result.
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has dropped root, the process may no longer change its
    // groups. When the tests do not run as root, the child keeps the identity it has.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(77);
    }
    // _exit rather than exit or return: the child must not run the exit handlers, flush stdio
    // buffers copied from the parent, or carry on with the remaining tests.
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  // Returns -1 when the fork or the wait fails or when a signal ended the child. That differs from
  // 0, 1 and 77, so a crash in `fn` cannot be read as a result or a skip.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every field of a record on one line, so that a mismatch shows which.
std::string Show(const Config& c) {
  // The tests compare records by comparing these strings, so a setting left out here would go
  // unnoticed in all of them. Add a new field to this line when Config gains one.
  std::string s = "listen=" + std::to_string(c.ListenPort) +
                  " status=" + std::to_string(c.StatusPort) + " bin=" + Quote(c.PiperBin) +
                  " lib=" + Quote(c.PiperLibDir) + " espeak=" + Quote(c.EspeakData) +
                  " wav=" + Quote(c.TmpWAV) + " heartbeat=" + std::to_string(c.HeartbeatInterval) +
                  " level=" + Quote(c.LogLevel) + " cache=" + Quote(c.CacheDir) +
                  " warm=" + Quote(c.CacheWarm) + " cache_mb=" + std::to_string(c.CacheMaxMB) +
                  " device=" + Quote(c.AudioDevice) +
                  " resident=" + (c.ResidentEngine ? "on" : "off") +
                  " listen_address=" + Quote(c.ListenAddress) + " allowed=[";
  // The comma follows each element, so a list holding one empty string still prints differently
  // from an empty list.
  for (const auto& a : c.AllowedSenders) s += Quote(a) + ",";
  s += "] load_timeout=" + std::to_string(c.EngineLoadTimeout) + " chime=" + Quote(c.ChimeWAV) +
       " lead_in=" + std::to_string(c.LeadInMs) + " tail=" + std::to_string(c.TailMs) +
       " lexicon=" + Quote(c.LexiconPath) + " voices=[";
  for (const auto& v : c.Voices) s += Quote(v) + ",";
  return s + "]";
}

// What Load makes of `cfg` with the extension directory `ext`.
Config Anchored(Config cfg, std::string_view ext) {
  // Fields not named here, such as TmpWAV and AudioDevice, must come out of Load as written. The
  // expected values use resolvePath itself, so an error in that function shows in the ResolvePath
  // test and not through this helper.
  cfg.PiperBin = resolvePath(ext, cfg.PiperBin);
  cfg.PiperLibDir = resolvePath(ext, cfg.PiperLibDir);
  cfg.EspeakData = resolvePath(ext, cfg.EspeakData);
  for (auto& v : cfg.Voices) v = resolvePath(ext, v);
  cfg.CacheDir = resolvePath(ext, cfg.CacheDir);
  cfg.ChimeWAV = resolvePath(ext, cfg.ChimeWAV);
  cfg.LexiconPath = resolvePath(ext, cfg.LexiconPath);
  cfg.CacheWarm = resolvePath(ext, cfg.CacheWarm);
  return cfg;
}

// Gives each test a fresh temporary directory that is removed afterwards, so files and links left
// by one test cannot reach another.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, which is why the template is a modifiable
    // string passed through data().
    std::string tmpl = (fs::temp_directory_path() / "vellaro-config-XXXXXX").string();
    // A fatal failure in SetUp makes gtest skip the test body, so no test writes to paths built
    // from an empty dir_.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700. If it stayed so, the child would be stopped at
    // this directory, and the permission tests would pass for the wrong reason.
    chmod(dir_.c_str(), 0755);  // lets the unprivileged child in
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates missing parent directories and replaces an existing file, so a loop can write the same
  // name for each case. Returns the full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = Path(name);
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the caller gets the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Holds no trailing slash; Path adds the separator, and expected messages are built on that
  // form.
  std::string dir_;
};

// One row of the table: the text of a config file and how the record it yields differs from the
// defaults.
struct LoadCase {
  std::string json;
  std::function<void(Config&)> want;  // applied to the defaults; null: the file fails
};

// Each row goes through the whole of Load: written to a file, read back, decoded and anchored at
// "/e". The record and the log lines are both checked, since a rejected file and one that changes
// nothing give the same record.
TEST_F(ConfigTest, LoadDecodingRules) {
  // nullptr turns into an empty std::function, which tests false below. `same` is a real function
  // that changes nothing, so it stands for a file that loads and leaves the defaults.
  const auto fails = nullptr;
  const auto same = [](Config&) {};
  const LoadCase cases[] = {
      // The shape of the file.
      {"null", same},
      {" \r\n\tnull\n", same},
      {"{}", same},
      {"", fails},
      {" \n ", fails},
      {"\xef\xbb\xbf{}", fails},
      {"{} // comment", fails},
      {"/* comment */ {}", fails},
      {R"({"listen_port": 1,})", fails},
      {"{} {}", fails},
      {"{}x", fails},
      {"[]", fails},
      {R"("x")", fails},
      {"7800", fails},
      {"true", fails},
      {"false", fails},
      {"{\"piper_bin\": \"a\"}\xff", fails},
      {"\xff{}", fails},
      {"{'listen_port': 1}", fails},
      {R"({"listen_port": 1)", fails},
      // Every setting.
      {R"({"listen_port": 1, "status_port": 2, "piper_bin": "/b", "piper_lib_dir": "l",
           "espeak_data": "e", "voices": ["v"], "tmp_wav": "w.wav", "heartbeat_interval": 0,
           "log_level": "debug"})",
       [](Config& c) {
         // The values are given as the file has them and anchored afterwards: "l" is compared as
         // "/e/l", "/b" stays as it is, and "w.wav" stays relative because the temporary WAV path
         // is not anchored.
         c.ListenPort = 1, c.StatusPort = 2, c.PiperBin = "/b", c.PiperLibDir = "l";
         c.EspeakData = "e", c.Voices = {"v"}, c.TmpWAV = "w.wav", c.HeartbeatInterval = 0;
         c.LogLevel = "debug";
       }},
      // Keys: exact, then simple case folding only.
      {R"({"LISTEN_PORT": 1, "Status_Port": 2, "PIPER_bin": "B"})",
       [](Config& c) { c.ListenPort = 1, c.StatusPort = 2, c.PiperBin = "B"; }},
      {"{\"li\xc5\xbften_port\": 3}", [](Config& c) { c.ListenPort = 3; }},  // long s
      {R"({"li\u017ften_port": 4})", [](Config& c) { c.ListenPort = 4; }},
      {"{\"espea\xe2\x84\xaa_data\": \"k\"}", [](Config& c) { c.EspeakData = "k"; }},  // Kelvin
      {"{\"l\xc4\xb1sten_port\": \"x\"}", same},  // dotless i does not fold
      {"{\"li\xef\xac\x86"
       "en_port\": \"x\"}",
       same},  // only full folding gives "st"
      {R"({"listen_port ": "x", "listenport": "x", "": "x"})", same},
      // Unknown keys: any valid value, checked but ignored.
      {R"({"extra": {"a": [1, {"b": null}], "c": "\u00e9"}, "listen_port": 5})",
       [](Config& c) { c.ListenPort = 5; }},
      {R"({"extra": [1,]})", fails},
      {R"({"extra": 01})", fails},
      {R"({"extra": "\x"})", fails},
      // Duplicates apply in order; a later null leaves the earlier value.
      {R"({"piper_bin": "a", "piper_bin": "b"})", [](Config& c) { c.PiperBin = "b"; }},
      {R"({"listen_port": 1, "LISTEN_PORT": 2})", [](Config& c) { c.ListenPort = 2; }},
      {R"({"piper_bin": "a", "piper_bin": null})", [](Config& c) { c.PiperBin = "a"; }},
      {R"({"listen_port": 1, "listen_port": null})", [](Config& c) { c.ListenPort = 1; }},
      // Integers: no fraction, no exponent, within 64 bits, no narrower range.
      {R"({"listen_port": -0, "status_port": -1, "heartbeat_interval": 70000})",
       [](Config& c) { c.ListenPort = 0, c.StatusPort = -1, c.HeartbeatInterval = 70000; }},
      {R"({"listen_port": 9223372036854775807, "status_port": -9223372036854775808})",
       [](Config& c) { c.ListenPort = INT64_MAX, c.StatusPort = INT64_MIN; }},
      {R"({"listen_port": 9223372036854775808})", fails},
      {R"({"listen_port": -9223372036854775809})", fails},
      {R"({"listen_port": 7800.0})", fails},
      {R"({"listen_port": 1e3})", fails},
      {R"({"listen_port": "7800"})", fails},
      {R"({"listen_port": true})", fails},
      {R"({"listen_port": [7800]})", fails},
      {R"({"listen_port": {}})", fails},
      {R"({"listen_port": 01})", fails},
      {R"({"listen_port": +1})", fails},
      {R"({"piper_bin": "/x", "heartbeat_interval": 2.5})", fails},
      // Strings: escapes decoded, bad UTF-8 and lone surrogates replaced.
      {R"({"piper_bin": "", "log_level": null, "tmp_wav": "rel.wav"})",
       [](Config& c) { c.PiperBin = "", c.TmpWAV = "rel.wav"; }},
      {"{\"log_level\": \"a\xff\xfe\\ud800\\u0000\\\"\"}",
       [](Config& c) { c.LogLevel = "a" + kReplacement + kReplacement + kReplacement + "\0\""s; }},
      {R"({"piper_bin": 5})", fails},
      {R"({"log_level": false})", fails},
      {R"({"tmp_wav": []})", fails},
      {R"({"espeak_data": {}})", fails},
      {"{\"piper_bin\": \"a\tb\"}", fails},
      // The voice list.
      {R"({"voices": []})", [](Config& c) { c.Voices.clear(); }},
      {R"({"voices": null})", [](Config& c) { c.Voices.clear(); }},
      {R"({"voices": ["a", "b"]})",
       [](Config& c) {
         // An array sets the length of the list as well as its elements: the four default voices
         // shrink to these two.
         c.Voices = {"a", "b"};
       }},
      {R"({"voices": [null, "x"]})",
       [](Config& c) {
         // A null element leaves what already stands at its index, here the first default voice.
         // "x" replaces the second, and the list is cut to two.
         c.Voices = {"piper/voices/en_US-lessac-medium.onnx", "x"};
       }},
      {R"({"voices": [null, null, null, null, null, "six"]})",
       [](Config& c) {
         // The first four nulls keep the four defaults. The fifth has nothing to keep and becomes
         // an empty string, and "six" follows as the sixth.
         c.Voices.insert(c.Voices.end(), {"", "six"});
       }},
      {R"({"voices": ["a", "b", "c"], "voices": [null, "B"], "voices": [null, null, null]})",
       [](Config& c) {
         // The arrays build on each other. The first gives a, b, c; the second keeps a, sets B and
         // cuts the list to two; the third keeps a and B and adds a third element. That element is
         // empty: the "c" that was cut off does not come back.
         c.Voices = {"a", "B", ""};
       }},
      {R"({"voices": ["a"], "voices": null, "voices": [null]})",
       [](Config& c) { c.Voices = {""}; }},
      {R"({"voices": "a"})", fails},
      {R"({"voices": {}})", fails},
      {R"({"voices": ["a", 1]})", fails},
      {R"({"voices": [["a"]]})", fails},
      {R"({"voices": [true]})", fails},
      {R"({"voices": ["a",]})", fails},
      // The opt-in settings: a relative cache directory is anchored like the
      // engine's paths; the device is taken as written.
      {R"({"cache_dir": "cache/", "cache_max_mb": 0, "audio_device": "plughw:1,0"})",
       [](Config& c) { c.CacheDir = "cache/", c.CacheMaxMB = 0, c.AudioDevice = "plughw:1,0"; }},
      {R"({"CACHE_DIR": "/var//cache", "Cache_Max_MB": -1, "AUDIO_device": "../x"})",
       [](Config& c) { c.CacheDir = "/var//cache", c.CacheMaxMB = -1, c.AudioDevice = "../x"; }},
      {R"({"cache_dir": "", "cache_max_mb": null, "audio_device": null})", same},
      {R"({"cache_max_mb": 64.5})", fails},
      {R"({"cache_max_mb": "64"})", fails},
      {R"({"cache_dir": 1})", fails},
      {R"({"audio_device": ["hw:1"]})", fails},
      {R"({"cache_warm": "warm.txt"})", [](Config& c) { c.CacheWarm = "warm.txt"; }},
      {R"({"Cache_Warm": "/etc/warm.txt", "cache_warm": null})",
       [](Config& c) { c.CacheWarm = "/etc/warm.txt"; }},
      {R"({"cache_warm": ["warm.txt"]})", fails},
      {R"({"resident_engine": true})", [](Config& c) { c.ResidentEngine = true; }},
      {R"({"Resident_Engine": true, "resident_engine": null})",
       [](Config& c) { c.ResidentEngine = true; }},
      {R"({"resident_engine": true, "resident_engine": false})", same},
      {R"({"resident_engine": 1})", fails},
      {R"({"resident_engine": "true"})", fails},
      // Who may command the daemon: kept as written; Validate reads them.
      {R"({"listen_address": "127.0.0.2", "allowed_senders": ["10.0.0.0/8", "::1"]})",
       [](Config& c) {
         c.ListenAddress = "127.0.0.2";
         // Neither setting passes through resolvePath, so the slash in a network is not treated as
         // part of a path. Unlike a voice, a sender may not be null, as a row below shows.
         c.AllowedSenders = {"10.0.0.0/8", "::1"};
       }},
      {R"({"allowed_senders": ["a"], "allowed_senders": []})", same},
      {R"({"allowed_senders": ["a"], "allowed_senders": null})",
       [](Config& c) { c.AllowedSenders = {"a"}; }},
      {R"({"Allowed_Senders": ["x"]})", [](Config& c) { c.AllowedSenders = {"x"}; }},
      {R"({"allowed_senders": "10.0.0.1"})", fails},
      {R"({"allowed_senders": ["10.0.0.1", null]})", fails},
      {R"({"allowed_senders": [1]})", fails},
      {R"({"listen_address": 0})", fails},
      {R"({"engine_load_timeout": 5})", [](Config& c) { c.EngineLoadTimeout = 5; }},
      {R"({"engine_load_timeout": 1.5})", fails},
      // The announcement's kit: the chime and the lexicon anchored like the
      // engine's paths, the silences taken as written (Validate judges them).
      {R"({"chime_wav": "kit/chime.wav", "lead_in_ms": 300, "tail_ms": 2000,
           "lexicon": "kit/lexicon.tsv"})",
       [](Config& c) {
         // After anchoring, the two paths are compared as "/e/kit/chime.wav" and
         // "/e/kit/lexicon.tsv".
         c.ChimeWAV = "kit/chime.wav", c.LeadInMs = 300, c.TailMs = 2000,
         c.LexiconPath = "kit/lexicon.tsv";
       }},
      {R"({"Chime_WAV": "/abs//chime.wav", "LEAD_IN_MS": -1, "tail_ms": 5000, "Lexicon": ""})",
       [](Config& c) { c.ChimeWAV = "/abs//chime.wav", c.LeadInMs = -1, c.TailMs = 5000; }},
      {R"({"chime_wav": null, "lead_in_ms": null, "tail_ms": null, "lexicon": null})", same},
      {R"({"lead_in_ms": 100.5})", fails},
      {R"({"tail_ms": "100"})", fails},
      {R"({"chime_wav": 1})", fails},
      {R"({"lexicon": ["a"]})", fails},
  };
  const std::string path = Path("config.json");
  for (const auto& c : cases) {
    // Adds the JSON text to any failure below; otherwise the table would not show which row broke.
    SCOPED_TRACE(c.json);
    Write("config.json", c.json);
    Config got;
    const auto lines = LoggedBy([&] { got = Load(path, "/e"); });
    // The row's change is applied before anchoring, because Load anchors values from the file and
    // defaults alike. For a failing row the defaults stay untouched, so a good key ahead of a bad
    // one, such as "piper_bin" before a heartbeat of 2.5, must leave no trace in the result.
    Config want = Defaults();
    if (c.want) c.want(want);
    EXPECT_EQ(Show(got), Show(Anchored(want, "/e")));
    // Fatal, because lines[0] is read below.
    ASSERT_GE(lines.size(), 1u);
    // Keys that select nothing add their own warnings (see UnknownKeys).
    for (size_t i = 1; i < lines.size(); ++i) {
      // Further lines are allowed only for a file that loaded; a rejected file must produce
      // exactly one.
      EXPECT_TRUE(c.want && lines[i].starts_with("[WARN] Unknown config key ")) << lines[i];
    }
    if (c.want) {
      EXPECT_EQ(lines[0], "[INFO] Loaded config from " + path);
    } else {
      // Only the start and the end of the warning are compared here. The position and the reason
      // between them are covered by FailureTextSaysWhatAndWhere.
      const std::string head = "[WARN] Could not parse config file " + path + ": line ";
      const std::string tail = " " + kDash + " using defaults";
      EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
      // Guards the subtraction below: the sizes are unsigned, so a line shorter than `tail` would
      // wrap to a huge offset and substr would throw.
      ASSERT_GE(lines[0].size(), tail.size());
      EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    }
  }
}

// Lines and columns count from 1 and point at the offending value or character, not at its key. In
// {"piper_bin": true} the key fills columns 2 to 12, so the value starts at column 15. The key is
// quoted as the file spells it, and array elements also count from 1.
TEST(DecodeConfig, FailureTextSaysWhatAndWhere) {
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"{\n  \"piper_bin\": \"/x\",\n  \"listen_port\": 2.5\n}",
       R"(line 3, column 18: expected integer for "listen_port", got number 2.5)"},
      {R"({"Status_Port": 99999999999999999999})",
       R"(line 1, column 17: expected integer for "Status_Port", got number 99999999999999999999 (outside the 64-bit range))"},
      {R"({"heartbeat_interval": "30"})",
       R"(line 1, column 24: expected integer for "heartbeat_interval", got string)"},
      {R"({"piper_bin": true})", R"(line 1, column 15: expected string for "piper_bin", got true)"},
      {R"({"voices": {"a": 1}})",
       R"(line 1, column 12: expected array of strings for "voices", got object)"},
      {R"({"voices": [null, "a", 7]})",
       R"(line 1, column 24: expected string or null for element 3 of "voices", got number 7)"},
      {"[1]", "line 1, column 1: expected an object at top level, got array"},
      {"", "line 1, column 1: expected a value, found end of input"},
      {"{\"a\":\n1,}", "line 2, column 3: expected a string as member name, found \"}\""},
      {"{\"log_level\": \"\n\"}", R"(line 1, column 16: control character "\n" in string)"},
  };
  for (const auto& c : cases) {
    Config cfg = Defaults();
    Status s = DecodeConfig(c.json, cfg);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.text(), c.text);
  }
}

// Nesting must cost no call stack per level, even under a key whose value is thrown away: a
// million open brackets would exhaust the stack of a parser that recursed.
TEST_F(ConfigTest, DeepNestingUnderUnknownKey) {
  constexpr size_t kDepth = 1'000'000;
  Config cfg = Defaults();
  // Calls the decoder directly because this text is about two million bytes long, and Load refuses
  // files above 1 MiB.
  Status s = DecodeConfig(
      R"({"x": )" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(, "listen_port": 9})",
      cfg);
  EXPECT_TRUE(s.ok());
  // The key after the nested value must still be applied, which shows that the skipping stopped at
  // the right bracket.
  EXPECT_EQ(cfg.ListenPort, 9);

  // The brackets are left open so that parsing must fail at the end of the input. With its 6-byte
  // prefix the file has 1,000,006 bytes, below the limit of 1,048,576, so the parser and not the
  // size check rejects it.
  const std::string path = Write("config.json", R"({"x": )" + std::string(kDepth, '['));
  // Defaults needs no anchoring here: with an empty extension directory the default paths come out
  // unchanged.
  const auto lines = LoggedBy([&] { EXPECT_EQ(Show(Load(path, "")), Show(Defaults())); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Could not parse config file"), std::string::npos);
}

// A key that selects no setting is one warning, after the line that says the
// file was loaded, with the known key it was probably meant to be; the
// settings come out exactly as they did before the warning existed.
TEST_F(ConfigTest, UnknownKeys) {
  const std::string path = Path("config.json");
  const std::string dash = " " + kDash + " did you mean ";
  // `warnings` lists the lines expected after the "Loaded config" line, in the order in which the
  // keys stand in the file.
  struct Case {
    std::string json;
    std::vector<std::string> warnings;
  };
  // A hint depends on the distance to a known key. "hearbeat_interval" lacks one letter and gets a
  // hint, while "heartbeat" lacks the nine characters of "_interval" and gets none. A long key is
  // cut to 40 characters followed by "...".
  const Case cases[] = {
      {R"({"hearbeat_interval": 0})",
       {"[WARN] Unknown config key \"hearbeat_interval\" ignored" + dash +
        "\"heartbeat_interval\"?"}},
      // Two letters swapped, one changed, letter case aside.
      {R"({"LISTNE_PORT": 1, "voises": []})",
       {"[WARN] Unknown config key \"LISTNE_PORT\" ignored" + dash + "\"listen_port\"?",
        "[WARN] Unknown config key \"voises\" ignored" + dash + "\"voices\"?"}},
      // Nothing close: the key alone. Once, however often it occurs.
      {R"({"colour": 1, "colour": 2, "listen_port": 5})",
       {"[WARN] Unknown config key \"colour\" ignored"}},
      {R"({"heartbeat": 1})", {"[WARN] Unknown config key \"heartbeat\" ignored"}},
      {R"({"allowed_sender": ["::1"]})",
       {"[WARN] Unknown config key \"allowed_sender\" ignored" + dash + "\"allowed_senders\"?"}},
      // Whatever the key holds, the line stays one short line.
      {R"({"a\nb": 1, ")" + std::string(100, 'k') + R"(": 1, "": 1})",
       {"[WARN] Unknown config key \"a\\nb\" ignored",
        "[WARN] Unknown config key \"" + std::string(40, 'k') + "...\" ignored",
        "[WARN] Unknown config key \"\" ignored"}},
      // Keys known under case folding are known.
      {R"({"Listen_Port": 1, "HEARTBEAT_INTERVAL": 0})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Write("config.json", c.json);
    const auto lines = LoggedBy([&] { Load(path, "/e"); });
    // Fatal, because both lines[0] and begin() + 1 need at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[INFO] Loaded config from " + path);
    // Compares the whole list, so a missing, repeated or reordered warning fails as well as a
    // wrong text.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.warnings);
  }
  // A file that fails keeps its one line: its keys were never applied.
  Write("config.json", R"({"colour": 1, "listen_port": "x"})");
  // The unknown key comes before the bad value, so its warning must be held back until the whole
  // file is known to decode.
  const auto lines = LoggedBy([&] { Load(path, "/e"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[WARN] Could not parse config file ")) << lines[0];
}

// The limit is two edits, letter case aside. "isten_por" lacks two letters of "listen_port" and
// "xisten_porx" has two changed, so both match; "xxsten_porx" has three changed and finds nothing.
TEST(NearestKey, OnlyWithinTwoEdits) {
  const struct {
    std::string key;
    std::optional<std::string_view> want;
  } cases[] = {
      {"listen_prot", "listen_port"},  // a swap counts as one edit
      {"isten_por", "listen_port"},
      {"lsten_pot", "listen_port"},
      {"xisten_porx", "listen_port"},
      {"xxsten_porx", std::nullopt},
      {"tmpwav", "tmp_wav"},
      {"TMP_WAV", "tmp_wav"},
      {"", std::nullopt},
      {std::string(100000, 'x'), std::nullopt},
  };
  // The message shows at most 20 characters of the key, because one row holds 100,000.
  for (const auto& c : cases) EXPECT_EQ(NearestKey(c.key), c.want) << c.key.substr(0, 20);
}

TEST(ConfigFileMissing, OnlyWhenNothingIsThere) {
  testing::TempDir dir;
  const std::string file = dir.Write("config.json", "{}");
  EXPECT_FALSE(ConfigFileMissing(file));
  // A directory cannot be read as a config file, but something is there, so it does not count as
  // missing. UnreadableFileWarns shows the warning that Load gives for one.
  EXPECT_FALSE(ConfigFileMissing(dir.path()));
  EXPECT_TRUE(ConfigFileMissing(dir / "nothing.json"));
  EXPECT_TRUE(ConfigFileMissing(dir / "no/dir/config.json"));
  EXPECT_FALSE(ConfigFileMissing(file + "/x"));  // not a directory: read, and warned about
}

// A relative path is joined to the extension directory and cleaned: "/mnt/ext" and
// "../shared/v.onnx" give "/mnt/shared/v.onnx". Surplus ".." steps vanish at the root but stay in
// a relative result, as in "../x". An absolute path comes back untouched, double slashes included,
// and an empty path stays empty, which keeps optional settings off.
TEST(ResolvePath, Examples) {
  const struct {
    std::string ext, path, want;
  } cases[] = {
      {"/mnt/ext", "piper/../bin//piper", "/mnt/ext/bin/piper"},
      {"/mnt/ext", "../shared/v.onnx", "/mnt/shared/v.onnx"},
      {"/mnt/ext", "../../../../x", "/x"},
      {"ext", "./piper/lib/", "ext/piper/lib"},
      {"ext", "../../x", "../x"},
      {"./ext/", "a", "ext/a"},
      {".", "a/.", "a"},
      {"/", "a", "/a"},
      {"", "../x", "../x"},
      {"", "piper//lib/", "piper/lib"},
      {"", ".", "."},
      {"/mnt/ext", "", ""},
      {"", "", ""},
      {"/mnt/ext", "/abs//./x/../y/", "/abs//./x/../y/"},
      {"/mnt/ext", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePath(c.ext, c.path), c.want) << c.ext << " + " << c.path;
  }
}

TEST_F(ConfigTest, MissingFileIsSilent) {
  // The link itself exists, but opening it fails because its target does not. That must be as
  // silent as a missing file.
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  const std::string paths[] = {"", Path("missing.json"), Path("no/such/dir/config.json"),
                               Path("dangling")};
  for (const auto& p : paths) {
    Config got;
    const auto lines = LoggedBy([&] { got = Load(p, "/mnt/ext"); });
    // The streamed message is evaluated only when the expectation fails, that is when `lines` is
    // not empty, so lines[0] is valid there.
    EXPECT_TRUE(lines.empty()) << p << ": " << lines[0];
    EXPECT_EQ(Show(got), Show(Anchored(Defaults(), "/mnt/ext"))) << p;
  }
  // Spelled out rather than built with Anchored, so these lines also pin the default values
  // themselves. A relative extension directory gives relative results, and an empty one leaves the
  // path relative to the working directory.
  EXPECT_EQ(Load("", "/mnt/ext").PiperBin, "/mnt/ext/piper/piper");
  EXPECT_EQ(Load("", "ext").Voices[1], "ext/piper/voices/en_US-ryan-medium.onnx");
  EXPECT_EQ(Load("", "").EspeakData, "piper/espeak-ng-data");
  // The opt-in settings are off; an empty cache directory is not anchored.
  const Config off = Load("", "/mnt/ext");
  EXPECT_EQ(off.CacheDir, "");
  EXPECT_EQ(off.CacheWarm, "");
  EXPECT_EQ(off.CacheMaxMB, 64);
  EXPECT_EQ(off.AudioDevice, "");
}

TEST_F(ConfigTest, UnreadableFileWarns) {
  const std::string file = Write("file", "{\"listen_port\": 1}");
  const std::string sub = Path("sub");
  fs::create_directory(sub);
  // Two failures that are not "missing". A directory can be opened, so the message names the read;
  // a path that runs through a regular file fails already at the open, with "not a directory".
  const struct {
    std::string path, failure;
  } cases[] = {
      {sub, "read " + sub + ": is a directory"},
      {file + "/config.json", "open " + file + "/config.json: not a directory"},
  };
  for (const auto& c : cases) {
    Config got;
    const auto lines = LoggedBy([&] { got = Load(c.path, "x"); });
    EXPECT_EQ(Show(got), Show(Anchored(Defaults(), "x")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[WARN] Could not read config file " + c.path + ": " + c.failure + " " +
                            kDash + " using defaults");
  }
}

// Start-up reads a regular file of at most 1 MiB and nothing else: a FIFO
// would stall it for ever, a device never end.
TEST_F(ConfigTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string fifo = Path("fifo.json");
  // The FIFO has no writer, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // 2 + 1,048,575 bytes is one byte over the limit. Braces followed by spaces are valid JSON, so
  // the size is the only ground for refusal.
  const std::string tooLarge = Write("large.json", "{}" + std::string((1 << 20) - 1, ' '));
  const struct {
    std::string path, failure;
  } refused[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {tooLarge, "read " + tooLarge + ": file too large"},
  };
  for (const auto& c : refused) {
    Config got;
    const auto lines = LoggedBy([&] { got = Load(c.path, "x"); });
    EXPECT_EQ(Show(got), Show(Anchored(Defaults(), "x")));
    ASSERT_EQ(lines.size(), 1u) << c.path;
    EXPECT_EQ(lines[0], "[WARN] Could not read config file " + c.path + ": " + c.failure + " " +
                            kDash + " using defaults");
  }
  // Exactly 1 MiB is read; a link to a regular file is followed.
  const std::string largest =
      Write("largest.json", "{\"listen_port\": 1}" + std::string((1 << 20) - 18, ' '));
  // The object takes 18 bytes and the padding 1,048,576 - 18, so the file sits exactly on the
  // limit. The check stops the test if the literal is changed without its padding.
  ASSERT_EQ(fs::file_size(largest), 1u << 20);
  fs::create_symlink(largest, Path("link.json"));
  for (const std::string& p : {largest, Path("link.json")}) {
    Config got;
    const auto lines = LoggedBy([&] { got = Load(p, "x"); });
    EXPECT_EQ(got.ListenPort, 1) << p;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[INFO] Loaded config from " + p);
  }
}

TEST_F(ConfigTest, FileWithoutReadPermissionWarns) {
  const std::string file = Write("config.json", "{\"listen_port\": 1}");
  // Mode 0 does not stop root, so the load below must run in the unprivileged child to meet the
  // refusal.
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  int rc = -1;
  // The nesting matters: the child writes to the stderr that LoggedBy redirected, and
  // RunUnprivileged waits for it before the log is read. The records are compared inside the child
  // because only its exit status comes back.
  const auto lines = LoggedBy(
      [&] { rc = RunUnprivileged([&] { return Show(Load(file, "")) == Show(Defaults()); }); });
  // Checked before the log, which is empty when the child gave up before it could load.
  if (rc == 77) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(rc, 0) << "the record was not all defaults";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WARN] Could not read config file " + file + ": open " + file +
                          ": permission denied " + kDash + " using defaults");
}

TEST_F(ConfigTest, ValidateWithoutPiperDirectory) {
  Config cfg;
  const auto lines = LoggedBy([&] { cfg = Load("", dir_); });
  EXPECT_TRUE(lines.empty());
  const std::string p = dir_ + "/piper/";
  // The order is part of what is tested: binary, library directory, espeak data, then for each
  // voice the model followed by its JSON file.
  std::vector<std::string> want = {
      "piper binary: not found at " + p + "piper",
      "piper lib dir: directory not found at " + p + "lib",
      "espeak-ng-data: directory not found at " + p + "espeak-ng-data",
  };
  // The default voices in their order; the number in each message is the position in the list,
  // counted from 1.
  const char* models[] = {"en_US-lessac-medium", "en_US-ryan-medium", "en_GB-alan-medium",
                          "en_US-amy-medium"};
  for (int i = 0; i < 4; ++i) {
    const std::string m = p + "voices/" + models[i] + ".onnx";
    want.push_back("voice " + std::to_string(i + 1) + ": not found at " + m);
    want.push_back("voice " + std::to_string(i + 1) + " json: not found at " + m + ".json");
  }
  std::vector<std::string> got;
  // Validate hands its findings back and logs nothing itself; reporting them is left to the
  // caller.
  EXPECT_TRUE(LoggedBy([&] { got = cfg.Validate(); }).empty());
  EXPECT_EQ(got, want);
  // Three problems for the engine and two for each of the four voices: 3 + 4 * 2 = 11.
  EXPECT_EQ(got.size(), 11u);
}

TEST_F(ConfigTest, ValidateKindsOfEntries) {
  // Empty files are enough: Validate looks at whether these entries exist and what kind they are,
  // not at what the engine and voice files contain.
  Write("piper/piper", "");
  fs::create_directories(Path("piper/lib"));
  fs::create_directories(Path("piper/espeak-ng-data"));
  for (const char* v :
       {"en_US-lessac-medium", "en_US-ryan-medium", "en_GB-alan-medium", "en_US-amy-medium"}) {
    Write("piper/voices/" + std::string(v) + ".onnx", "");
    Write("piper/voices/" + std::string(v) + ".onnx.json", "");
  }
  // The complete tree is shown to pass first, so each problem below stems from the one setting
  // that its case changes.
  EXPECT_TRUE(Load("", dir_).Validate().empty());

  Write("lonely.onnx", "");
  fs::create_symlink(Path("piper/lib"), Path("liblink"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  // Relative values are anchored at dir_, while the empty binary path stays empty and its message
  // ends after "at". Empty voices are skipped but keep their number, so "c" is reported as voice
  // 3. The null in the last row keeps the fourth default voice, which exists and adds nothing.
  const struct {
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"piper_lib_dir": "piper/piper", "espeak_data": "/dev/null"})",
       {"piper lib dir: expected directory, got file at " + Path("piper/piper"),
        "espeak-ng-data: expected directory, got file at /dev/null"}},
      // A directory passes as the binary; links are followed.
      {R"({"piper_bin": "piper/lib", "piper_lib_dir": "liblink"})", {}},
      {R"({"piper_bin": "dangling", "espeak_data": "dangling"})",
       {"piper binary: not found at " + Path("dangling"),
        "espeak-ng-data: directory not found at " + Path("dangling")}},
      {R"({"piper_bin": ""})", {"piper binary: not found at "}},
      {R"({"voices": ["lonely.onnx"]})",
       {"voice 1 json: not found at " + Path("lonely.onnx.json")}},
      {R"({"voices": []})", {}},
      {R"({"voices": ["", "", ""]})", {}},
      {R"({"voices": ["a", "", "c", null]})",
       {"voice 1: not found at " + Path("a"), "voice 1 json: not found at " + Path("a.json"),
        "voice 3: not found at " + Path("c"), "voice 3 json: not found at " + Path("c.json")}},
  };
  const std::string config = Path("config.json");
  for (const auto& c : cases) {
    Write("config.json", c.json);
    Config cfg;
    LoggedBy([&] { cfg = Load(config, dir_); });
    EXPECT_EQ(cfg.Validate(), c.want) << c.json;
  }
}

// The kit's keys add problems only when set: a chime that is missing or
// unusable, silences outside 0 to 2000 ms. A missing lexicon is no problem
// here; speech goes on without it.
TEST_F(ConfigTest, ValidateAnnouncementKit) {
  Write("piper/piper", "");
  fs::create_directories(Path("piper/lib"));
  fs::create_directories(Path("piper/espeak-ng-data"));
  Config cfg = Load("", dir_);
  cfg.Voices.clear();
  // Starts from a record without problems, so each `want` below lists the kit's problems alone.
  ASSERT_TRUE(cfg.Validate().empty());

  // A chime of a tenth of a second of silence, 16-bit mono at 8000 Hz.
  std::string data(1600, '\0');
  // A tenth of a second at 8000 Hz is 800 samples of 2 bytes, the 1600 bytes of `data`. The header
  // is given that same size, so the file is consistent.
  Result<std::string> header = WavHeader(WavFormat{1, 1, 8000, 16}, data.size());
  ASSERT_TRUE(header.ok());
  const std::string good = Write("kit/chime.wav", header.value() + data);
  // Begins with "RIFF", but bytes 8 to 11 hold " not" where a WAVE file has "WAVE", so it is
  // rejected for its form and not for being absent.
  const std::string bad = Write("kit/bad.wav", "RIFF but not really");
  fs::create_directories(Path("kit/dir.wav"));
  // Both limits are inclusive: 0 and 2000 pass, while -1 and 2001 lie one step outside. The last
  // row breaks both at once to show that the first problem does not hide the second.
  const struct {
    std::string chime;
    int64_t leadIn, tail;
    std::vector<std::string> want;
  } cases[] = {
      {good, 0, 0, {}},
      {good, 2000, 2000, {}},
      {"", 0, 0, {}},
      {Path("kit/missing.wav"), 0, 0, {"chime wav: not found at " + Path("kit/missing.wav")}},
      {bad, 0, 0, {"chime wav: cannot be used at " + bad + ": wav: RIFF file is not WAVE"}},
      {Path("kit/dir.wav"),
       0,
       0,
       {"chime wav: cannot be used at " + Path("kit/dir.wav") + ": read " + Path("kit/dir.wav") +
        ": is a directory"}},
      {good,
       -1,
       2001,
       {"lead_in_ms: -1 is outside 0 to 2000", "tail_ms: 2001 is outside 0 to 2000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chime);
    // Set on the record directly, so nothing is anchored and the table has to give absolute paths.
    cfg.ChimeWAV = c.chime;
    cfg.LeadInMs = c.leadIn;
    cfg.TailMs = c.tail;
    // Set in every case, so the rows that expect no problems also prove that an absent lexicon
    // adds none.
    cfg.LexiconPath = Path("no/such/lexicon.tsv");
    EXPECT_EQ(cfg.Validate(), c.want);
  }
}

TEST_F(ConfigTest, ValidateTenVoices) {
  Config cfg = Defaults();
  // "/" exists and is a directory, which satisfies all three checks, since a directory also passes
  // as the binary. Any problem left comes from the voices.
  cfg.PiperBin = "/", cfg.PiperLibDir = "/", cfg.EspeakData = "/";
  cfg.Voices.clear();
  for (int i = 1; i <= 10; ++i) cfg.Voices.push_back(Path("v" + std::to_string(i)));
  const auto got = cfg.Validate();
  // Ten voices with two missing files each. Voice n takes positions 2n - 2 and 2n - 1, so voice 10
  // is at 18 and 19, and its number must print with both digits.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[18], "voice 10: not found at " + Path("v10"));
  EXPECT_EQ(got[19], "voice 10 json: not found at " + Path("v10.json"));
}

// Only a missing entry counts: a path behind a directory that cannot be
// searched passes, as does a path through a regular file.
// A listen address or an allowed sender that does not read stops the start,
// with the value and the reason, after the problems with files.
TEST_F(ConfigTest, ValidateAddresses) {
  Config cfg = Load("", dir_);
  // The temporary directory has no engine, so the file problems come first. Their count marks
  // where the address problems begin.
  const size_t files = cfg.Validate().size();
  cfg.ListenAddress = "localhost";
  // The first four read: an IPv4 network, an IPv6 network, a plain address and an IPv4 address in
  // IPv6 form. The other eight each give one problem in list order, which with the listen address
  // makes nine.
  cfg.AllowedSenders = {
      "10.0.0.0/8", "fd00::/8",    "192.168.1.7", "::ffff:10.1.2.3", "10.0.0.0/33",
      "::/129",     "10.0.0.0/",   "10.0.0.0/x",  "10.0.0.0/8/8",    "10.1",
      "",           "fe80::1%eth0"};
  const std::vector<std::string> got = cfg.Validate();
  const std::vector<std::string> want = {
      "listen_address \"localhost\": not an IP address",
      "allowed_senders \"10.0.0.0/33\": prefix length 33 is more than 32",
      "allowed_senders \"::/129\": prefix length 129 is more than 128",
      "allowed_senders \"10.0.0.0/\": prefix length is not a number",
      "allowed_senders \"10.0.0.0/x\": prefix length is not a number",
      "allowed_senders \"10.0.0.0/8/8\": prefix length is not a number",
      "allowed_senders \"10.1\": not an IP address or network",
      "allowed_senders \"\": not an IP address or network",
      "allowed_senders \"fe80::1%eth0\": not an IP address or network",
  };
  // Fatal, because the slice below would start beyond the end if there were fewer problems than
  // files.
  ASSERT_EQ(got.size(), files + want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(files), got.end()), want);
  for (const char* good : {"0.0.0.0", "127.0.0.2", "::", "::1"}) {
    // Each of these must read, wildcard addresses included. With the senders cleared too, the
    // count falls back to the file problems.
    cfg.ListenAddress = good;
    cfg.AllowedSenders.clear();
    EXPECT_EQ(cfg.Validate().size(), files) << good;
  }
}

TEST_F(ConfigTest, ValidateIgnoresOtherStatFailures) {
  const std::string file = Write("plain", "");
  Config cfg = Defaults();
  // The parent of this path is a regular file, so the lookup fails with "not a directory" instead
  // of "no such file", and that does not count as missing.
  cfg.PiperBin = file + "/piper";
  cfg.PiperLibDir = file + "/lib";
  cfg.EspeakData = "/";
  cfg.Voices = {};
  EXPECT_TRUE(cfg.Validate().empty());

  Write("closed/voice.onnx", "");
  ASSERT_EQ(chmod(Path("closed").c_str(), 0), 0);
  // The entry does not exist, but someone who may not search the directory cannot tell: the lookup
  // is refused before it gets that far.
  cfg.PiperBin = Path("closed/missing");
  cfg.PiperLibDir = Path("closed/missing");
  cfg.EspeakData = Path("closed/missing");
  cfg.Voices = {Path("closed/missing")};
  // Runs in the child because root may search a directory of mode 0 and would find the entries
  // missing.
  const int rc = RunUnprivileged([&] { return cfg.Validate().empty(); });
  // Restored before the skip and the check, so that on either way out TearDown can enter the
  // directory and delete it, even when the tests do not run as root.
  chmod(Path("closed").c_str(), 0755);
  if (rc == 77) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vellaro
