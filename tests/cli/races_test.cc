// Runs side by side, as under make -j, and names changed while a run works on
// them: never a mixed file or a spurious failure reported, never a planted
// link followed. The windows are held open with strace's delay injection
// where a plain race would be left to chance.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Races : public cli_test {
 protected:
  // A source of `size` bytes that differs from every other one made here.
  std::string make_source(const std::string& name, size_t size, char seed) {
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      contents[i] = static_cast<char>(seed + i % 251);
    }
    write_file(path(name), contents);
    return contents;
  }
};

// Several runs building overlapping paths at once: each finds some of the
// directories made by the others between its look and its mkdir.
TEST_F(Races, ParallelDirectoryRunsNeverFail) {
  command_result result = script(
      "for round in $(seq 20); do\n"
      "  rm -rf tree\n"
      "  for i in 1 2 3 4 5 6 7 8; do\n"
      "    \"$PLACE\" -d -m 750 tree/a/b/c tree/a/b/d 2>>errors || echo \"round $round: $?\" &\n"
      "  done\n"
      "  wait\n"
      "done\n"
      "cat errors\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "") << "runs failed";
  // The leading directories are 0755 whichever run made them.
  for (const char* name : {"tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/a/b/d"}) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.type, 'd') << name;
    EXPECT_EQ(octal(info.mode), std::string(name).size() == 10 ? "0750" : "0755") << name;
  }
}

// Two runs that both found the name free: B is held just before it links
// its finished copy there; A places its own and is done; B then finds the
// name taken, examines it again and replaces A's file in one step. Both
// succeed, the last to publish wins, whole, and nothing else is left.
TEST_F(Races, TwoRunsThatFoundTheNameFreeBothSucceedAndTheLastWins) {
  make_source("a", 100000, 'a');
  std::string b = make_source("b", 150000, 'B');
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  std::string out = path("d/out");
  command_result result = script(hold_functions +
                                 "hold log copy_file_range:when=1 \"$PLACE\" b d/out 2>err-b\n"
                                 "run=$!; pid=$(held log $run) || exit 1\n"
                                 "\"$PLACE\" a d/out 2>err-a; echo \"a $?\"\n"
                                 "kill -CONT $pid; finish $run $pid\n"
                                 "grep -v '^strace: ' err-b; cat err-a\n");
  EXPECT_EQ(result.out, "a 0\nstatus 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(out) == b) << "the copy is not b's alone";
  EXPECT_EQ(octal(inspect(out).mode), "0755");
  EXPECT_EQ(list_directory(path("d")), "out");
}

// Sixteen runs placing different files at one name, as make -j may: every
// run succeeds, and at the end the name holds exactly one of the files,
// whole, with its mode, and nothing else is left. Bounded in rounds and in time.
TEST_F(Races, SixteenParallelCopiesToOneNameAllSucceedAndLeaveOneWholeCopy) {
  for (int i = 0; i < 16; ++i) {
    make_source("s" + std::to_string(i), 40000 + 9000 * i, static_cast<char>('a' + i));
  }
  command_result result = script(
      "md5sum s* | cut -d' ' -f1 > sums\n"
      "rounds=0\n"
      "while [ $rounds -lt 500 ] && [ $SECONDS -lt 100 ]; do\n"
      "  rounds=$((rounds + 1)); rm -f out\n"
      "  for i in $(seq 0 15); do\n"
      "    ( (exec -a place \"$PLACE\" s$i out) 2>>errors || echo \"round $rounds: s$i $?\") &\n"
      "  done\n"
      "  wait\n"
      "  grep -qx \"$(md5sum < out | cut -d' ' -f1)\" sums || echo \"round $rounds: mixed\"\n"
      "  [ \"$(stat -c %a out)\" = 755 ] || echo \"round $rounds: mode $(stat -c %a out)\"\n"
      "  ls -A | grep '^\\.place-' && echo \"round $rounds: left over\"\n"
      "done\n"
      "cat errors 2>/dev/null\n"
      "echo \"$rounds rounds\" >&2\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  RecordProperty("rounds", result.err);
}

// A user who may write to the directory puts a link to root's file at the
// name while root's run makes its copy: the copy replaces the link, and the
// link's target is neither written to nor given the mode.
TEST_F(Races, ALinkPlantedBeforeThePublicationIsReplacedNeverFollowed) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 plants the link");
  write_file(path("src"), "placed\n");
  write_file(path("victim"), "precious\n", 0644);
  ASSERT_EQ(mkdir(path("pub").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("pub").c_str(), 0777), 0);
  write_file(path("pub/out"), "old\n", 0644);
  std::string out = path("pub/out");
  command_result result = script(hold_functions +
                                 "hold log linkat:when=1 \"$PLACE\" -m 4755 src pub/out 2>err\n"
                                 "run=$!; pid=$(held log $run) || exit 1\n"
                                 "as_user 'ln -sfn ../victim pub/out' || echo 'could not plant the link'\n"
                                 "kill -CONT $pid; finish $run $pid; grep -v '^strace: ' err\n");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(read_file(path("victim")), "precious\n");
  EXPECT_EQ(octal(inspect(path("victim")).mode), "0644");
  file_info placed = inspect(out);
  EXPECT_EQ(placed.type, 'f');
  EXPECT_EQ(octal(placed.mode), "04755");
  EXPECT_EQ(placed.uid, 0u);
  EXPECT_EQ(read_file(out), "placed\n");
  EXPECT_EQ(list_directory(path("pub")), "out");
}

}  // namespace
