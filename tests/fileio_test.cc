// SPDX-License-Identifier: MIT
// The file helpers that stand between the daemon and paths other users may
// have planted something at: reads that accept regular files only and never
// wait, and the fresh file that replaces whatever lies at an output path.
#include "fileio.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testutil.h"

namespace vellaro {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Every case goes through both ReadFile and OpenRead, so the two must agree on which paths are
// acceptable. The FIFO has no writer: a plain blocking open for reading would wait there for good,
// so coming back with an error is itself part of the check.
TEST(ReadFile, AcceptsRegularFilesOnly) {
  TempDir dir;
  const std::string file = dir.Write("file", "content");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string link = dir.path() + "/link";
  fs::create_symlink(file, link);
  const std::string missing = dir.path() + "/missing";
  const struct {
    std::string path;
    Links links;
    int err;
    std::string failure;  // empty: read whole
  } cases[] = {
      {file, Links::Refuse, 0, ""},
      {link, Links::Follow, 0, ""},
      {link, Links::Refuse, ELOOP, "open " + link + ": too many levels of symbolic links"},
      {fifo, Links::Follow, kNotRegularFile, "read " + fifo + ": not a regular file"},
      {fifo, Links::Refuse, kNotRegularFile, "read " + fifo + ": not a regular file"},
      {"/dev/zero", Links::Follow, kNotRegularFile, "read /dev/zero: not a regular file"},
      {dir.path(), Links::Follow, EISDIR, "read " + dir.path() + ": is a directory"},
      {missing, Links::Follow, ENOENT, "open " + missing + ": no such file or directory"},
      {std::string("a\0b", 3), Links::Follow, EINVAL,
       "open " + std::string("a\0b", 3) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.links == Links::Refuse ? " (links refused)" : ""));
    std::string out;
    std::string failure;
    // This five-argument call is the function under test; the one-argument ReadFile in the other
    // tests is the helper from testutil.h.
    EXPECT_EQ(ReadFile(c.path, out, 100, &failure, c.links), c.err);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(out, c.err == 0 ? "content" : "");
    // A bare open(2) for reading succeeds on a directory and on /dev/zero, so these rows pass only
    // if OpenRead looks at the file type as well.
    const int fd = OpenRead(c.path, c.links);
    EXPECT_EQ(fd >= 0, c.err == 0);
    if (fd >= 0) ::close(fd);
  }
}

// The plant gets the directory besides the output path, for cases that need a second name in it,
// such as the target of the dangling link.
struct Planted {
  const char* what;
  std::function<void(const TempDir&, const std::string&)> plant;
};

TEST(CreateFresh, ReplacesWhateverLiesThere) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "precious", 0644);
  const Planted cases[] = {
      {"nothing", [](const TempDir&, const std::string&) {}},
      {"a file for all to write",
       [](const TempDir& d, const std::string&) { d.Write("out.wav", "theirs", 0666); }},
      {"a link to another file",
       [&](const TempDir&, const std::string& p) { fs::create_symlink(victim, p); }},
      {"a dangling link",
       [](const TempDir& d, const std::string& p) { fs::create_symlink(d.path() + "/new", p); }},
      {"a FIFO", [](const TempDir&, const std::string& p) { ::mkfifo(p.c_str(), 0666); }},
  };
  // The plant that writes a file names out.wav itself instead of using its path argument, so the
  // two names must stay the same.
  const std::string path = dir.path() + "/out.wav";
  // A umask that would leave the owner unable to write changes nothing.
  const mode_t oldMask = ::umask(0277);
  // Under umask 0277 a file created with mode 0600 comes out as 0400, so the mode check below
  // holds only if the permissions are set apart from the creation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file the previous round left; in the first round there is nothing to remove,
    // which fs::remove does not treat as an error.
    fs::remove(path);
    c.plant(dir, path);
    Result<FreshFile> made = CreateFresh(path);
    ASSERT_TRUE(made.ok()) << made.text();
    struct stat st {};
    // With stat a surviving link would be followed and could pass for a regular file; lstat looks
    // at the name itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_size, 0);
    // The path must name the very file the descriptor has open, or the write below would not be
    // seen through the path.
    EXPECT_TRUE(IdOf(st) == made.value().id());
    EXPECT_EQ(::write(made.value().fd(), "new", 3), 3);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_NE(::fcntl(made.value().fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  ::umask(oldMask);
  EXPECT_EQ(ReadFile(victim), "precious");
  // An open that creates through a dangling link would make its target, so this name must still be
  // absent.
  EXPECT_FALSE(fs::exists(dir.path() + "/new"));

  // The path still holds the last round's file. PrepareOutputFile hands back only an identity,
  // which must match what lies at the path afterwards.
  Result<FileId> id = PrepareOutputFile(path);
  ASSERT_TRUE(id.ok());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(IdOf(st) == id.value());
}

// The two failures come from different steps. A directory stops the removal, and its content must
// survive; under a missing parent there is nothing to remove, which is no failure, so the creation
// is the step that reports.
TEST(CreateFresh, FailuresNameThePathAndTheReason) {
  TempDir dir;
  const std::string sub = dir.Mkdir("sub");
  dir.Write("sub/keep", "x");
  const std::string inMissing = dir.path() + "/missing/out.wav";
  const struct {
    std::string path, failure;
  } cases[] = {
      {sub, "remove " + sub + ": is a directory"},
      {inMissing, "create " + inMissing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    Result<FreshFile> made = CreateFresh(c.path);
    ASSERT_FALSE(made.ok()) << c.path;
    EXPECT_EQ(made.text(), c.failure);
  }
  EXPECT_EQ(ReadFile(sub + "/keep"), "x");
}

// Another user's file in a sticky directory (a shared /tmp) cannot be taken
// over: the attempt fails and the file stays as it is.
TEST(CreateFresh, AnotherUsersFileInAStickyDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string shared = dir.Mkdir("shared");
  ::chmod(shared.c_str(), 01777);
  // Whether a file can be removed depends on its directory, not on its own mode: with the sticky
  // bit set, an unprivileged user who owns neither the file nor the directory is refused.
  const std::string theirs = dir.Write("shared/out.wav", "theirs", 0666);
  // Only the child gives up root, for good; the parent keeps it to read the result.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go before the user id, because after setuid the process may no longer change
    // them. Status 77 keeps a failed switch apart from a failed check.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(77);
    }
    // A failed expectation in the child would not reach the parent's test result, so the verdict
    // travels as the exit status. Leaving by _exit also keeps the child from running the
    // destructor of its copy of dir.
    Result<FreshFile> made = CreateFresh(theirs);
    ::_exit(!made.ok() && made.text() == "remove " + theirs + ": operation not permitted" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become the user nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(theirs), "theirs");
}

}  // namespace
}  // namespace vellaro
