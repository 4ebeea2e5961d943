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

TEST_F(Directories, CreateLeadingDirectoriesAndReprotectThemDeepestFirst) {
  // Directories are given the caller's own ids, which any caller may give.
  const std::string me = std::to_string(getuid());
  const std::string own = me + ", " + std::to_string(getgid());
  const creation_case cases[] = {
      // Writable and searchable, no set-id bits: created with the mode at once.
      {{"-d", "-m", "755", "a/b/c"},
       {"mkdir(\"a\", 0755) = 0", "fchown(<T/a>, " + own + ") = 0",
        "mkdirat(<T/a>, \"b\", 0755) = 0", "fchown(<T/a/b>, " + own + ") = 0",
        "mkdirat(<T/a/b>, \"c\", 0755) = 0", "fchown(<T/a/b/c>, " + own + ") = 0"},
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0755}}},
      // Not writable by the owner: private while the path is built.
      {{"-d", "-m", "555", "a/b/c"},
       {"mkdir(\"a\", 0700) = 0", "fchown(<T/a>, " + own + ") = 0",
        "mkdirat(<T/a>, \"b\", 0700) = 0", "fchown(<T/a/b>, " + own + ") = 0",
        "mkdirat(<T/a/b>, \"c\", 0555) = 0", "fchown(<T/a/b/c>, " + own + ") = 0",
        "fchmod(<T/a/b>, 0555) = 0", "fchmod(<T/a>, 0555) = 0"},
       {{"a", 0555}, {"a/b", 0555}, {"a/b/c", 0555}}},
      // Set-id bits with a change of owner: set again after the chown.
      {{"-d", "-m", "2755", "a/b/c"},
       {"mkdir(\"a\", 0700) = 0", "fchown(<T/a>, " + own + ") = 0",
        "mkdirat(<T/a>, \"b\", 0700) = 0", "fchown(<T/a/b>, " + own + ") = 0",
        "mkdirat(<T/a/b>, \"c\", 02755) = 0", "fchown(<T/a/b/c>, " + own + ") = 0",
        "fchmod(<T/a/b/c>, 02755) = 0", "fchmod(<T/a/b>, 02755) = 0", "fchmod(<T/a>, 02755) = 0"},
       {{"a", 02755}, {"a/b", 02755}, {"a/b/c", 02755}}},
      // A trailing '/' makes the last name a leading directory, owned twice.
      {{"-d", "-m", "555", "a/b/"},
       {"mkdir(\"a\", 0700) = 0", "fchown(<T/a>, " + own + ") = 0",
        "mkdirat(<T/a>, \"b\", 0700) = 0", "fchown(<T/a/b>, " + own + ") = 0",
        "fchown(<T/a/b>, " + own + ") = 0", "fchmod(<T/a/b>, 0555) = 0", "fchmod(<T/a>, 0555) = 0"},
       {{"a", 0555}, {"a/b", 0555}}},
      // Repeated slashes are skipped.
      {{"-d", "-o", me, "a//b///c"},
       {"mkdir(\"a\", 0755) = 0", "fchown(<T/a>, " + own + ") = 0",
        "mkdirat(<T/a>, \"b\", 0755) = 0", "fchown(<T/a/b>, " + own + ") = 0",
        "mkdirat(<T/a/b>, \"c\", 0755) = 0", "fchown(<T/a/b/c>, " + own + ") = 0"},
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0755}}},
      // Existing leading directories are left alone. A directory made in one
      // that is not set-group-id already has the caller's own owner and
      // group: no change is made that could change nothing.
      {{"-d", "-m", "700", "a", "a/b", "a/b/c"},
       {"mkdir(\"a\", 0700) = 0", "fchown(<T/a>, " + own + ") = 0",
        "mkdirat(<T/a>, \"b\", 0700) = 0", "mkdirat(<T/a/b>, \"c\", 0700) = 0"},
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
      {"a//b///c", {"a//b///c", "a//b", "a"}},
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

// The private step and the re-protection, where they matter: modes that
// leave the owner unable to enter a directory, and a set-group-id parent
// whose bit new directories inherit.
TEST_F(Directories, ReprotectionGivesExactlyTheModeAsked) {
  // Made by an ordinary caller, for whom no privilege hides a mode that
  // locks the owner out (as the tests' own user where they cannot be
  // another one).
  command_options options;
  options.unprivileged = running_as_root();
  command_result result = place({"-d", "-m", "600", "a/b"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(chmod(path("a").c_str(), 0700), 0);  // to look inside
  EXPECT_EQ(octal(inspect(path("a/b")).mode), "0600");
  ASSERT_EQ(chmod(path("a").c_str(), 0600), 0);
  EXPECT_EQ(octal(inspect(path("a")).mode), "0600");

  // The sticky bit and no set-group-id, though both directories inherit it
  // when they are made.
  ASSERT_EQ(mkdir(path("p").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("p").c_str(), 02755), 0);
  result = place({"-d", "-m", "1755", "p/a/b"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(octal(inspect(path("p/a")).mode), "01755");
  EXPECT_EQ(octal(inspect(path("p/a/b")).mode), "01755");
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
// reading are still given exactly, to the final directory and, after the
// path below them is built, to the leading ones: also on a path of 20 levels.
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
    std::vector<std::string> made;
    std::string mode;
  };
  const mode_case cases[] = {
      {{"-d", "-m", "300", "x"}, {"x"}, "0300"},
      {{"-d", "-m", "355", "a/b"}, {"a", "a/b"}, "0355"},
      {{"-d", "-m", "555", deep}, {"deep", deep}, "0555"},
  };
  for (const mode_case& row : cases) {
    SCOPED_TRACE(row.args[2]);
    command_result result = place(row.args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const std::string& made : row.made) {
      EXPECT_EQ(octal(inspect(path(made)).mode), row.mode) << made;
    }
  }
}

// Owner and group each go where they belong (ids that differ here), on the
// directories made and on an existing final one.
TEST_F(Directories, OwnerAndGroupEachGetTheirOwn) {
  SKIP_UNLESS_ROOT("give directories to another user");
  ASSERT_EQ(mkdir(path("existing").c_str(), 0755), 0);
  command_result result = place({"-d", "-o", "65534", "-g", "0", "made/sub", "existing"});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const char* name : {"made", "made/sub", "existing"}) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.uid, unprivileged_id) << name;
    EXPECT_EQ(info.gid, 0u) << name;
  }
}

// Leading directories given to another owner are still re-protected: by
// then they belong to that owner, and are known by device and inode.
TEST_F(Directories, DirectoriesGivenAwayAreStillReprotected) {
  SKIP_UNLESS_ROOT("give directories to another user");
  command_result result = place({"-d", "-o", "65534", "-g", "65534", "-m", "555", "a/b/c"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  for (const char* name : {"a", "a/b", "a/b/c"}) {
    file_info info = inspect(path(name));
    EXPECT_EQ(octal(info.mode), "0555") << name;
    EXPECT_EQ(info.uid, unprivileged_id) << name;
  }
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

// Paths through ".." and links: what exists by the time it is reached is
// followed as the path says, and only what the path names is given owner
// and mode. A dangling link at the final name is no directory to create.
TEST_F(Directories, DotDotAndLinksLeadWhereThePathSays) {
  SKIP_UNLESS_ROOT("give directories to another user");
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", path("l").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("b").c_str()), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // The working directory is reached again, and (the mode having no set-id
  // bits) only given its owner: its mode stays.
  command_result result = place({"-d", "-m", "700", "a/.."});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(octal(inspect(dir).mode), "0777");
  // Through an existing link, the directory is made where it leads.
  result = place({"-d", "-m", "750", "a/../l/x"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(octal(inspect(path("real/x")).mode), "0750");
  // The link itself, named last, is the existing directory it leads to:
  // given owner and mode, the link is left as it is.
  result = place({"-d", "-o", "1", "-g", "1", "-m", "755", "a/../l"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(inspect(path("real")).uid, 1u);
  EXPECT_EQ(inspect(path("l")).type, 'l');
  EXPECT_EQ(inspect(path("l")).uid, 0u);
  result = place({"-d", "a/../b"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: cannot create directory `a/../b': " + text_of(EEXIST) + "\n");
  EXPECT_FALSE(inspect(path("missing")).exists);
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

}  // namespace
