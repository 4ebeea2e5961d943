// On file systems that can share blocks between files (XFS, btrfs), a copy
// is a clone: it takes no data blocks of its own. Each file system is made on
// a small image attached to a loop device, where the machine allows that.
#include <string>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Cloning : public cli_test {
 protected:
  // Runs the script `body` with a file system that `make` makes on an image
  // mounted at mnt, on a loop device detached again afterwards.
  command_result on_mounted(const std::string& make, const std::string& body) {
    return script(
        "set -e\n"
        "truncate -s 320M image && " +
        make +
        " image >/dev/null\n"
        "device=$(losetup -f --show image)\n"
        "mkdir -p mnt && mount \"$device\" mnt\n"
        "trap 'umount mnt; losetup -d \"$device\"; rm -f image' EXIT\n" +
        body);
  }
};

TEST_F(Cloning, CopiesOnXfsAndBtrfsShareTheSourcesBlocks) {
  SKIP_UNLESS_ROOT("attach a loop device and mount a file system on it");
  if (script("losetup -f >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "needs a free loop device (losetup -f found none)";
  }
  for (const std::string make : {"mkfs.xfs -q", "mkfs.btrfs -q"}) {
    SCOPED_TRACE(make);
    // filefrag marks extents that other files share as "shared".
    command_result result =
        on_mounted(make,
                   "head -c 8M /dev/urandom > mnt/src\n"
                   "\"$PLACE\" mnt/src mnt/copy\n"
                   "cmp mnt/src mnt/copy && echo same\n"
                   "stat -c %a mnt/copy\n"
                   "filefrag -v mnt/copy | grep -q shared && echo shared\n"
                   // The kernel copy reflinks there too: with it refused, the clone
                   // alone must share the blocks.
                   "strace -f -qq -o /dev/null -e inject=copy_file_range:error=ENOSYS"
                   " \"$PLACE\" mnt/src mnt/copy2\n"
                   "filefrag -v mnt/copy2 | grep -q shared && echo shared\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "same\n755\nshared\nshared\n");
  }
}

// A clone refused for one source file system and one destination directory
// is not tried again there, and is still tried for every other pair: a
// source from another file system, a copy a dangling link leads elsewhere.
TEST_F(Cloning, ARefusalHoldsOnlyWhereItWasMet) {
  SKIP_UNLESS_ROOT("attach a loop device and mount a file system on it");
  if (script("losetup -f >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "needs a free loop device (losetup -f found none)";
  }
  // With the kernel copy refused, only a clone shares blocks.
  command_result result = on_mounted(
      "mkfs.xfs -q",
      "mkdir mnt/d1 mnt/d2 elsewhere\n"
      "for f in mnt/s1 mnt/s2 mnt/s3 here; do head -c 1M /dev/urandom > $f; done\n"
      "ln -s \"$PWD/elsewhere/t1\" mnt/d1/s1\n"
      "run() { strace -f -qq -o /dev/null -e inject=copy_file_range:error=ENOSYS \"$PLACE\" "
      "\"$@\"; }\n"
      "shared() { filefrag -v \"$1\" | grep -q shared && echo \"$1 shared\" || echo \"$1 not "
      "shared\"; }\n"
      "run mnt/s1 mnt/s2 mnt/d1\n"
      "run here mnt/s3 mnt/d2\n"
      "cmp mnt/s1 elsewhere/t1 && cmp mnt/s2 mnt/d1/s2 && cmp here mnt/d2/here &&"
      " cmp mnt/s3 mnt/d2/s3 && echo same\n"
      "shared mnt/d1/s2; shared mnt/d2/s3\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "same\nmnt/d1/s2 shared\nmnt/d2/s3 shared\n");
}

// Where clones are refused (ext4), a refusal for a directory longer than
// what is remembered of one is not remembered, and costs nothing else: the
// copies are made all the same.
TEST_F(Cloning, ARefusalForALongDirectoryIsMerelyForgotten) {
  std::string segment(99, 'l');
  std::string deep = segment + "/" + segment + "/" + segment + "/" + segment;
  command_result result = script(
      "set -e\n"
      "mkdir -p " +
      deep + " " + deep +
      "/d\n"
      "echo one > s1; echo two > s2\n"
      "ln -s \"$PWD/" +
      deep + "/t1\" " + deep +
      "/d/s1\n"
      "\"$PLACE\" s1 s2 " +
      deep +
      "/d\n"
      "cat " +
      deep + "/t1 " + deep + "/d/s2\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "one\ntwo\n");
}

}  // namespace
