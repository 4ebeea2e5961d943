// Files past 2 GiB and 4 GiB, where 32-bit offsets would end: a sparse source
// with markers beyond both boundaries is copied whole, also when the copy
// inside the kernel fails part-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class LargeFiles : public cli_test {
 protected:
  void TearDown() override {
    unlink(source.c_str());
    unlink(copy.c_str());
    cli_test::TearDown();
  }

  std::string source;
  std::string copy;
};

struct marker {
  off_t offset;
  std::string text;
};

TEST_F(LargeFiles, AreCopiedPastTwoAndFourGibibytes) {
  // The copy is written in full, holes included: it goes to memory (a tmpfs)
  // where there is one, so no disk is filled.
  struct stat shm;
  std::string where = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : dir;
  source = where + "/place-large-" + std::to_string(getpid());
  copy = source + "-copy";
  const off_t gib = off_t{1} << 30;
  const marker markers[] = {{0, "start"},
                            {2 * gib - 3, "across 2 GiB"},
                            {4 * gib - 5, "across 4 GiB"},
                            {4 * gib + 12345, "past 4 GiB"}};
  int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const marker& m : markers) {
    ASSERT_EQ(pwrite(fd, m.text.data(), m.text.size(), m.offset),
              static_cast<ssize_t>(m.text.size()));
  }
  close(fd);

  // Plainly, and with the copy inside the kernel failing once it has moved
  // 3 GiB (its requests are of 1 GiB): the loop goes on from there.
  for (const std::string& injection :
       {std::string(), std::string("-e inject=copy_file_range:error=EIO:when=4")}) {
    SCOPED_TRACE(injection);
    unlink(copy.c_str());
    command_result result = script(
        (injection.empty() ? "" : "strace -f --seccomp-bpf -qq -o /dev/null -e trace=copy_file_range " +
                                      injection + " ") +
        "\"$PLACE\" -m 600 " + source + " " + copy);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    struct stat copied;
    ASSERT_EQ(stat(copy.c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, 4 * gib + 12345 + off_t{10});
    EXPECT_EQ(copied.st_mode & 07777, 0600u);
    fd = open(copy.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const marker& m : markers) {
      std::string found(m.text.size(), '\0');
      EXPECT_EQ(pread(fd, found.data(), found.size(), m.offset),
                static_cast<ssize_t>(found.size()));
      EXPECT_EQ(found, m.text) << "at " << m.offset;
    }
    close(fd);
  }
}

}  // namespace
