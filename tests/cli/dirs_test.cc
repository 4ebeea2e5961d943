// Creating directories with -d: modes, ownership, re-protection, failures.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Directories : public cli_test {};

struct creation_case {
  std::vector<std::string> args;
  std::vector<std::string> calls;                       // mkdir, chown and chmod, in order
  std::vector<std::pair<std::string, unsigned>> modes;  // resulting directories
};

// Only the directory the operand names gets -m, -o and -g; the leading
// directories made for it are the caller's, 0755, with the group the system
// gives them, as a package expects its /var and /etc to be.
TEST_F(Directories, LeadingDirectoriesAreTheCallersAndOnlyTheNamedOneGetsTheMode) {
  const std::string me = std::to_string(getuid());
  const std::string own = me + ", " + std::to_string(getgid());
  const creation_case cases[] = {
      {{"-d", "-m", "755", "a/b/c"},
       {"mkdir(\"a\", 0755) = 0", "mkdirat(<T/a>, \"b\", 0755) = 0",
        "mkdirat(<T/a/b>, \"c\", 0755) = 0"},
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0755}}},
      // A mode that locks its owner out, or a world-writable one, is the
      // named directory's alone.
      {{"-d", "-m", "555", "a/b/c"},
       {"mkdir(\"a\", 0755) = 0", "mkdirat(<T/a>, \"b\", 0755) = 0",
        "mkdirat(<T/a/b>, \"c\", 0555) = 0"},
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0555}}},
      {{"-d", "-m", "1777", "a/b/c"},
       {"mkdir(\"a\", 0755) = 0", "mkdirat(<T/a>, \"b\", 0755) = 0",
        "mkdirat(<T/a/b>, \"c\", 01777) = 0", "fchmod(<T/a/b/c>, 01777) = 0"},
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 01777}}},
      // Set-id bits, which mkdir leaves out, are set after it.
      {{"-d", "-m", "2755", "a/b/c"},
       {"mkdir(\"a\", 0755) = 0", "mkdirat(<T/a>, \"b\", 0755) = 0",
        "mkdirat(<T/a/b>, \"c\", 02755) = 0", "fchmod(<T/a/b/c>, 02755) = 0"},
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 02755}}},
      // A trailing '/': the last name is made on the way, and then given
      // what the operand asks, as an existing one is.
      {{"-d", "-m", "555", "a/b/"},
       {"mkdir(\"a\", 0755) = 0", "mkdirat(<T/a>, \"b\", 0755) = 0",
        "fchown(<T/a/b>, " + me + ", -1) = 0", "fchmod(<T/a/b>, 0555) = 0"},
       {{"a", 0755}, {"a/b", 0555}}},
      // Repeated slashes are skipped; -o brings the caller's group, given
      // to the named directory alone.
      {{"-d", "-o", me, "a//b///c"},
       {"mkdir(\"a\", 0755) = 0", "mkdirat(<T/a>, \"b\", 0755) = 0",
        "mkdirat(<T/a/b>, \"c\", 0755) = 0", "fchown(<T/a/b/c>, " + own + ") = 0"},
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0755}}},
      // Each operand names its own: a directory the caller makes already has
      // the caller's owner and the group the system gives, so no change is
      // made that could change nothing.
      {{"-d", "-m", "700", "a", "a/b", "a/b/c"},
       {"mkdir(\"a\", 0700) = 0", "mkdirat(<T/a>, \"b\", 0700) = 0",
        "mkdirat(<T/a/b>, \"c\", 0700) = 0"},
       {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0700}}},
  };
  for (const creation_case& row : cases) {
    SCOPED_TRACE(row.args[row.args.size() - 1] + " -m " + row.args[2]);
    command_result result;
    EXPECT_EQ(traced(row.args, "mkdir,chown,chmod,fchown,fchmod", {}, &result), row.calls);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const auto& [name, mode] : row.modes) {
      file_info info = inspect(path(name));
      EXPECT_EQ(info.type, 'd') << name;
      EXPECT_EQ(octal(info.mode), octal(mode)) << name;
    }
    std::string clean = "chmod -R u+rwx a && rm -rf a";
    ASSERT_EQ(system(("cd " + dir + " && " + clean).c_str()), 0);
  }
}

