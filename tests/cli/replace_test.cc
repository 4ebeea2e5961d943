// Replacing a file that others are using: readers and starters of a program
// never find it missing, partial or unfinished, and a run killed at any
// step leaves the old file whole. The loops are bounded in rounds; the
// kills are made while a run is held at a chosen call.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Replacing : public cli_test {
 protected:
  // `size` bytes that differ from those of every other `seed`.
  static std::string pattern(size_t size, char seed) {
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      contents[i] = static_cast<char>(seed + i % 253);
    }
    return contents;
  }
};

// A reader beside 200 replacements of one file, each of its opens checked on
// the one descriptor: the name is never missing, the file never partial,
// never without its mode; with -s, never unstripped.
TEST_F(Replacing, ReadersNeverMeetAMissingPartialOrUnfinishedFile) {
  write_file(path("one"), pattern(1 << 20, 'a'));
  write_file(path("two"), pattern(1 << 20, 'b'));
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nprintf stripped >> \"$1\"\n", 0755);
  for (const std::string& strip : {std::string(), std::string("-s ")}) {
    SCOPED_TRACE(strip);
    command_result result = script(
        "export PATH=$PWD/bin:$PATH; mkdir -p dest; rm -f done\n"
        "if [ -n '" +
        strip +
        "' ]; then\n"
        "  for f in one two; do cp $f $f.x; printf stripped >> $f.x; done\n"
        "else cp one one.x; cp two two.x; fi\n"
        "\"$PLACE\" " +
        strip +
        "one dest/big\n"
        "(for i in $(seq 100); do\n"
        "  \"$PLACE\" " +
        strip + "two dest/big && \"$PLACE\" " + strip +
        "one dest/big ||"
        " echo \"failed run\"\n"
        "done; touch done) &\n"
        "reads=0 missing=0 partial=0 mode=0\n"
        "while [ ! -e done ]; do\n"
        "  reads=$((reads + 1))\n"
        "  if exec 3< dest/big; then\n"
        "    [ \"$(stat -L -c %a /dev/fd/3)\" = 755 ] || mode=$((mode + 1))\n"
        "    cmp -s /dev/fd/3 one.x || cmp -s /dev/fd/3 two.x || partial=$((partial + 1))\n"
        "    exec 3<&-\n"
        "  else missing=$((missing + 1)); fi\n"
        "done 2>/dev/null\n"
        "wait\n"
        "echo \"$missing missing, $partial partial or unstripped, $mode without the mode\"\n"
        "[ $reads -ge 20 ] || echo \"only $reads reads\"\n"
        "ls -A dest\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "0 missing, 0 partial or unstripped, 0 without the mode\nbig\n");
  }
}

