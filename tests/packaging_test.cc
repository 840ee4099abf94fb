// SPDX-License-Identifier: MIT
// What ships beside the daemon: the systemd unit example and the packaged
// config.json, and the guide's copy of it; the extension directory that
// `cmake --install` makes; the Debian package; the manual pages.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
  cfg.ListenAddress = "x";
  cfg.AllowedSenders = {"x"};
  cfg.ChimeWAV = "x";
  cfg.LeadInMs = -1;
  cfg.TailMs = -1;
  cfg.LexiconPath = "x";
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
  EXPECT_EQ(cfg.ListenAddress, want.ListenAddress);
  EXPECT_EQ(cfg.AllowedSenders, want.AllowedSenders);
  EXPECT_EQ(cfg.EngineLoadTimeout, want.EngineLoadTimeout);
  EXPECT_EQ(cfg.ChimeWAV, want.ChimeWAV);
  EXPECT_EQ(cfg.LeadInMs, want.LeadInMs);
  EXPECT_EQ(cfg.TailMs, want.TailMs);
  EXPECT_EQ(cfg.LexiconPath, want.LexiconPath);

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

// The build directory of this test binary, when it can install and pack
// (it has the install script and CPack's configuration); empty otherwise.
std::string packableBuildDir() {
  const std::string buildDir =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  if (!std::filesystem::exists(buildDir + "/cmake_install.cmake")) return "";
  return buildDir;
}

// Every path under `root`, relative to it, directories with a final slash.
std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root);
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    paths.insert(rel);
  }
  return paths;
}

bool isExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  return !ec && std::filesystem::is_regular_file(st) &&
         (st.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
}

// The extension directory as `cmake --install` lays it out (what the
// tarball holds). Installed under a DESTDIR, so that a rule with an absolute
// destination that leaked into the plain install shows up in the tree, and
// never lands on this machine.
class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    buildDir_ = packableBuildDir();
    if (buildDir_.empty()) GTEST_SKIP() << "no install script beside the test binary";
    if (runShell("command -v cmake").first != 0) GTEST_SKIP() << "cmake is not installed";
    const auto [status, output] = runShell("DESTDIR=" + shellQuote(dir_.path() + "/root") +
                                           " cmake -DCMAKE_INSTALL_PREFIX=" + "/ext -P " +
                                           shellQuote(buildDir_ + "/cmake_install.cmake"));
    ASSERT_EQ(status, 0) << output;
    prefix_ = dir_.path() + "/root/ext";
  }

  std::string buildDir_;
  TempDir dir_;
  std::string prefix_;
};

// Every document it installs finds the documents it links to beside it.
TEST_F(InstalledTree, DocLinksResolveInsideIt) {
  EXPECT_EQ(ReadFile(prefix_ + "/config.json"),
            ReadFile(kSourceDir + "/packaging/extension/config.json"));
  int docs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(prefix_ + "/docs")) {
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

// The daemon and the client side by side, the licence, the version and the
// manual pages; nothing outside the extension directory.
TEST_F(InstalledTree, HoldsTheProgramsLicenceVersionAndManualPages) {
  EXPECT_TRUE(isExecutableFile(prefix_ + "/vellaro-ttsd"));
  EXPECT_TRUE(isExecutableFile(prefix_ + "/vellaro-say"));
  EXPECT_EQ(ReadFile(prefix_ + "/LICENSE"), ReadFile(kSourceDir + "/LICENSE"));
  EXPECT_EQ(ReadFile(prefix_ + "/VERSION"), std::string(VELLARO_VERSION) + "\n");
  for (const char* page : {"man/man8/vellaro-ttsd.8", "man/man1/vellaro-say.1"}) {
    const std::string text = ReadFile(prefix_ + "/" + page);
    EXPECT_NE(text.find(std::string("\"Vellaro ") + VELLARO_VERSION + "\""), std::string::npos)
        << page;
  }
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/root")) {
    top.push_back(e.path().filename());
  }
  EXPECT_EQ(top, std::vector<std::string>{"ext"}) << "installed outside the extension directory";
}

// The Debian package, made by CPack from this build into a scratch
// directory once for the suite, without the library dependency scan (which
// only slows the test), and unpacked: its control data and its files.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string buildDir = packableBuildDir();
    if (buildDir.empty()) {
      skip_ = "no install script beside the test binary";
      return;
    }
    for (const char* tool : {"cpack", "dpkg-deb"}) {
      if (runShell(std::string("command -v ") + tool).first != 0) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    const std::string out = dir_->path() + "/out";
    const auto [status, output] =
        runShell("cd " + shellQuote(buildDir) + " && cpack -G DEB -B " + shellQuote(out) +
                 " -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF");
    if (status != 0) {
      failure_ = "cpack: " + output;
      return;
    }
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    if (deb_.empty() ||
        runShell("dpkg-deb -e " + shellQuote(deb_) + " " + shellQuote(control())).first != 0 ||
        runShell("dpkg-deb -x " + shellQuote(deb_) + " " + shellQuote(root())).first != 0) {
      failure_ = "no package to unpack: " + output;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "");
  }

  static std::string control() { return dir_->path() + "/DEBIAN"; }
  static std::string root() { return dir_->path() + "/root"; }
  // A field of the control file, with its line end.
  static std::string field(const std::string& name) {
    return runShell("dpkg-deb -f " + shellQuote(deb_) + " " + name).second;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string deb_;
  static inline std::string skip_;
  static inline std::string failure_;
};

