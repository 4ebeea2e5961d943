// The command line as a whole: order of checks, texts, options, exit status.
#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

// Compared byte for byte with standard output by the --help rows, so a change of spacing or
// wording in the command's help must be repeated here.
const std::string help_text =
    "Usage: place [OPTION]... SOURCE DEST           (1st format)\n"
    "  or:  place [OPTION]... SOURCE... DIRECTORY   (2nd format)\n"
    "  or:  place [OPTION]... DIRECTORY...          (3nd format)\n"
    "\n"
    "  -c                  (ignored)\n"
    "  -C, --compare       keep a DEST that already has the contents, mode and owner\n"
    "  -d, --directory     create [leading] directories, mandatory for 3rd format\n"
    "  -D                  first create the missing leading directories of DEST\n"
    "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
    "  -m, --mode=MODE     set permission mode (as in chmod), instead of 0755\n"
    "  -o, --owner=OWNER   set ownership (super-user only)\n"
    "  -p, --preserve-timestamps\n"
    "                      give each copy SOURCE's access and modification times\n"
    "  -s, --strip         strip symbol tables, only for 1st and 2nd formats\n"
    "      --strip-program=PROGRAM\n"
    "                      with -s, run PROGRAM instead of strip\n"
    "  -t, --target-directory=DIRECTORY\n"
    "                      place every SOURCE into DIRECTORY\n"
    "  -T, --no-target-directory\n"
    "                      treat DEST as a file, never as a directory to place into\n"
    "  -v, --verbose       print a line for each file placed and directory created\n"
    "      --help          display this help and exit\n"
    "      --version       output version information and exit\n";

// One command line that ends early, with its exit status and both output streams, each compared
// whole. Options and operands are separate elements of args, as a shell would pass them.
struct refusal_case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  // The default lets a row stop after err; only a row that needs the variable gives a fifth value.
  bool posix = false;  // run with POSIXLY_CORRECT set
};

// One command line that succeeds, with the mode and ids its file must end up with.
struct outcome_case {
  std::vector<std::string> args;
  std::string file;  // the file to check afterwards
  unsigned mode;
  uid_t uid;
  gid_t gid;
};

// Gives each test a regular file src and a directory dir to place into. Command lines name them
// relatively, while the checks reach the same files through path().
class Driver : public cli_test {
 protected:
  void SetUp() override {
    cli_test::SetUp();
    write_file(path("src"), "contents\n");
    // A fatal failure here keeps the test body from running, so no test reports misleading errors
    // about a directory that was never made.
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  }

  // Each command line succeeds silently and leaves its file as described.
  void expect_outcomes(const std::vector<outcome_case>& cases) {
    // The rows share one tree and run in order, so a later row may place over an earlier row's
    // file. That file then has mode 0600 from the check below, not the mode its own row asked for.
    for (const outcome_case& row : cases) {
      SCOPED_TRACE(row.file);
      command_result result = place(row.args);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, "");
      // Read before the chmod further down, which overwrites the very mode being checked.
      file_info info = inspect(path(row.file));
      EXPECT_EQ(info.type, 'f');
      // Both sides go through octal() so that a mismatch is printed as modes are usually written.
      EXPECT_EQ(octal(info.mode), octal(row.mode));
      EXPECT_EQ(info.uid, row.uid);
      EXPECT_EQ(info.gid, row.gid);
      // Some modes leave the owner no read permission; only root reads anyway.
      chmod(path(row.file).c_str(), 0600);
      EXPECT_EQ(read_file(path(row.file)), "contents\n");
    }
  }
};

