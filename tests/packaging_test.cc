// What ships beside the daemon: the systemd unit example and the packaged
// config.json, and the guide's copy of it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "config.h"
#include "testutil.h"
#include "text.h"

namespace vellaro::testing {
namespace {

// The command's exit status and everything it wrote on both streams.
std::pair<int, std::string> runShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `unit` with "#" removed before each commented-out setting ("#Key=value").
std::string uncommentSettings(const std::string& unit) {
  std::istringstream in(unit);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    bool setting = line.size() > 1 && line[0] == '#' && eq != std::string::npos && eq > 1;
    for (size_t i = 1; setting && i < eq; ++i)
      setting = std::isalpha(static_cast<unsigned char>(line[i]));
    out += (setting ? line.substr(1) : line) + "\n";
  }
  return out;
}

// systemd's own check of the unit, with every optional line that the unit
// shows commented out ("#Key=value") switched on, as an integrator would,
// and the extension directory moved to where an executable stands. A
// warning of any kind fails the test.
TEST(SystemdUnit, VerifiesCleanWithTheDocumentedLinesSwitchedOn) {
  if (runShell("command -v systemd-analyze").first != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps installs it)";
  }
  TempDir dir;
  dir.Write("opt/vellaro-ttsd", "#!/bin/sh\n", 0755);
  std::string unit = ReadFile(kSourceDir + "/packaging/vellaro-ttsd.service");
  ASSERT_FALSE(unit.empty());
  const std::string ext = dir.path() + "/opt";
  for (size_t at = 0; (at = unit.find("/opt/vellaro", at)) != std::string::npos;) {
    unit.replace(at, 12, ext);
    at += ext.size();
  }
  const std::string before = unit;
  unit = uncommentSettings(unit);
  ASSERT_NE(unit, before) << "the unit shows no optional line";
  for (const char* line :
       {"\nReadWritePaths=-", "\nCacheDirectory=", "\nEnvironment=TTS_CONFIG="}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  const std::string path = dir.Write("vellaro-ttsd.service", unit);
  const auto [status, output] = runShell("systemd-analyze verify " + shellQuote(path));
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << unit;
}

// The packaged file is the defaults written out, opt-in keys included; the
// integrators' guide shows the same file.
TEST(PackagedConfig, IsTheDefaultsAndTheGuideShowsIt) {
  const std::string packaged = ReadFile(kSourceDir + "/packaging/extension/config.json");
  Config cfg = Defaults();
  cfg.ListenPort = -1;
  cfg.CacheDir = "x";
  cfg.CacheMaxMB = -1;
  cfg.CacheWarm = "x";
  cfg.AudioDevice = "x";
  cfg.ResidentEngine = !Defaults().ResidentEngine;
  cfg.Voices.clear();
  ASSERT_TRUE(DecodeConfig(packaged, cfg).ok());
  const Config want = Defaults();
  EXPECT_EQ(cfg.ListenPort, want.ListenPort);
  EXPECT_EQ(cfg.StatusPort, want.StatusPort);
  EXPECT_EQ(cfg.PiperBin, want.PiperBin);
  EXPECT_EQ(cfg.PiperLibDir, want.PiperLibDir);
  EXPECT_EQ(cfg.EspeakData, want.EspeakData);
  EXPECT_EQ(cfg.Voices, want.Voices);
  EXPECT_EQ(cfg.TmpWAV, want.TmpWAV);
  EXPECT_EQ(cfg.HeartbeatInterval, want.HeartbeatInterval);
  EXPECT_EQ(cfg.LogLevel, want.LogLevel);
  EXPECT_EQ(cfg.CacheDir, want.CacheDir);
  EXPECT_EQ(cfg.CacheMaxMB, want.CacheMaxMB);
  EXPECT_EQ(cfg.CacheWarm, want.CacheWarm);
  EXPECT_EQ(cfg.AudioDevice, want.AudioDevice);
  EXPECT_EQ(cfg.ResidentEngine, want.ResidentEngine);

  const std::string guide = ReadFile(kSourceDir + "/docs/integrators.md");
  const size_t section = guide.find("### config.json");
  ASSERT_NE(section, std::string::npos);
  const size_t open = guide.find("```json\n", section);
  ASSERT_NE(open, std::string::npos);
  const size_t begin = open + 8;
  const size_t end = guide.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(guide.substr(begin, end - begin), packaged);

  // Every key of the guide's table is in the file, and the daemon knows it:
  // a value of the wrong type for a known key fails the decoding.
  const size_t table = guide.find("| Key | Type | Default | Meaning |", end);
  ASSERT_NE(table, std::string::npos);
  std::istringstream rows(guide.substr(table, guide.find("\n\n", table) - table));
  int keys = 0;
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("| `", 0) != 0) continue;
    const std::string key = row.substr(3, row.find('`', 3) - 3);
    ++keys;
    EXPECT_NE(packaged.find("\n  \"" + key + "\": "), std::string::npos) << key;
    Config probe = Defaults();
    EXPECT_FALSE(DecodeConfig("{\"" + key + "\": {}}", probe).ok()) << key;
  }
  EXPECT_GE(keys, 13);
}

// The extension directory as `cmake --install` lays it out (what the
// tarball holds): every document it installs finds the documents it links
// to beside it.
TEST(PackagedDocs, LinksResolveInsideTheInstalledTree) {
  const std::string buildDir =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  if (!std::filesystem::exists(buildDir + "/cmake_install.cmake")) {
    GTEST_SKIP() << "no install script in " << buildDir;
  }
  if (runShell("command -v cmake").first != 0) GTEST_SKIP() << "cmake is not installed";
  TempDir dir;
  const std::string prefix = dir.path() + "/ext";
  const auto [status, output] = runShell("cmake -DCMAKE_INSTALL_PREFIX=" + shellQuote(prefix) +
                                         " -P " + shellQuote(buildDir + "/cmake_install.cmake"));
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ReadFile(prefix + "/config.json"),
            ReadFile(kSourceDir + "/packaging/extension/config.json"));
  int docs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(prefix + "/docs")) {
    ++docs;
    const std::string text = ReadFile(entry.path());
    for (size_t at = 0; (at = text.find("](", at)) != std::string::npos;) {
      at += 2;
      std::string target = text.substr(at, text.find_first_of(")#", at) - at);
      if (target.empty() || target.find(':') != std::string::npos) continue;  // anchor or URL
      EXPECT_TRUE(std::filesystem::exists(entry.path().parent_path() / target))
          << entry.path().filename() << " links to " << target;
    }
  }
  EXPECT_GE(docs, 3);
}

}  // namespace
}  // namespace vellaro::testing