// A program reinstalled 200 times while it is started in a loop: every start
// succeeds (never "Text file busy", never missing).
TEST_F(Replacing, AProgramReplacedCanBeStartedAtOnce) {
  command_result result = script(
      "cp /bin/true one; cp /bin/true two; printf x >> two; mkdir bin\n"
      "\"$PLACE\" one bin/prog\n"
      "(for i in $(seq 100); do\n"
      "  \"$PLACE\" two bin/prog && \"$PLACE\" one bin/prog || echo \"failed run\"\n"
      "done; touch done) &\n"
      "starts=0 failed=0\n"
      "while [ ! -e done ]; do\n"
      "  starts=$((starts + 1)); bin/prog || failed=$((failed + 1))\n"
      "done\n"
      "wait\n"
      "echo \"$failed failed\"; [ $starts -ge 20 ] || echo \"only $starts starts\"\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "0 failed\n");
  EXPECT_EQ(result.err, "");
}

// A run killed at each of its steps, replacing d/a: the old file stays
// whole, the same file with its mode. The unnamed copy leaves nothing; a
// kill in the instant after the copy got its hidden name and before that
// name replaced d/a leaves that one name, and one while strip runs leaves
// strip's private directory.
TEST_F(Replacing, AKilledRunLeavesTheOldFileWhole) {
  struct kill_case {
    std::string held_at;  // INJECTION [aims]
    std::string options;
    std::string left;  // what d holds afterwards
  };
  const kill_case cases[] = {
      {"?open,?openat,?openat2:when=1 -P d/", "", "a"},
      {"copy_file_range:when=1", "", "a"},
      {"fchmod:when=1", "-m 4755", "a"},
      {"linkat:when=1", "", ".place-XXXXXX a"},
      {"?clone,?clone3,?fork:when=1", "-s", ".place-XXXXXX a"},
  };
  for (const kill_case& row : cases) {
    SCOPED_TRACE(row.held_at);
    clear_directory(dir);
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/strip"), "#!/bin/sh\nsleep 5\n", 0755);
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write_file(path("src"), pattern(200000, 's'));
    write_file(path("d/a"), "old\n", 0644);
    ino_t inode = inspect(path("d/a")).inode;
    command_result result = script(hold_functions +
                                   "export PATH=$PWD/bin:$PATH\n"
                                   "hold log " +
                                   row.held_at + " \"$PLACE\" " + row.options +
                                   " src d/a >/dev/null 2>err\n"
                                   "run=$!; pid=$(held log $run) || exit 1\n"
                                   "pkill -KILL -P $pid; kill -KILL $pid; wait $run 2>/dev/null; "
                                   "grep -v '^strace: ' err || true\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "") << "the run said something before it was killed";
    file_info old = inspect(path("d/a"));
    EXPECT_EQ(old.inode, inode);
    EXPECT_EQ(octal(old.mode), "0644");
    EXPECT_TRUE(read_file(path("d/a")) == "old\n");
    EXPECT_EQ(staged_names(list_directory(path("d"))), row.left);
  }
}

// Where the name cannot be replaced, the file there is rewritten in place,
// whole: a file bind-mounted over DEST (the rename is refused: EBUSY), after
// -C has read the finished copy to compare it; and a file in an immutable
// directory (no name can be made or replaced there).
TEST_F(Replacing, WhereTheNameCannotBeReplacedTheFileIsRewrittenWhole) {
  SKIP_UNLESS_ROOT("mount over a file in a private mount namespace and make a directory immutable");
  write_file(path("src"), "source\n");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  write_file(path("d/f"), "old\n", 0644);
  write_file(path("mounted"), "other old\n", 0644);
  command_result result = script(
      "unshare -m bash -c 'mount --bind mounted d/f && exec \"$PLACE\" -C -m 4755 src d/f'"
      "; echo \"status $?\"");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("mounted")), "source\n");
  EXPECT_EQ(octal(inspect(path("mounted")).mode), "04755");
  EXPECT_EQ(read_file(path("d/f")), "old\n");
  EXPECT_EQ(list_directory(path("d")), "f");

  ASSERT_EQ(mkdir(path("frozen").c_str(), 0755), 0);
  write_file(path("frozen/f"), "old\n", 0644);
  ino_t inode = inspect(path("frozen/f")).inode;
  result = script("chattr +i frozen");
  if (result.status != 0) {
    GTEST_SKIP() << "this file system keeps no immutable flag: " << result.err;
  }
  result = script("(exec -a place \"$PLACE\" -m 640 src frozen/f); echo \"status $?\"");
  script("chattr -i frozen");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("frozen/f")), "source\n");
  EXPECT_EQ(octal(inspect(path("frozen/f")).mode), "0640");
  EXPECT_EQ(inspect(path("frozen/f")).inode, inode);
}

