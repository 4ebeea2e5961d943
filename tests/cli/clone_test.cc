// On file systems that can share blocks between files (XFS, btrfs), a copy
// is a clone: it takes no data blocks of its own. Each file system is made on
// a small image attached to a loop device, where the machine allows that.
#include <string>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Cloning : public cli_test {};

TEST_F(Cloning, CopiesOnXfsAndBtrfsShareTheSourcesBlocks) {
  SKIP_UNLESS_ROOT("attach a loop device and mount a file system on it");
  if (script("losetup -f >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "needs a free loop device (losetup -f found none)";
  }
  for (const std::string make : {"mkfs.xfs -q", "mkfs.btrfs -q"}) {
    SCOPED_TRACE(make);
    // filefrag marks extents that other files share as "shared".
    command_result result = script(
        "set -e\n"
        "truncate -s 320M image && " + make + " image >/dev/null\n"
        "device=$(losetup -f --show image)\n"
        "mkdir -p mnt && mount \"$device\" mnt\n"
        "trap 'umount mnt; losetup -d \"$device\"; rm -f image' EXIT\n"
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

}  // namespace
