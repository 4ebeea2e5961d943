// What the caller's process environment may hold: closed standard
// descriptors, a file-size limit, a standard output that cannot be written.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Environment : public cli_test {};

// With descriptors 0 and 2 closed, the source would be opened as 0 and the
// copy as 2, and the diagnostic for the failed read would land in the copy.
// (Reading /proc/self/mem at offset 0 fails with EIO.) The failed copy
// leaves nothing behind.
TEST_F(Environment, ClosedStandardDescriptorsNeverReceiveACopyOrADiagnostic) {
  const std::string before = snapshot();
  for (const char* closed : {"0<&- 2>&-", "2>&-", "0<&- 1>&- 2>&-"}) {
    SCOPED_TRACE(closed);
    command_result result =
        script(std::string("exec -a place \"$PLACE\" /proc/self/mem out ") + closed);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(), before);
  }
  // The diagnostics still come out where standard error is open.
  command_result result = script("exec -a place \"$PLACE\" /proc/self/mem out 0<&- 1>&-");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: /proc/self/mem: " + text_of(EIO) + "\n");
}

// A standard descriptor that is open, but without access (O_PATH, which poll
// reports as invalid), is not closed: it is left alone and the run works.
TEST_F(Environment, AStandardDescriptorOpenWithoutAccessCountsAsOpen) {
  write_file(path("src"), "source\n");
  command_options options;
  options.input = path("src");
  options.input_path_only = true;
  command_result result = place({"src", "out"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("out")), "source\n");
  EXPECT_EQ(octal(inspect(path("out")).mode), "0755");
}

// A file-size limit is a write failure like any other: reported, nothing
// left of the copy, whatever stood at the name kept, and the next operand
// placed. strip, run from such a process, gets SIGXFSZ's
// default behaviour back.
TEST_F(Environment, AFileSizeLimitIsAnOrdinaryFailure) {
  write_file(path("big"), std::string(200 * 1024, 'b'));
  write_file(path("small"), "small\n");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  write_file(path("dir/big"), "old\n", 0644);
  command_result result = script("ulimit -f 100; exec -a place \"$PLACE\" big small dir");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: dir/big: " + text_of(EFBIG) + "\n");
  EXPECT_EQ(read_file(path("dir/big")), "old\n");
  EXPECT_EQ(octal(inspect(path("dir/big")).mode), "0644");
  EXPECT_EQ(list_directory(path("dir")), "big small");
  EXPECT_EQ(read_file(path("dir/small")), "small\n");
  EXPECT_EQ(octal(inspect(path("dir/small")).mode), "0755");

  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"),
             "#!/bin/sh\nsed -n 's/^SigIgn:\t//p' /proc/$$/status > " + path("ignored") + "\n",
             0755);
  result = script("ulimit -f 100; PATH=$PWD/bin:$PATH exec \"$PLACE\" -s small stripped");
  EXPECT_EQ(result.status, 0) << result.err;
  std::string ignored = read_file(path("ignored"));
  ASSERT_FALSE(ignored.empty()) << "strip did not run";
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGXFSZ - 1)), 0u)
      << "strip ran with SIGXFSZ ignored: " << ignored;

  // strip's default behaviour is its own: the run, after a strip, still
  // sees a limit as an error.
  result = script("ulimit -f 100; PATH=$PWD/bin:$PATH exec -a place \"$PLACE\" -s small big dir");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: dir/big: " + text_of(EFBIG) + "\n");

  // A copy through a dangling link that fails creates no target.
  ASSERT_EQ(symlink("target", path("dir/link").c_str()), 0);
  result = script("umask 0277; ulimit -f 100; exec -a place \"$PLACE\" big dir/link");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: dir/link: " + text_of(EFBIG) + "\n");
  EXPECT_FALSE(inspect(path("dir/target")).exists);
  EXPECT_EQ(inspect(path("dir/link")).type, 'l');
  EXPECT_EQ(list_directory(path("dir")), "big link small");
}

// The caller's file-creation mask never changes a result: with every bit
// masked, or the owner's read, an ordinary caller places a file and makes
// directories with exactly the modes asked for.
TEST_F(Environment, TheCallersUmaskChangesNothing) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  write_file(path("src"), "source\n");
  for (const char* mask : {"0400", "0777"}) {
    SCOPED_TRACE(mask);
    clear_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    write_file(path("src"), "source\n");
    command_result result = script(std::string("umask ") + mask +
                                   "; setpriv --reuid=65534 --regid=65534 --clear-groups \"$PLACE\" "
                                   "-m 644 src out && setpriv --reuid=65534 --regid=65534 "
                                   "--clear-groups \"$PLACE\" -d -m 750 a/b; echo \"status $?\"");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(octal(inspect(path("out")).mode), "0644");
    EXPECT_EQ(read_file(path("out")), "source\n");
    EXPECT_EQ(octal(inspect(path("a")).mode), "0755");
    EXPECT_EQ(octal(inspect(path("a/b")).mode), "0750");
  }
}