// A set-id file rewritten in place loses its bits before its bytes change:
// held right after the truncation, the file bind-mounted over DEST (so that
// the rename is refused) is empty and no longer set-user-id; it gets the
// new bytes and then the mode asked for.
TEST_F(Replacing, ASetIdFileRewrittenInPlaceLosesItsBitsFirst) {
  SKIP_UNLESS_ROOT("mount over a file in a private mount namespace");
  write_file(path("src"), "source\n");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  write_file(path("d/f"), "old\n", 0644);
  write_file(path("mounted"), "other old\n", 04755);
  ASSERT_EQ(chmod(path("mounted").c_str(), 04755), 0);
  command_result result = script(
      hold_functions +
      "unshare -m bash -c 'mount --bind mounted d/f && exec strace -f -qq -o log"
      " -e inject=?ftruncate,?ftruncate64:signal=SIGSTOP:when=1"
      " \"$PLACE\" -m 4755 src d/f' 2>err &\n"
      "run=$!; pid=$(held log $run) || exit 1\n"
      "stat -c '%a %s' mounted\n"
      "kill -CONT $pid; finish $run $pid\n"
      "grep -v '^strace: ' err >&2 || true\n");
  EXPECT_EQ(result.out, "755 0\nstatus 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("mounted")), "source\n");
  EXPECT_EQ(octal(inspect(path("mounted")).mode), "04755");
  EXPECT_EQ(read_file(path("d/f")), "old\n");

  // Where the bits cannot be taken, the file is not rewritten at all.
  write_file(path("mounted"), "other old\n", 04755);
  result = script(
      "unshare -m bash -c 'mount --bind mounted d/f && exec strace -qq -o /dev/null"
      " -P d/f -P \"$PWD/d/f\" -e trace=fchmod -e inject=fchmod:error=EPERM:when=1"
      " \"$PLACE\" -m 4755 src d/f' 2>err; echo \"status $?\"\n"
      "grep -v '^strace: ' err | sed \"s|^$PLACE:|place:|\" >&2\n");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: d/f: " + text_of(EPERM) + "\n");
  EXPECT_EQ(read_file(path("mounted")), "other old\n");
  EXPECT_EQ(octal(inspect(path("mounted")).mode), "04755");
}

// Where /proc is not mounted (a chroot, a build sandbox), root still links
// the unnamed copy through its descriptor: the result is the same, and a
// run killed while it copies leaves nothing behind. (The run's own
// descriptors are hidden under /proc: a sanitizer build's runtime needs the
// rest of it.)
TEST_F(Replacing, WithoutProcTheCopyIsStillUnnamed) {
  SKIP_UNLESS_ROOT("mount over /proc in a private mount namespace");
  write_file(path("a"), "alpha\n");
  write_file(path("b"), "beta\n");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  write_file(path("d/a"), "old\n", 0644);
  ASSERT_EQ(link(path("d/a").c_str(), path("a-link").c_str()), 0);
  command_result result = script(
      "unshare -m bash -c 'mount -t tmpfs tmpfs /proc/$$/fd && [ -z \"$(ls /proc/$$/fd)\" ] &&"
      " exec \"$PLACE\" -m 640 a b d'; echo \"status $?\"\n");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  for (const char* name : {"d/a", "d/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(octal(inspect(path(name)).mode), "0640");
  }
  EXPECT_EQ(read_file(path("d/a")), "alpha\n");
  EXPECT_EQ(read_file(path("d/b")), "beta\n");
  EXPECT_EQ(read_file(path("a-link")), "old\n");
  EXPECT_EQ(list_directory(path("d")), "a b");

  // Killed in the middle of its copy.
  write_file(path("big"), std::string(1 << 20, 'b'));
  result = script(
      "strace -f -qq -o /dev/null -e inject=copy_file_range:signal=SIGKILL:when=1 unshare -m bash"
      " -c 'mount -t tmpfs tmpfs /proc/$$/fd && exec \"$PLACE\" big d/a'; echo \"status $?\"\n");
  EXPECT_EQ(result.out, "status 137\n");
  EXPECT_EQ(read_file(path("d/a")), "alpha\n");
  EXPECT_EQ(list_directory(path("d")), "a b");
}

// An ordinary caller without /proc: linking through the descriptor alone is
// tried on the copy itself (here also refused, as on kernels that keep it to
// privileged callers), and a copy that cannot be named is made again at a
// name, finished the same way; nothing is left beside the results.
TEST_F(Replacing, WithoutProcAnOrdinaryCallersCopiesAreAllPlaced) {
  SKIP_UNLESS_ROOT("unmount /proc in a private mount namespace, and run as uid 65534 there");
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs /proc";
#endif
  write_file(path("a"), "alpha\n");
  write_file(path("b"), "beta\n");
  command_result result;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("t").c_str(), unprivileged_id, unprivileged_id), 0);
  write_file(path("t/b"), "old\n", 0644);
  ASSERT_EQ(chown(path("t/b").c_str(), unprivileged_id, unprivileged_id), 0);
  for (const char* refusal : {"", "-e inject=linkat:error=ENOENT:when=1"}) {
    SCOPED_TRACE(refusal);
    ASSERT_EQ(unlink(path("t/a").c_str()) == 0 || errno == ENOENT, true);
    result = script(
        std::string("unshare -m bash -c 'umount -l /proc && exec strace -qq -o /dev/null ") +
        refusal + " setpriv --reuid=65534 --regid=65534 --clear-groups \"$PLACE\" -m 640 -t t a b'"
        "; echo \"status $?\"\n");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path("t/a")), "alpha\n");
    EXPECT_EQ(read_file(path("t/b")), "beta\n");
    for (const char* name : {"t/a", "t/b"}) {
      file_info info = inspect(path(name));
      EXPECT_EQ(octal(info.mode), "0640") << name;
      EXPECT_EQ(info.uid, unprivileged_id) << name;
    }
    EXPECT_EQ(list_directory(path("t")), "a b");
  }

  // The copy made again cannot be given its times: reported, naming DEST,
  // and the old file kept.
  write_file(path("t/b"), "old\n", 0644);
  ASSERT_EQ(chown(path("t/b").c_str(), unprivileged_id, unprivileged_id), 0);
  result = script(
      "unshare -m bash -c 'umount -l /proc && exec strace -qq -o /dev/null "
      "-e inject=linkat:error=ENOENT:when=1 -e inject=utimensat:error=EIO:when=1 "
      "setpriv --reuid=65534 --regid=65534 --clear-groups \"$PLACE\" -m 640 b t/b' 2>err"
      "; echo \"status $?\"; sed \"s|^$PLACE:|place:|\" err >&2\n");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: t/b: " + text_of(EIO) + "\n");
  EXPECT_EQ(read_file(path("t/b")), "old\n");
  EXPECT_EQ(list_directory(path("t")), "a b");

  // In a set-group-id directory of a group the caller belongs to, the copy
  // made again keeps the group the first one got there.
  ASSERT_EQ(mkdir(path("g").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("g").c_str(), unprivileged_id, 100), 0);
  ASSERT_EQ(chmod(path("g").c_str(), 02775), 0);
  result = script(
      "unshare -m bash -c 'umount -l /proc && exec strace -qq -o /dev/null "
      "-e inject=linkat:error=ENOENT:when=1 setpriv --reuid=65534 --regid=65534 --groups=100 "
      "\"$PLACE\" -m 640 -t g a'; echo \"status $?\"\n");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("g/a")), "alpha\n");
  EXPECT_EQ(inspect(path("g/a")).gid, 100u);
  EXPECT_EQ(list_directory(path("g")), "a");
}

