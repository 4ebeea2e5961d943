// build_directory_path called directly, for what the command line cannot ask.
#include "dirs/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"

namespace {

class BuildDirectoryPath : public temp_dir_test {};

// An all-ones id, for the owner or the group alone, leaves ownership alone:
// no chown anywhere, and so no second chmod for set-id bits either.
TEST_F(BuildDirectoryPath, AllOnesIdLeavesOwnershipAlone) {
  mode_t saved = umask(022);
  EXPECT_EQ(build_directory_path(path("a/b").c_str(), 02777, 02777, static_cast<uid_t>(65534),
                                 static_cast<gid_t>(-1)),
            0);
  EXPECT_EQ(umask(saved), 022) << "the caller's mask must be back";
  for (const char* name : {"a", "a/b"}) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.uid, getuid()) << name;
    // mkdir does not set the set-group-id bit, and the umask did not apply.
    EXPECT_EQ(octal(info.mode), "0777") << name;
  }

  // With both ids (the caller's own, which any caller may give) the set-id
  // bits are set again after the chown.
  EXPECT_EQ(build_directory_path(path("c").c_str(), 02777, 02777, getuid(), getgid()), 0);
  EXPECT_EQ(octal(inspect(path("c")).mode), "02777");
}

}  // namespace
