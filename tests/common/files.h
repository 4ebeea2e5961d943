// A fresh temporary directory per test, and small file helpers.
#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

// Gives each test its own directory, /tmp/place-test-XXXXXX (or the same
// under $PLACE_TEST_DIR, which every user must be able to search), that is
// world-searchable, so unprivileged runs can reach their files, and writable
// by its owner alone, as an install tree is (a test that has others write
// there says so); removed afterwards unless the test failed.
class temp_dir_test : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // `name` inside the test's directory.
  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
};

// True when the tests run as root, as CI does. Tests that need root (to run
// the command as uid 65534, or to give files to others) skip without it, and
// say why.
bool running_as_root();
#define SKIP_UNLESS_ROOT(why)                   \
  if (!running_as_root()) {                     \
    GTEST_SKIP() << "needs root, to " << (why); \
  }

// What a test checks of a file: its type, the 12 permission bits, its owner.
struct file_info {
  bool exists = false;
  char type = '?';  // 'f' regular, 'd' directory, 'l' symbolic link, 'p' FIFO
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t inode = 0;
  nlink_t links = 0;
};

// Removes everything below `directory`, also what a test made unreadable or
// unsearchable, and keeps the directory itself.
void clear_directory(const std::string& directory);

// Status of `path` itself (links are not followed).
file_info inspect(const std::string& path);

void write_file(const std::string& path, const std::string& contents, unsigned mode = 0644);
std::string read_file(const std::string& path);

// The names in `directory`, hidden ones included, sorted and separated by
// spaces: to show that a run left nothing of its own there.
std::string list_directory(const std::string& directory);

// A copy of `file` (a program, a library to preload) in a directory of its
// own under /tmp that every user can reach, by a path with no space or other
// byte a shell line, a Makefile or LD_PRELOAD would split at: the build tree
// may be private (a packager's home directory) or have such a path. Made
// once per file, removed when the test program ends.
const std::string& reachable_copy_of(const std::string& file);

// `text` as one word for a POSIX shell, in single quotes.
std::string shell_quoted(const std::string& text);

// The octal text of a mode, as tests print it.
std::string octal(unsigned mode);