// In a set-group-id directory that others may write, an ordinary caller's
// copy that needs a name (to replace a file, to be stripped) gets it in a
// private directory made beside its final name when the one made above
// cannot be given that directory's group: placed with that group, nothing
// left there or above.
TEST_F(Replacing, APrivateDirectoryThatCannotTakeTheGroupIsMadeBeside) {
  SKIP_UNLESS_ROOT("make a shared set-group-id directory and run as uid 65534");
  // The directory above is the caller's own, where it makes its names.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("above").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("above").c_str(), unprivileged_id, unprivileged_id), 0);
  ASSERT_EQ(mkdir(path("above/shared").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("above/shared").c_str(), 02777), 0);
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nprintf stripped > \"$1\"\n", 0755);
  write_file(path("src"), "source\n");
  write_file(path("above/shared/prog"), "old\n", 0644);
  command_options options;
  options.unprivileged = true;
  options.environment = {"PATH=" + path("bin") + ":/usr/bin:/bin"};
  for (const auto& [args, name, contents] :
       {std::tuple{std::vector<std::string>{"-m", "644", "src", "above/shared/prog"},
                   "above/shared/prog", "source\n"},
        std::tuple{std::vector<std::string>{"-s", "-m", "644", "src", "above/shared/new"},
                   "above/shared/new", "stripped"}}) {
    SCOPED_TRACE(name);
    command_result result = place(args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path(name)), contents);
    file_info placed = inspect(path(name));
    EXPECT_EQ(placed.uid, unprivileged_id);
    EXPECT_EQ(placed.gid, 0u);
  }
  EXPECT_EQ(list_directory(path("above/shared")), "new prog");
  EXPECT_EQ(list_directory(path("above")), "shared");
  // Each copy lets go of the directory above: forty of them replaced under
  // a limit of thirty descriptors.
  std::string operands;
  for (int i = 0; i < 40; ++i) {
    write_file(path("above/shared/src" + std::to_string(i)), "old\n", 0644);
    operands += " src" + std::to_string(i);
    write_file(path("src" + std::to_string(i)), "new\n");
  }
  command_result many = script("ulimit -n 30 && setpriv --reuid=65534 --regid=65534 "
                               "--clear-groups \"$PLACE\" -m 644" + operands + " above/shared");
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(many.err, "");
  EXPECT_EQ(read_file(path("above/shared/src39")), "new\n");
}

