// The bytes of a copy, whichever way they move (a clone, a copy inside the
// kernel, the buffer loop): exactly the source's, from any file system, also
// when the faster ways are refused or fail part-way.
#include <errno.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

constexpr long tmpfs_magic = 0x01021994;

class Contents : public cli_test {
 protected:
  static std::string pattern(size_t size) {
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      contents[i] = static_cast<char>((i * 131) ^ (i >> 11));
    }
    return contents;
  }

  void expect_copy(const std::string& name, const std::string& contents) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.type, 'f') << name;
    EXPECT_EQ(octal(info.mode), "0755") << name;
    std::string copied = read_file(path(name));
    EXPECT_TRUE(copied == contents)
        << name << ": " << copied.size() << " bytes, expected " << contents.size();
  }
};

// Files that report a size they do not have (/proc) and empty files are
// copied as they read.
TEST_F(Contents, AreCopiedExactlyFromFilesOfEveryKind) {
  const std::string big = pattern(1 << 20);
  write_file(path("big"), big);
  write_file(path("empty"), "");
  const std::string version = read_file("/proc/version");
  ASSERT_FALSE(version.empty());
  for (const auto& [source, contents] : std::vector<std::pair<std::string, std::string>>{
           {"big", big}, {"empty", ""}, {"/proc/version", version}}) {
    SCOPED_TRACE(source);
    command_result result = place({source, "copy"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_copy("copy", contents);
  }
}

// From one file system to another: tmpfs to the test's own.
TEST_F(Contents, AreCopiedExactlyFromAnotherFileSystem) {
  struct statfs shm;
  if (statfs("/dev/shm", &shm) != 0 || shm.f_type != tmpfs_magic) {
    GTEST_SKIP() << "needs a tmpfs at /dev/shm";
  }
  char name[] = "/dev/shm/place-contents-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string contents = pattern(3 << 20);
  write_file(name, contents);
  command_result result = place({name, "copy"});
  unlink(name);
  EXPECT_EQ(result.status, 0) << result.err;
  expect_copy("copy", contents);
}

// Every faster way refused with each of the errors that mean "not here", or
// moving nothing: the loop takes over, and the copy is the same.
TEST_F(Contents, AreTheSameWhenTheFasterWaysAreRefusedOrFail) {
  const std::string contents = pattern(300000);
  write_file(path("src"), contents);
  std::vector<std::string> injections;  // strace's options for each run
  for (const char* error :
       {"EOPNOTSUPP", "ENOTTY", "EXDEV", "EINVAL", "EBADF", "EPERM", "ETXTBSY"}) {
    injections.push_back(std::string("-e inject=ioctl:error=") + error);
  }
  // With the clone refused too, so that the kernel copy is reached on every
  // file system.
  const std::string no_clone = "-e inject=ioctl:error=EOPNOTSUPP -e inject=";  // then the call
  for (const char* error : {"ENOSYS", "EXDEV", "EINVAL", "EOPNOTSUPP", "EBADF", "EIO"}) {
    injections.push_back(no_clone + "copy_file_range:error=" + error);
  }
  // (A kernel copy that fails part-way, after its first 1 GiB request, is
  // in the large-file test.)
  injections.push_back(no_clone + "copy_file_range:retval=0:when=1");
  for (const std::string& injection : injections) {
    SCOPED_TRACE(injection);
    unlink(path("copy").c_str());
    command_result result =
        script("strace -f -qq -o /dev/null " + injection + " \"$PLACE\" src copy");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_copy("copy", contents);
  }
}

// A file system that fills up during the copy: the loop meets the failure
// and reports it naming the destination, which keeps its old contents;
// nothing of the copy stays. (A small tmpfs, mounted in a mount namespace of
// the run's own.)
TEST_F(Contents, AFullFileSystemIsReportedNamingTheCopy) {
  SKIP_UNLESS_ROOT("mount a small file system");
  write_file(path("big"), pattern(1 << 20));
  command_result result = script(
      "mkdir full && unshare -m bash -c '\n"
      "  mount -t tmpfs -o size=256k tmpfs full || exit 2\n"
      "  echo old > full/big; chmod 644 full/big\n"
      "  (exec -a place \"$PLACE\" big full/big); echo \"status $?\"\n"
      "  stat -c %a full/big; cat full/big; ls -A full'\n");
  EXPECT_EQ(result.out, "status 1\n644\nold\nbig\n");
  EXPECT_EQ(result.err, "place: full/big: " + text_of(ENOSPC) + "\n");
}

}  // namespace