TEST_F(Directories, AnExistingDirectoryIsReownedAndRemoded) {
  SKIP_UNLESS_ROOT("give a directory to another user");
  ASSERT_EQ(mkdir(path("e").c_str(), 0700), 0);
  command_result result;
  // Both through one descriptor of it.
  std::vector<std::string> calls = {"fchown(<T/e>, 65534, 65534) = 0", "fchmod(<T/e>, 0751) = 0"};
  EXPECT_EQ(traced({"-d", "-o", "nobody", "-g", "nogroup", "-m", "751", "e"},
                   "mkdir,chown,chmod,fchown,fchmod", {}, &result),
            calls);
  EXPECT_EQ(result.status, 0);
  file_info info = inspect(path("e"));
  EXPECT_EQ(octal(info.mode), "0751");
  EXPECT_EQ(info.uid, unprivileged_id);
  EXPECT_EQ(info.gid, unprivileged_id);
}

// Runs of slashes are skipped: the leading paths are looked at from the
// deepest up, each once, until one exists; below a directory just made
// nothing more is looked for.
TEST_F(Directories, RepeatedSlashesCostNoExtraStatusCalls) {
  struct look_case {
    std::string operand;
    std::vector<std::string> looked_at;
  };
  // In the second, a//b///c exists (the first made it): the look stops
  // there, and d is made.
  const look_case cases[] = {
      // Nothing of it exists: the working directory is looked at, to know
      // whether anyone else may rename names in it.
      {"a//b///c", {"a//b///c", "a//b", "a", "."}},
      {"a//b///c//d", {"a//b///c//d", "a//b///c"}},
  };
  for (const look_case& row : cases) {
    SCOPED_TRACE(row.operand);
    command_result result;
    std::vector<std::string> looked_at;
    for (const std::string& call : traced({"-d", row.operand},
                                          "newfstatat,stat,stat64,fstatat64,statx", {}, &result)) {
      size_t open_quote = call.find('"');
      std::string looked =
          call.substr(open_quote + 1, call.find('"', open_quote + 1) - open_quote - 1);
      if (!looked.empty()) {  // not the loader's status calls on descriptors
        looked_at.push_back(looked);
      }
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(looked_at, row.looked_at);
    EXPECT_EQ(inspect(path("a/b/c")).type, 'd');
  }
  EXPECT_EQ(inspect(path("a/b/c/d")).type, 'd');
}

TEST_F(Directories, AbsolutePathsStartBelowTheRoot) {
  std::vector<std::string> calls = traced({"-d", path("x/y")}, "mkdir");
  std::vector<std::string> expected = {"mkdirat(<T>, \"x\", 0755) = 0",
                                       "mkdirat(<T/x>, \"y\", 0755) = 0"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(inspect(path("x/y")).type, 'd');
}

TEST_F(Directories, FailuresAreReportedAndTheOtherOperandsStillDone) {
  write_file(path("f"), "file\n");
  struct failure_case {
    std::vector<std::string> args;
    std::string err;
  };
  const failure_case cases[] = {
      {{"-d", "f/b/c", "ok1"}, "place: `f' exists but is not a directory\n"},
      {{"-d", "ok2", "f"}, "place: `f' exists but is not a directory\n"},
      {{"-d", "n/f2/c"}, "place: `n/f2' exists but is not a directory\n"},
      {{"-d", "", "ok3"}, "place: cannot create directory `': " + text_of(ENOENT) + "\n"},
  };
  ASSERT_EQ(mkdir(path("n").c_str(), 0755), 0);
  write_file(path("n/f2"), "");
  for (const failure_case& row : cases) {
    SCOPED_TRACE(row.args[1]);
    command_result result = place(row.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.err);
  }
  EXPECT_EQ(inspect(path("ok1")).type, 'd');
  EXPECT_EQ(inspect(path("ok2")).type, 'd');
  EXPECT_EQ(inspect(path("ok3")).type, 'd');
  EXPECT_EQ(inspect(path("f")).type, 'f');
}

TEST_F(Directories, UnprivilegedFailuresKeepGoingWhereTheyMay) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(mkdir(path("roots").c_str(), 0755), 0);
  command_options options;
  options.unprivileged = true;

  // Another user's directory: both the ownership and the mode change fail.
  command_result result = place({"-d", "-m", "700", "roots"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "place: roots: " + text_of(EPERM) + "\nplace: roots: " + text_of(EPERM) + "\n");
  EXPECT_EQ(octal(inspect(path("roots").c_str()).mode), "0755");
  // Named with a trailing '/', it is reported as named.
  result = place({"-d", "-m", "700", "roots/"}, options);
  EXPECT_EQ(result.err,
            "place: roots/: " + text_of(EPERM) + "\nplace: roots/: " + text_of(EPERM) + "\n");

  // Nothing can be created below it, at any depth.
  result = place({"-d", "roots/x", "roots/y/z"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: cannot create directory `roots/x': " + text_of(EACCES) + "\n" +
                            "place: cannot create directory `roots/y': " + text_of(EACCES) + "\n");
  EXPECT_FALSE(inspect(path("roots/x")).exists);
}

// In a directory others may write, what -d makes is made apart, in the
// nearest directory above that no one else may change, and renamed in: the
// same directories, modes and -v lines as anywhere, and nothing left above.
TEST_F(Directories, WhereOthersMayWriteDirectoriesAreMadeApartAndRenamedIn) {
  ASSERT_EQ(mkdir(path("w").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("w").c_str(), 0777), 0);
  command_result result = place({"-dv", "-m", "750", "w/a/b", "w/c"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "created directory 'w/a'\ncreated directory 'w/a/b'\ncreated directory 'w/c'\n");
  EXPECT_EQ(octal(inspect(path("w/a")).mode), "0755");
  EXPECT_EQ(octal(inspect(path("w/a/b")).mode), "0750");
  EXPECT_EQ(octal(inspect(path("w/c")).mode), "0750");
  EXPECT_EQ(list_directory(dir), "w");
  EXPECT_EQ(list_directory(path("w")), "a c");

  // Each directory made apart lets go of its descriptor: forty of them
  // under a limit of thirty descriptors.
  std::string many;
  for (int i = 0; i < 40; ++i) {
    many += " w/d" + std::to_string(i);
  }
  result = script("ulimit -n 30 && exec -a place \"$PLACE\" -d" + many);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(inspect(path("w/d39")).type, 'd');

  // A rename refused, or one the system cannot make without replacing:
  // what was made apart goes again, and nothing is left above.
  for (const char* refusal : {"EACCES", "EINVAL"}) {
    SCOPED_TRACE(refusal);
    result = script(std::string("strace -qq -o /dev/null -e inject=renameat2:error=") + refusal +
                    ":when=1 \"$PLACE\" -d -m 750 w/e 2>w/err; echo \"status $?\"\n"
                    "grep -v '^strace: ' w/err | sed \"s|^$PLACE:|place:|\" >&2; rm w/err\n");
    EXPECT_EQ(list_directory(dir), "w") << "left above";
    if (std::string(refusal) == "EACCES") {
      EXPECT_EQ(result.out, "status 1\n");
      EXPECT_EQ(result.err, "place: cannot create directory `w/e': " + text_of(EACCES) + "\n");
      EXPECT_FALSE(inspect(path("w/e")).exists);
    } else {
      EXPECT_EQ(result.out, "status 0\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(octal(inspect(path("w/e")).mode), "0750");
    }
  }
}

// A mode that locks its owner out is given to the named directory exactly,
// by an ordinary caller for whom no privilege hides it (as the tests' own
// user where they cannot be another one); the leading one stays 0755.
TEST_F(Directories, AModeThatLocksTheOwnerOutIsGivenExactly) {
  command_options options;
  options.unprivileged = running_as_root();
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  command_result result = place({"-d", "-m", "600", "a/b"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(octal(inspect(path("a")).mode), "0755");
  EXPECT_EQ(octal(inspect(path("a/b")).mode), "0600");
}

// In a set-group-id directory a directory made keeps the group and the
// set-group-id bit it inherits, -m's bits added to it, unless -o or -g give
// an owner or group; an existing final directory keeps its group too.
// Leading directories get what the system gives them.
TEST_F(Directories, InASetGroupIdDirectoryTheInheritedGroupIsKept) {
  SKIP_UNLESS_ROOT("give a directory another group");
  const std::string me = std::to_string(getuid());
  struct group_case {
    std::vector<std::string> args;
    std::string named;  // the operand's directory, below p
    std::string mode;
    gid_t group;
  };
  const group_case cases[] = {
      {{"-d", "-m", "755"}, "sub", "02755", unprivileged_id},
      {{"-d", "-m", "1755"}, "a/b", "03755", unprivileged_id},
      {{"-d", "-m", "755", "-g", "0"}, "sub", "0755", 0},
      {{"-d", "-m", "755", "-o", me}, "sub", "0755", getgid()},
      {{"-d", "-m", "750", "-g", std::to_string(unprivileged_id)}, "sub", "0750",
       unprivileged_id},
  };
  // p where its group may write (what is made there is made apart, above,
  // and renamed in) and where it may not (made in place).
  for (mode_t shared : {02775, 02755})
  for (const group_case& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.args) + " in p " + octal(shared));
    clear_directory(dir);
    ASSERT_EQ(mkdir(path("p").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("p").c_str(), 0, unprivileged_id), 0);
    ASSERT_EQ(chmod(path("p").c_str(), shared), 0);
    std::vector<std::string> args = row.args;
    args.push_back("p/" + row.named);
    // Made, then made again over the existing one: the same result; and
    // with -C, that result is already right and left alone.
    for (int round = 0; round < 3; ++round) {
      struct stat before {};
      if (round == 2) {
        ASSERT_EQ(stat(path("p/" + row.named).c_str(), &before), 0);
        args.insert(args.begin(), "-C");
      }
      command_result result = place(args);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      file_info info = inspect(path("p/" + row.named));
      EXPECT_EQ(octal(info.mode), row.mode) << round;
      EXPECT_EQ(info.gid, row.group) << round;
      EXPECT_EQ(info.uid, getuid()) << round;
      if (round == 2) {
        struct stat after {};
        ASSERT_EQ(stat(path("p/" + row.named).c_str(), &after), 0);
        EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            << "changed again";
      }
    }
    if (row.named == "a/b") {
      file_info leading = inspect(path("p/a"));
      EXPECT_EQ(octal(leading.mode), "02755");
      EXPECT_EQ(leading.gid, unprivileged_id);
    }
  }
}

// A directory on the way that the caller may search and write but not list
// is held all the same: walked through by -d and -D, and placed into as a
// target directory.
TEST_F(Directories, ThoseTheCallerMaySearchButNotListAreHeldAllTheSame) {
  command_options options;
  options.unprivileged = running_as_root();
  if (running_as_root()) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  }
  write_file(path("a"), "alpha\n");
  ASSERT_EQ(mkdir(path("srv").c_str(), 0755), 0);
  if (running_as_root()) {
    ASSERT_EQ(chown(path("srv").c_str(), unprivileged_id, unprivileged_id), 0);
  }
  ASSERT_EQ(chmod(path("srv").c_str(), 0311), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", "srv/x/y"}, {"-m", "644", "-t", "srv", "a"},
        {"-m", "640", "a", "srv"}, {"-D", "-m", "644", "a", "srv/new/f"}}) {
    SCOPED_TRACE(args[1]);
    command_result result = place(args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(inspect(path("srv/x/y")).type, 'd');
  EXPECT_EQ(read_file(path("srv/a")), "alpha\n");
  EXPECT_EQ(octal(inspect(path("srv/a")).mode), "0640");
  EXPECT_EQ(read_file(path("srv/new/f")), "alpha\n");
  EXPECT_EQ(octal(inspect(path("srv")).mode), "0311");
}

// As an ordinary caller, modes that lock the owner out of writing or
// reading are given exactly to the final directory, also at the end of a
// path of 20 levels; the leading ones it needed stay the caller's 0755.
TEST_F(Directories, ModesThatLockTheOwnerOutAreGivenExactly) {
  command_options options;
  options.unprivileged = running_as_root();
  if (running_as_root()) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  }
  std::string deep = "deep";
  for (int level = 1; level < 20; ++level) {
    deep += "/l" + std::to_string(level);
  }
  struct mode_case {
    std::vector<std::string> args;
    std::vector<std::string> leading;
    std::string made;
    std::string mode;
  };
  const mode_case cases[] = {
      {{"-d", "-m", "300", "x"}, {}, "x", "0300"},
      {{"-d", "-m", "355", "a/b"}, {"a"}, "a/b", "0355"},
      {{"-d", "-m", "555", deep}, {"deep", "deep/l1/l2"}, deep, "0555"},
  };
  for (const mode_case& row : cases) {
    SCOPED_TRACE(row.args[2]);
    command_result result = place(row.args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const std::string& leading : row.leading) {
      EXPECT_EQ(octal(inspect(path(leading)).mode), "0755") << leading;
    }
    EXPECT_EQ(octal(inspect(path(row.made)).mode), row.mode);
  }
}

// Owner and group each go where they belong (ids that differ here), on the
// directory made and on an existing final one; the leading one made for
// them stays the caller's.
TEST_F(Directories, OwnerAndGroupEachGetTheirOwn) {
  SKIP_UNLESS_ROOT("give directories to another user");
  ASSERT_EQ(mkdir(path("existing").c_str(), 0755), 0);
  command_result result = place({"-d", "-o", "65534", "-g", "0", "made/sub", "existing"});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const char* name : {"made/sub", "existing"}) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.uid, unprivileged_id) << name;
    EXPECT_EQ(info.gid, 0u) << name;
  }
  file_info leading = inspect(path("made"));
  EXPECT_EQ(leading.uid, getuid());
  EXPECT_EQ(leading.gid, getgid());
}

// Links to directories are followed where the path already exists: as the
// operand itself and as a leading component.
TEST_F(Directories, LinksToDirectoriesAreFollowedWhereThePathExists) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", path("link").c_str()), 0);
  command_result result = place({"-d", "-m", "750", "link", "link/sub"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(inspect(path("link")).type, 'l');
  EXPECT_EQ(octal(inspect(path("real")).mode), "0750");
  EXPECT_EQ(inspect(path("real/sub")).type, 'd');
  EXPECT_EQ(octal(inspect(path("real/sub")).mode), "0750");
}

// Paths through ".." and links give one result whether or not the part
// before ".." existed: the walk makes it, then goes where the system
// resolves the rest, and what the whole operand names (a link there
// followed, as for `place -d l`) is given owner and mode. A dangling link at
// the final name is no directory to create.
TEST_F(Directories, DotDotAndLinksLeadWhereThePathSays) {
  SKIP_UNLESS_ROOT("give directories to another user");
  struct dots_case {
    std::vector<std::string> args;
    std::string named;  // what the operand names, "" for the test's directory
    std::string mode;
    uid_t owner;
    std::string err;
  };
  const dots_case cases[] = {
      {{"-d", "-m", "700", "a/.."}, "", "0700", 0, ""},
      {{"-d", "-m", "750", "a/../l/x"}, "real/x", "0750", 0, ""},
      {{"-d", "-o", "1", "-g", "1", "-m", "755", "a/../l"}, "real", "0755", 1, ""},
      {{"-d", "a/../b"}, "", "0777", 0,
       "place: cannot create directory `a/../b': " + text_of(EEXIST) + "\n"},
  };
  for (bool a_exists : {false, true}) {
    for (const dots_case& row : cases) {
      SCOPED_TRACE(row.args.back() + (a_exists ? " (a exists)" : " (a missing)"));
      clear_directory(dir);
      ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
      ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
      ASSERT_EQ(symlink("real", path("l").c_str()), 0);
      ASSERT_EQ(symlink("missing", path("b").c_str()), 0);
      if (a_exists) {
        ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
      }
      command_result result = place(row.args);
      EXPECT_EQ(result.err, row.err);
      EXPECT_EQ(result.status, row.err.empty() ? 0 : 1);
      file_info named = inspect(row.named.empty() ? dir : path(row.named));
      EXPECT_EQ(named.type, 'd');
      EXPECT_EQ(octal(named.mode), row.mode);
      EXPECT_EQ(named.uid, row.owner);
      file_info link = inspect(path("l"));
      EXPECT_EQ(link.type, 'l');
      EXPECT_EQ(link.uid, 0u);
      EXPECT_FALSE(inspect(path("missing")).exists);
      file_info a = inspect(path("a"));
      EXPECT_EQ(a.type, 'd');
      EXPECT_EQ(octal(a.mode), "0755");
    }
  }
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
}

// An existing directory that already has the mode is still given owner and
// mode (its status changes); -d as an ordinary caller giving its own
// directory to root fails, and says so once per refused change.
TEST_F(Directories, AnExistingDirectoryIsAlwaysSettled) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(mkdir(path("right").c_str(), 0755), 0);
  struct stat before;
  ASSERT_EQ(stat(path("right").c_str(), &before), 0);
  usleep(20000);
  command_result result = place({"-d", "-m", "755", "right"});
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat after;
  ASSERT_EQ(stat(path("right").c_str(), &after), 0);
  EXPECT_FALSE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
               after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
      << "neither owner nor mode was set";

  ASSERT_EQ(mkdir(path("mine").c_str(), 0700), 0);
  ASSERT_EQ(chown(path("mine").c_str(), unprivileged_id, unprivileged_id), 0);
  command_options as_user;
  as_user.unprivileged = true;
  result = place({"-d", "-o", "root", "-m", "755", "mine"}, as_user);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: mine: " + text_of(EPERM) + "\n");
  EXPECT_EQ(octal(inspect(path("mine")).mode), "0755");
}

// Where -d may skip a call because the system already gave what is asked,
// the result is still exactly what the command line says: a set-group-id
// working directory the walk starts in, an existing directory of another
// owner with the caller's group (with -C too), and an existing final
// directory its owner may not read.
TEST_F(Directories, WhatIsSkippedIsOnlyWhatIsAlreadyRight) {
  SKIP_UNLESS_ROOT("give directories to another user and group");
  const unsigned nobody = unprivileged_id;
  struct shortcut_case {
    std::vector<std::string> args;  // the operand last, below the test's directory
    std::string setup;              // made before: "setgid", "other-owner", "unreadable"
    std::string mode;
    uid_t owner;
    gid_t group;
  };
  const shortcut_case cases[] = {
      // The walk starts in the working directory, set-group-id.
      {{"-d", "-m", "755", "sub"}, "setgid", "02755", 0, nobody},
      {{"-d", "-m", "755", "a/b"}, "setgid", "02755", 0, nobody},
      {{"-d", "-m", "755", "-g", "0", "sub"}, "setgid", "0755", 0, 0},
      {{"-d", "-m", "755", "-o", "0", "a/b"}, "setgid", "0755", 0, 0},
      // Another owner, the caller's group: only the group was right.
      {{"-d", "-m", "750", "o"}, "other-owner", "0750", 0, 0},
      {{"-C", "-d", "-m", "750", "o"}, "other-owner", "0750", 0, 0},
      {{"-d", "-m", "750", "-g", "0", "o"}, "other-owner", "0750", 0, 0},
      {{"-d", "-o", std::to_string(nobody), "-m", "750", "new"}, "", "0750", nobody, 0},
      {{"-d", "-o", std::to_string(nobody), "-m", "750", "./new"}, "", "0750", nobody, 0},
      // Its owner may not read it: given what is asked by name.
      {{"-d", "-m", "750", "u"}, "unreadable", "0750", nobody, nobody},
      {{"-C", "-d", "-m", "750", "u"}, "unreadable", "0750", nobody, nobody},
      {{"-C", "-d", "-m", "311", "u"}, "unreadable", "0311", nobody, nobody},
  };
  for (const shortcut_case& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    clear_directory(dir);
    ASSERT_EQ(mkdir(path("p").c_str(), 0755), 0);
    command_options options;
    options.directory = path("p");
    const std::string& named = row.args.back();
    if (row.setup == "setgid") {
      ASSERT_EQ(chown(path("p").c_str(), 0, nobody), 0);
      ASSERT_EQ(chmod(path("p").c_str(), 02775), 0);
    } else if (row.setup == "other-owner") {
      ASSERT_EQ(mkdir(path("p/o").c_str(), 0755), 0);
      ASSERT_EQ(chmod(path("p/o").c_str(), 0750), 0);
      ASSERT_EQ(chown(path("p/o").c_str(), nobody, 0), 0);
    } else if (row.setup == "unreadable") {
      ASSERT_EQ(chown(path("p").c_str(), nobody, nobody), 0);
      ASSERT_EQ(mkdir(path("p/u").c_str(), 0311), 0);
      ASSERT_EQ(chown(path("p/u").c_str(), nobody, nobody), 0);
      options.unprivileged = true;
    }
    command_result result = place(row.args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    file_info info = inspect(path("p/" + named));
    EXPECT_EQ(info.type, 'd');
    EXPECT_EQ(octal(info.mode), row.mode);
    EXPECT_EQ(info.uid, row.owner);
    EXPECT_EQ(info.gid, row.group);
    if (named == "a/b") {
      file_info leading = inspect(path("p/a"));
      EXPECT_EQ(octal(leading.mode), "02755");
      EXPECT_EQ(leading.gid, nobody);
    }
  }
}

}  // namespace