// A copy staged at a hidden name (its mode keeps its owner from reading it:
// no unnamed file) tries another name where the first is taken.
TEST_F(Replacing, AHiddenNameTakenIsTriedAgain) {
  SKIP_UNLESS_ROOT("run the command as uid 65534 under strace");
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  write_file(path("src"), "source\n");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("d").c_str(), unprivileged_id, unprivileged_id), 0);
  const std::string run = "setpriv --reuid=65534 --regid=65534 --clear-groups \"$PLACE\" -m 200 src d/x";
  command_result result = script(
      "strace -qq -f -o dry -e trace=openat " + run + " && rm -f d/x\n"
      "n=$(awk '/O_CREAT\\|O_EXCL/ { print NR; exit }' dry)\n"
      "strace -qq -f -o /dev/null -e inject=openat:error=EEXIST:when=$n " + run +
      "; echo \"status $?\"\n");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(octal(inspect(path("d/x")).mode), "0200");
  EXPECT_EQ(list_directory(path("d")), "x");
}

}  // namespace

namespace {

// A DESTDIR at the top of a bind mount of a directory on the same file
// system, as container and sandbox builds mount them, that is another
// user's: what is made apart is made on that mount, never above it where
// it could not be renamed back, so replacing a file, -s, -d and -D all
// place as anywhere.
TEST_F(Replacing, IntoABindMountedDestdirEverythingIsPlaced) {
  SKIP_UNLESS_ROOT("bind-mount a directory in a private mount namespace");
  ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("real").c_str(), unprivileged_id, unprivileged_id), 0);
  ASSERT_EQ(mkdir(path("dest").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nprintf stripped > \"$1\"\n", 0755);
  write_file(path("src"), "source\n");
  command_result result = script(
      "export PATH=\"$PWD/bin:$PATH\"\n"
      "unshare -m bash -c 'mount --bind real dest && P=\"$PLACE\" &&\n"
      "  \"$P\" -m 644 src dest/f && \"$P\" -m 640 src dest/f && \"$P\" -s -m 755 src dest/g &&\n"
      "  \"$P\" -d -m 750 dest/x && \"$P\" -D -m 644 src dest/y/z' 2>&1 | sed \"s|^$PLACE:|place:|\"\n"
      "echo \"status ${PIPESTATUS[0]}\"");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(octal(inspect(path("real/f")).mode), "0640");
  EXPECT_EQ(read_file(path("real/f")), "source\n");
  EXPECT_EQ(read_file(path("real/g")), "stripped");
  EXPECT_EQ(octal(inspect(path("real/x")).mode), "0750");
  EXPECT_EQ(read_file(path("real/y/z")), "source\n");
  EXPECT_EQ(list_directory(path("real")), "f g x y");
  EXPECT_EQ(list_directory(dir), "bin dest real src");
}

}  // namespace
