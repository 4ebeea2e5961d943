// The command itself out of memory: every allocation fails, through a
// preloaded allocator. The run ends at once with the command's own message.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class OutOfMemory : public cli_test {};

TEST_F(OutOfMemory, EndsTheRunWithItsOwnMessage) {
  write_file(path("src"), "source\n");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  struct exhausted_case {
    std::vector<std::string> args;
    std::string err;
  };
  const exhausted_case cases[] = {
      // Compiling -m, before anything is touched.
      {{"-m", "u+x", "src", "new"}, "place: virtual memory exhausted\n"},
      // The joined path of the second form; later operands are not done.
      {{"src", "src", "d"}, "place: memory exhausted\n"},
      // The copy of a -d path.
      {{"-d", "new-dir"}, "place: memory exhausted\n"},
  };
  std::string before = snapshot();
  for (const exhausted_case& row : cases) {
    SCOPED_TRACE(row.args[row.args.size() - 1]);
    command_options options;
    options.environment = {"LD_PRELOAD=" + reachable_copy_of(FAILING_ALLOC_LIBRARY)};
    command_result result = place(row.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(snapshot(), before) << "the tree changed";
  }
}

}  // namespace