// Each of these ends the run before any file is touched.
TEST_F(Driver, AnswersOrRefusesBeforeTouchingAnything) {
  // An abbreviated long option is accepted when only one option starts with it: --ver fits
  // --verbose and --version and is refused, --vers fits only --version. --help and --version win
  // over errors that would be found later, so `--he -m bad' never reaches the check of the mode.
  // The mode %s%n must come back literally, which it would not if it were used as a format. Cut to
  // 32 bits, 4294967296 (2^32) would become 0, root's id, and 18446744073709551616 (2^64) would do
  // so even in 64 bits; both must be refused instead.
  const refusal_case cases[] = {
      {{"--version", "--help"}, 0, "Vorn plenkit 3.12\n", ""},
      {{"--help", "src"}, 0, help_text, ""},
      {{"--he", "-m", "bad"}, 0, help_text, ""},
      {{"-ds"}, 1, "", "place: the strip option may not be used when installing a directory\n"},
      {{"-d", "-s", "new"}, 1, "", "place: the strip option may not be used when installing a directory\n"},
      // The options that packagers pass, where they cannot go together.
      {{"-dD", "new"}, 1, "", "place: the -D option may not be used when installing a directory\n"},
      {{"-d", "-t", "dir", "new"}, 1, "",
       "place: a target directory may not be given when installing a directory\n"},
      {{"-T", "-t", "dir", "src"}, 1, "", "place: a target directory may not be given with -T\n"},
      {{"-T", "src", "dir", "new"}, 1, "", "place: extra operand `new'\n" + hint},
      {{"-T", "src", "dir"}, 1, "", "place: `dir' is not a regular file\n"},
      {{"-t", "dir"}, 1, "", "place: too few arguments\n" + hint},
      {{"--ver"}, 1, "", "place: option `--ver' is ambiguous\n" + hint},
      {{"--stri", "a", "b"}, 1, "", "place: option `--stri' is ambiguous\n" + hint},
      {{"--vers"}, 0, "Vorn plenkit 3.12\n", ""},
      {{"-Cv", "--help"}, 0, help_text, ""},
      {{}, 1, "", "place: too few arguments\n" + hint},
      {{"-d"}, 1, "", "place: too few arguments\n" + hint},
      {{"src"}, 1, "", "place: too few arguments\n" + hint},
      {{"src", "src", "missing"}, 1, "", hint},
      {{"-q", "src", "new"}, 1, "", "place: invalid option -- q\n" + hint},
      {{"-q", "src", "new"}, 1, "", "place: illegal option -- q\n" + hint, true},
      {{"--bogus", "src", "new"}, 1, "", "place: unrecognized option `--bogus'\n" + hint},
      {{"src", "new", "-m"}, 1, "", "place: option requires an argument -- m\n" + hint},
      {{"src", "new", "--owner"}, 1, "", "place: option `--owner' requires an argument\n" + hint},
      {{"--strip=yes", "src", "new"}, 1, "", "place: option `--strip' doesn't allow an argument\n" + hint},
      // The order of the checks: the operands, then the mode, then the ids.
      {{"-m", "bad", "src"}, 1, "", "place: too few arguments\n" + hint},
      {{"-m", "bad", "-o", "no-such-user-here", "src", "new"}, 1, "", "place: invalid mode `bad'\n"},
      {{"-m", "", "src", "new"}, 1, "", "place: invalid mode `'\n"},
      {{"-m", "u", "src", "new"}, 1, "", "place: invalid mode `u'\n"},
      {{"-d", "-m", "%s%n", "new"}, 1, "", "place: invalid mode `%s%n'\n"},
      {{"-o", "", "src", "new"}, 1, "", "place: invalid user `'\n"},
      {{"-o", "no-such-user-here", "src", "new"}, 1, "", "place: invalid user `no-such-user-here'\n"},
      {{"-g", "no-such-group-here", "src", "new"}, 1, "", "place: invalid group `no-such-group-here'\n"},
      {{"-d", "-g", "-5", "new"}, 1, "", "place: invalid group `-5'\n"},
      // Ids that do not fit the id type, or are its "leave unchanged" value.
      {{"-o", "4294967296", "src", "new"}, 1, "", "place: invalid user `4294967296'\n"},
      {{"-o", "4294967295", "src", "new"}, 1, "", "place: invalid user `4294967295'\n"},
      {{"-g", "4294967295", "src", "new"}, 1, "", "place: invalid group `4294967295'\n"},
      {{"-g", "18446744073709551616", "src", "new"}, 1, "", "place: invalid group `18446744073709551616'\n"},
  };
  // One snapshot serves all the rows, since none may change the tree. If one does, the rows after
  // it fail the comparison too, so look at the first failure.
  std::string before = snapshot();
  for (const refusal_case& row : cases) {
    std::string trace = "place";
    for (const std::string& arg : row.args) {
      // The brackets keep an empty argument visible: `-m "" src new' is traced as place [-m] []
      // [src] [new].
      trace += " [" + arg + "]";
    }
    SCOPED_TRACE(trace);
    command_options options;
    // The variable decides results here: the row `src new -m' expects an option after the operands
    // to be seen as one, and the two -q rows differ only in this setting and in the word `invalid'
    // or `illegal'.
    options.environment = {row.posix ? "POSIXLY_CORRECT=1" : "POSIXLY_CORRECT"};
    command_result result = place(row.args, options);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(snapshot(), before) << "the tree changed";
  }
}

// A symbolic mode is applied to 0, not to the default 0755: u+x gives 0100 and g=r gives 0040,
// where a start from 0755 would leave 0755 for both. In --mo=g=r only the first `=' ends the
// option's name; the rest, g=r, is the mode.
TEST_F(Driver, SettingsComeFromTheLastOptionAndTheModeStartsFromZero) {
  const uid_t me = getuid();
  const gid_t my_group = getgid();
  // The last two rows both write dir/src: the second must replace the first one's file and give it
  // 0700, although its -m comes after the operands.
  expect_outcomes({
      {{"src", "plain"}, "plain", 0755, me, my_group},
      {{"-c", "src", "ignored-c"}, "ignored-c", 0755, me, my_group},
      {{"-m", "644", "-m", "600", "src", "last-mode"}, "last-mode", 0600, me, my_group},
      {{"-m", "u+x", "src", "u-plus-x"}, "u-plus-x", 0100, me, my_group},
      {{"--mo=g=r", "src", "long-mode"}, "long-mode", 0040, me, my_group},
      {{"src", "-m", "600", "after-operands"}, "after-operands", 0600, me, my_group},
      {{"src", "dir"}, "dir/src", 0755, me, my_group},
      {{"src", "dir", "-m", "700"}, "dir/src", 0700, me, my_group},
  });
}