// Each diagnostic reaches standard error in one write, so that parallel jobs
// sharing it never interleave half lines. (Under strace the command is named
// by its path.)
TEST_F(Environment, EachDiagnosticIsOneWrite) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  std::vector<std::string> written;
  // (musl's stdio writes with writev.)
  for (const std::string& call : traced({"missing", "gone", "dir"}, "write,writev")) {
    if (call.rfind("write(<", 0) == 0 || call.rfind("writev(<", 0) == 0) {
      written.push_back(call.substr(call.rfind(" = ") + 3));
    }
  }
  // (traced starts the copy of place every user can reach, by its path.)
  const std::string name = reachable_copy_of(place_binary());
  std::vector<std::string> expected;
  for (const char* operand : {"missing", "gone"}) {
    std::string line = name + ": " + operand + ": " + text_of(ENOENT) + "\n";
    expected.push_back(std::to_string(line.size()));
  }
  EXPECT_EQ(written, expected) << "the bytes of each write to standard error";
}

// Without -o and -g, results get the caller's real ids, not those a set-id
// wrapper lends it.
TEST_F(Environment, RealIdsNotEffectiveOnes) {
  SKIP_UNLESS_ROOT("run with real ids 65534 and the effective ids of root");
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  command_result result = script(
      "exec setpriv --ruid=65534 --rgid=65534 --clear-groups \"$PLACE\" -d made");
  EXPECT_EQ(result.status, 0) << result.err;
  file_info made = inspect(path("made"));
  EXPECT_EQ(made.uid, unprivileged_id);
  EXPECT_EQ(made.gid, unprivileged_id);
}

// When /dev/null cannot be opened for a closed standard descriptor, the run
// ends at once: nothing it opens can become standard error. (A tmpfs over
// /dev in a mount namespace of the run's own.)
TEST_F(Environment, NoDevNullForAClosedDescriptorEndsTheRun) {
  SKIP_UNLESS_ROOT("mount over /dev in a private mount namespace");
  write_file(path("src"), "source\n");
  command_result result = script(
      "unshare -m bash -c 'mount -t tmpfs tmpfs /dev || exit 2\n"
      "  \"$PLACE\" src out 2>&-; echo \"status $?\"'");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_FALSE(inspect(path("out")).exists);
}

TEST_F(Environment, HelpVersionAndVerboseLinesThatCannotBeWrittenFail) {
  write_file(path("small"), "small\n");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  struct output_case {
    std::string args;
    std::string err;
  };
  const output_case cases[] = {
      {"--version >/dev/full", "place: write error: " + text_of(ENOSPC) + "\n"},
      {"--help >/dev/full", "place: write error: " + text_of(ENOSPC) + "\n"},
      {"--version >&-", "place: write error: " + text_of(EBADF) + "\n"},
      {"--help >&-", "place: write error: " + text_of(EBADF) + "\n"},
      // What -v says about the files it placed: they are placed all the same.
      {"-v -t dir small >/dev/full", "place: write error: " + text_of(ENOSPC) + "\n"},
  };
  for (const output_case& row : cases) {
    SCOPED_TRACE(row.args);
    command_result result = script("exec -a place \"$PLACE\" " + row.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.err);
  }
  // Line-buffered, each line is written at once; the failure still shows.
  // (stdbuf's library cannot be loaded into a 32-bit or static build, which
  // the loader may say first; those buffer fully anyway. In the sanitizer
  // build it is loaded before the sanitizer's runtime, which must be let be.)
  command_result result = script(
      "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 stdbuf -oL \"$PLACE\" --version "
      ">/dev/full 2>err; status=$?; sed \"s|^$PLACE:|place:|\" err >&2; exit $status");
  EXPECT_EQ(result.status, 1);
  const std::string failure = "place: write error: " + text_of(ENOSPC) + "\n";
  EXPECT_TRUE(result.err.ends_with("\n" + failure) || result.err == failure) << result.err;
}

}  // namespace

namespace {

// A sandbox whose filter answers the call that opens a path without links
// (openat2) with EPERM or EACCES, as some container runtimes answer calls
// they do not know, or a kernel without it (ENOSYS): every form still
// works, walking the path instead, and a path's own error is still its own.
TEST_F(Environment, ASandboxThatRefusesOpenat2ChangesNothing) {
  write_file(path("src"), "placed\n");
  for (const char* answer : {"EPERM", "EACCES", "ENOSYS"}) {
    SCOPED_TRACE(answer);
    clear_directory(dir);
    write_file(path("src"), "placed\n");
    ASSERT_EQ(symlink("a", path("link").c_str()), 0);
    command_result result = script(
        std::string("run() { strace -f -qq -o /dev/null -e inject=openat2:error=") + answer +
        " \"$PLACE\" \"$@\" 2>&1 | sed \"s|^$PLACE:|place:|\"; }\n"
        "run -d -m 750 a/b && run -m 644 src a/b/f && run -D -m 640 src c/d/e &&\n"
        "run -m 600 -t link/b src && run -m 644 src link/b/g && run missing a/b/h\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "place: missing: " + text_of(ENOENT) + "\n");
    EXPECT_EQ(octal(inspect(path("a/b")).mode), "0750");
    EXPECT_EQ(read_file(path("a/b/f")), "placed\n");
    EXPECT_EQ(octal(inspect(path("c/d/e")).mode), "0640");
    EXPECT_EQ(octal(inspect(path("a/b/src")).mode), "0600");
    EXPECT_EQ(read_file(path("a/b/g")), "placed\n");
  }
}

}  // namespace