// dpkg keeps an edited config.json through upgrades only when the package
// marks it a conffile; every file under /etc must be one, and the extension
// directory reaches it through a link, so that the daemon still finds it
// beside itself.
TEST_F(DebianPackage, MarksTheConfigurationAsAConffile) {
  EXPECT_EQ(ReadFile(control() + "/conffiles"), "/etc/vellaro/config.json\n");
  std::set<std::string> underEtc;
  for (const std::string& p : treeOf(root())) {
    if (p.rfind("etc/", 0) == 0 && p.back() != '/') underEtc.insert("/" + p);
  }
  EXPECT_EQ(underEtc, std::set<std::string>{"/etc/vellaro/config.json"});
  EXPECT_EQ(ReadFile(root() + "/etc/vellaro/config.json"),
            ReadFile(kSourceDir + "/packaging/extension/config.json"));
  EXPECT_EQ(std::filesystem::read_symlink(root() + "/opt/vellaro/config.json"),
            "/etc/vellaro/config.json");
}

// The extension directory as the tarball has it, the unit where systemd
// looks, the manual pages where man looks, and the maintainer scripts that
// make and remove the service's user.
TEST_F(DebianPackage, InstallsTheExtensionUnitPagesAndScripts) {
  EXPECT_EQ(field("Version"), std::string(VELLARO_VERSION) + "\n");
  EXPECT_EQ(field("Architecture"), UnderEmulation() ? "arm64\n" : "amd64\n");
  for (const char* program : {"vellaro-ttsd", "vellaro-say"}) {
    EXPECT_TRUE(isExecutableFile(root() + "/opt/vellaro/" + program)) << program;
  }
  EXPECT_EQ(std::filesystem::read_symlink(root() + "/usr/bin/vellaro-say"),
            "/opt/vellaro/vellaro-say");
  EXPECT_EQ(std::filesystem::read_symlink(root() + "/usr/sbin/vellaro-ttsd"),
            "/opt/vellaro/vellaro-ttsd");
  for (const char* file : {"piper/voices/README", "docs/integrators.md", "LICENSE", "VERSION",
                           "packaging/vellaro-ttsd.service"}) {
    EXPECT_TRUE(std::filesystem::exists(root() + "/opt/vellaro/" + file)) << file;
  }
  EXPECT_EQ(ReadFile(root() + "/lib/systemd/system/vellaro-ttsd.service"),
            ReadFile(kSourceDir + "/packaging/vellaro-ttsd.service"));
  for (const char* page :
       {"usr/share/man/man8/vellaro-ttsd.8.gz", "usr/share/man/man1/vellaro-say.1.gz",
        "usr/share/doc/vellaro/copyright", "usr/share/doc/vellaro/changelog.gz"}) {
    EXPECT_TRUE(std::filesystem::exists(root() + "/" + page)) << page;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_TRUE(isExecutableFile(control() + "/" + script)) << script;
    const auto [status, output] = runShell("sh -n " + shellQuote(control() + "/" + script));
    EXPECT_EQ(status, 0) << script << ": " << output;
  }
  EXPECT_NE(ReadFile(control() + "/postinst").find("useradd --system"), std::string::npos);
  EXPECT_NE(ReadFile(control() + "/postrm").find("userdel vellaro"), std::string::npos);
}

// The manual pages keep up with what they describe: every key of the
// guide's configuration table is in vellaro-ttsd(8), every option of
// `vellaro-say --help` in vellaro-say(1), where roff writes "-" as "\-".
TEST(ManualPages, NameEveryKeyAndOption) {
  const std::string daemonPage = ReadFile(kSourceDir + "/man/vellaro-ttsd.8");
  const std::string guide = ReadFile(kSourceDir + "/docs/integrators.md");
  const size_t table = guide.find("| Key | Type | Default | Meaning |");
  ASSERT_NE(table, std::string::npos);
  std::istringstream rows(guide.substr(table, guide.find("\n\n", table) - table));
  int keys = 0;
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("| `", 0) != 0) continue;
    const std::string key = row.substr(3, row.find('`', 3) - 3);
    ++keys;
    EXPECT_NE(daemonPage.find("\n.BR " + key + " \" ("), std::string::npos) << key;
  }
  EXPECT_GE(keys, 13);

  const std::string emulator = VELLARO_EMULATOR;
  const auto [status, help] =
      runShell((emulator.empty() ? "" : shellQuote(emulator) + " ") + VELLARO_SAY_PATH " --help");
  ASSERT_EQ(status, 0) << help;
  const std::string sayPage = ReadFile(kSourceDir + "/man/vellaro-say.1");
  std::istringstream lines(help);
  int options = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("--");
    if (line.rfind("  -", 0) != 0 || at == std::string::npos) continue;
    std::string option = line.substr(at, line.find_first_of(" ,", at) - at);
    ++options;
    std::string roff;
    for (const char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(sayPage.find(roff), std::string::npos) << option;
  }
  EXPECT_GE(options, 12);
}

}  // namespace
}  // namespace vellaro::testing