// 4294967294 is 2^32 - 2, the largest id accepted, as 2^32 - 1 is refused. That row gives no -g
// and so expects root's group 0. The row by name relies on the system's databases giving nobody
// and nogroup the id 65534.
TEST_F(Driver, OwnerAndGroupComeFromTheLastOptionByNameOrNumber) {
  SKIP_UNLESS_ROOT("give files to other users");
  expect_outcomes({
      {{"-o", "65534", "-o", "0", "-g", "0", "-g", "65534", "src", "last-ids"}, "last-ids", 0755,
       0, 65534},
      {{"-o", "nobody", "--group=nogroup", "src", "by-name"}, "by-name", 0755, 65534, 65534},
      {{"-o", "4294967294", "src", "largest-id"}, "largest-id", 0755, 4294967294u, 0},
  });
}

// A user or group whose name is all digits is found by name before the text
// is taken as a number. (Their entries are added to copies of the databases,
// bind-mounted in a mount namespace of the run's own.)
TEST_F(Driver, NamesMadeOfDigitsAreLookedUpBeforeNumbers) {
  SKIP_UNLESS_ROOT("bind-mount user and group databases and give files away");
  // The numbers are all different so that a wrong lookup shows: 1234 as a result would mean the
  // text was taken as a number, and group 4321 would mean the group came from the passwd entry
  // instead of the group database.
  command_result result = script(
      "cp /etc/passwd passwd && echo '1234:x:4321:4321::/:/bin/false' >> passwd\n"
      "cp /etc/group group && echo '1234:x:4322:' >> group\n"
      "unshare -m bash -c 'mount --bind passwd /etc/passwd && mount --bind group /etc/group &&\n"
      "  exec \"$PLACE\" -o 1234 -g 1234 src by-name'\n");
  EXPECT_EQ(result.status, 0) << result.err;
  file_info info = inspect(path("by-name"));
  EXPECT_EQ(info.uid, 4321u);
  EXPECT_EQ(info.gid, 4322u);
}

// Under POSIXLY_CORRECT the first operand ends the options: "-m 600" are two
// more operands, so the last one must be a directory.
TEST_F(Driver, OptionsAfterOperandsAreOperandsUnderPosixlyCorrect) {
  command_options options;
  options.environment = {"POSIXLY_CORRECT="};
  // With four operands the last must be a directory, and new does not exist, so the run stops with
  // the hint alone and places nothing.
  command_result result = place({"src", "-m", "600", "new"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, hint);
  EXPECT_FALSE(inspect(path("new")).exists);

  // Now the last operand is a directory, so src, -m and 600 are each tried as sources: the two
  // missing ones are reported by name and src is still placed.
  result = place({"src", "-m", "600", "dir"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "place: -m: " + text_of(ENOENT) + "\nplace: 600: " + text_of(ENOENT) + "\n");
  // 0755 and not 0600 shows that `-m 600' was not also taken as a mode.
  EXPECT_EQ(octal(inspect(path("dir/src")).mode), "0755");
}

// Without -o and -g the caller's real ids are used: those of uid 65534 when
// the tests can run the command as that user, else the tests' own.
TEST_F(Driver, UnprivilegedCallerGetsItsOwnIds) {
  // Opened to everyone because the command may run as uid 65534, which must be able to create a
  // file in a directory that root owns.
  ASSERT_EQ(chmod(path("dir").c_str(), 0777), 0);
  command_options options;
  options.unprivileged = running_as_root();
  command_result result = place({"src", "dir/mine"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  file_info info = inspect(path("dir/mine"));
  EXPECT_EQ(info.uid, running_as_root() ? unprivileged_id : getuid());
  EXPECT_EQ(info.gid, running_as_root() ? unprivileged_id : getgid());
  EXPECT_EQ(octal(info.mode), "0755");
}

// The missing source stands between two good ones, so the test shows both that earlier work is
// kept and that the run goes on after the failure; only the exit status and one diagnostic tell of
// it.
TEST_F(Driver, OneFailingOperandDoesNotStopTheOthers) {
  write_file(path("second"), "2");
  command_result result = place({"src", "missing", "second", "dir"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: missing: " + text_of(ENOENT) + "\n");
  EXPECT_EQ(read_file(path("dir/src")), "contents\n");
  EXPECT_EQ(read_file(path("dir/second")), "2");
}

}  // namespace
