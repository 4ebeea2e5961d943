// What another user plants at the names a run works on, in the moments
// between its calls: owner and mode never reach a file the run did not make,
// nothing planted is followed into an existing file, waited on or read
// without end. Each run is stopped right after a chosen call (strace injects
// SIGSTOP there), the names are changed, and the run is let go on.
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Planted : public cli_test {
 protected:
  static std::string last_component_of(const std::string& name) {
    return name.substr(name.rfind('/') + 1);
  }

  // Runs `text` after the shared functions, then shows what place printed to
  // err, without strace's own notes and with the name strace started it by
  // written as "place".
  command_result held_script(const std::string& text) {
    return script(hold_functions + text +
                  "\ngrep -v '^strace: ' err | sed \"s|^$PLACE:|place:|\" >&2 || true\n");
  }

  // The name of uid 65534, as a refusal names the owner of its link.
  static std::string nobody() { return getpwuid(unprivileged_id)->pw_name; }

  // A directory that uid 65534 owns, with root's files beside it.
  void lay_out_public() {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("pub").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("pub").c_str(), unprivileged_id, unprivileged_id), 0);
    write_file(path("src"), "placed\n");
    write_file(path("victim"), "precious\n", 0644);
    ASSERT_EQ(mkdir(path("victimdir").c_str(), 0755), 0);
  }

  // Runs the command `run` (place, or place started by another) under
  // strace, held right after the call `injection` names (with any -P aims
  // after it), while the shell command `change` runs; then lets the run go
  // on.
  command_result change_while_held(const std::string& injection, const std::string& run,
                                   const std::string& change) {
    return held_script("hold log " + injection + " " + run + " 2>err\n" +
                       "run=$!; pid=$(held log $run) || exit 1\n" + change + "\n" +
                       "kill -CONT $pid; finish $run $pid\n");
  }

  // The same for place with `args`, while uid 65534 runs `plant`.
  command_result plant_while_held(const std::string& injection, const std::string& args,
                                  const std::string& plant) {
    return change_while_held(injection, "\"$PLACE\" " + args, "as_user '" + plant + "'");
  }

  void expect_victims_untouched() {
    EXPECT_EQ(read_file(path("victim")), "precious\n");
    file_info victim = inspect(path("victim"));
    EXPECT_EQ(octal(victim.mode), "0644");
    EXPECT_EQ(victim.uid, 0u);
    file_info victimdir = inspect(path("victimdir"));
    EXPECT_EQ(octal(victimdir.mode), "0755");
    EXPECT_EQ(victimdir.uid, 0u);
    EXPECT_FALSE(inspect(path("victimdir/sub")).exists);
  }
};

// Before the finished copy gets its name, a link to root's file is put
// there: the copy replaces the link; owner and mode went to the copy alone.
TEST_F(Planted, OwnerAndModeOfACopyGoToTheCopyNotToALinkPutInItsPlace) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 plants the link");
  lay_out_public();
  command_result result =
      plant_while_held("?fchown,?fchown32:when=1", "-o 65534 -g 65534 -m 4755 src pub/out",
                       "ln -s ../victim pub/out");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  expect_victims_untouched();
  file_info copy = inspect(path("pub/out"));
  EXPECT_EQ(copy.type, 'f');
  EXPECT_EQ(octal(copy.mode), "04755");
  EXPECT_EQ(copy.uid, unprivileged_id);
  EXPECT_EQ(copy.gid, unprivileged_id);
  EXPECT_EQ(read_file(path("pub/out")), "placed\n");
  EXPECT_EQ(list_directory(path("pub")), "out");
}

// A link at the name that is dangling, or leads nowhere it can be resolved
// (a loop, a file taken as a directory), re-pointed at root's file after the
// examination: the existing file is never written to or re-moded; the link
// is replaced like any link to a file.
TEST_F(Planted, ALinkRePointedAtAFileAfterTheExaminationIsReplacedNotFollowed) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 re-points the link");
  for (const char* link : {"../missing", "loop", "../victim/x"}) {
    SCOPED_TRACE(link);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(symlink(link, path("pub/out").c_str()), 0);
    ASSERT_EQ(symlink("loop", path("pub/loop").c_str()), 0);
    ASSERT_EQ(lchown(path("pub/loop").c_str(), unprivileged_id, unprivileged_id), 0);
    ASSERT_EQ(lchown(path("pub/out").c_str(), unprivileged_id, unprivileged_id), 0);
    command_result result =
        plant_while_held("?open,?openat,?openat2:when=1 -P src", "-o 65534 -m 4755 src pub/out",
                         "ln -sfn ../victim pub/out");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    expect_victims_untouched();
    file_info placed = inspect(path("pub/out"));
    EXPECT_EQ(placed.type, 'f');
    EXPECT_EQ(octal(placed.mode), "04755");
    EXPECT_EQ(read_file(path("pub/out")), "placed\n");
    EXPECT_FALSE(inspect(path("missing")).exists);
  }
}

// A link when examined, a directory when the copy is published: the
// directory is refused, never written into or replaced, and the copy goes.
TEST_F(Planted, ADirectorySwappedInBeforeThePublicationIsRefused) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 swaps the name");
  lay_out_public();
  ASSERT_EQ(symlink("../victim", path("pub/out").c_str()), 0);
  command_result result = plant_while_held("?open,?openat,?openat2:when=1 -P src",
                                           "-m 4755 src pub/out", "rm pub/out && mkdir pub/out");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: `pub/out' is not a regular file\n");
  expect_victims_untouched();
  EXPECT_EQ(inspect(path("pub/out")).type, 'd');
  EXPECT_EQ(list_directory(path("pub/out")), "");
  EXPECT_EQ(list_directory(path("pub")), "out");
}

// As soon as the new directory has its name in pub (it is made and opened
// where no one else can reach it, and renamed in), it is renamed away and a
// link (or a directory of the planter's own) put in its place: neither is
// given owner or mode, and no path is built through the link; the run goes
// on in the directory it made, wherever it now is.
TEST_F(Planted, DirectoriesJustMadeAreNeverSwappedForALinkOrAnotherDirectory) {
  SKIP_UNLESS_ROOT("create directories as root while uid 65534 swaps them");
  struct swap_case {
    std::string operand;
    std::string plant;
    std::string made;  // the directory the operand names, where the run made it
  };
  const swap_case cases[] = {
      {"pub/new", "ln -s ../victimdir pub/new", "pub/moved"},
      {"pub/new/sub", "ln -s ../victimdir pub/new", "pub/moved/sub"},
      {"pub/new", "mkdir pub/new", "pub/moved"},
  };
  for (const swap_case& row : cases) {
    SCOPED_TRACE(row.operand + ": " + row.plant);
    clear_directory(dir);
    lay_out_public();
    command_result result =
        plant_while_held("?renameat2:when=1", "-d -o 65534 -g 65534 -m 2755 " + row.operand,
                         "mv pub/new pub/moved && " + row.plant);
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    file_info made = inspect(path(row.made));
    EXPECT_EQ(made.uid, unprivileged_id);
    EXPECT_EQ(octal(made.mode), "02755");
    expect_victims_untouched();
    file_info planted = inspect(path("pub/new"));
    EXPECT_EQ(planted.uid, unprivileged_id);
    EXPECT_EQ(planted.mode & 07000, 0u);
  }
}

// Between the look for a directory and its mkdir, the planter puts a link
// (to root's directory) or a file at a leading name, or a dangling link or
// a file at the final one. Each is reported, and nothing outside is touched or
// created.
TEST_F(Planted, NamesPlantedWhileDirectoriesAreMadeAreReportedNotFollowed) {
  SKIP_UNLESS_ROOT("create directories as root while uid 65534 plants names");
  const std::string looked = "?newfstatat,?fstatat64,?statx,?stat,?stat64";
  struct plant_case {
    std::string held_at;
    std::string operand;
    std::string plant;
    std::string err;
  };
  const plant_case cases[] = {
      {looked + ":when=1 -P pub/new", "pub/new/sub", "ln -s ../victimdir pub/new",
       "place: cannot create directory `pub/new': " + text_of(EEXIST) + "\n"},
      {looked + ":when=1 -P pub/new", "pub/new/sub", "echo planted > pub/new",
       "place: cannot create directory `pub/new': " + text_of(EEXIST) + "\n"},
      {looked + ":when=1 -P pub/new", "pub/new", "ln -s ../missing pub/new",
       "place: cannot create directory `pub/new': " + text_of(EEXIST) + "\n"},
      {looked + ":when=1 -P pub/new", "pub/new", "echo planted > pub/new",
       "place: cannot create directory `pub/new': " + text_of(EEXIST) + "\n"},
  };
  for (const plant_case& row : cases) {
    SCOPED_TRACE(row.operand + ": " + row.plant);
    clear_directory(dir);
    lay_out_public();
    command_result result = plant_while_held(row.held_at, "-d -m 555 " + row.operand, row.plant);
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_EQ(result.err, row.err);
    expect_victims_untouched();
    EXPECT_FALSE(inspect(path("missing")).exists);
    file_info planted = inspect(path("pub/new"));
    EXPECT_EQ(planted.uid, unprivileged_id);
    EXPECT_NE(octal(planted.mode), "0555");
  }
}

// With -D, a directory someone else makes on the path after the look for
// it, a leading one or the one the file goes into, is what an existing
// directory would be: the file is placed in it, and it keeps its owner and
// mode.
TEST_F(Planted, LeadingDirectoriesMadeMeanwhileAreLeftAsTheyAre) {
  SKIP_UNLESS_ROOT("create directories as root while uid 65534 makes one");
  const std::string looked = "?newfstatat,?fstatat64,?statx,?stat,?stat64:when=1 -P pub/a";
  struct made_case {
    std::string held_at;
    std::string made;
    std::string name;
  };
  const made_case cases[] = {
      {looked, "as_user 'mkdir -m 700 pub/a'", "pub/a"},
      {"?renameat2:when=1", "mkdir -m 700 pub/a/b && chown 65534:65534 pub/a/b", "pub/a/b"},
  };
  for (const made_case& row : cases) {
    SCOPED_TRACE(row.made);
    clear_directory(dir);
    lay_out_public();
    command_result result =
        change_while_held(row.held_at, "\"$PLACE\" -D -o 1 -g 1 -m 644 src pub/a/b/file", row.made);
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    file_info kept = inspect(path(row.name));
    EXPECT_EQ(octal(kept.mode), "0700");
    EXPECT_EQ(kept.uid, unprivileged_id);
    EXPECT_EQ(read_file(path("pub/a/b/file")), "placed\n");
    EXPECT_EQ(octal(inspect(path("pub/a/b/file")).mode), "0644");
  }
}

// Root builds a path in pub, which uid 65534 controls; right after a mkdir
// the planter moves a directory this run made out of the way and puts a
// link to an outside directory (or a directory of its own) in its place.
// The walk goes on inside the directories it made, wherever they now are:
// nothing outside is created, re-owned or re-moded, and what the planter
// put in any directory given to it is refused, not built on.
TEST_F(Planted, DirectoriesMadeAreWalkedThroughNotReachedByName) {
  SKIP_UNLESS_ROOT("create directories as root while uid 65534 swaps them");
  struct walk_case {
    std::string args;
    std::string when;  // which mkdir the run is held after
    std::string plant;
    std::string err;
    std::string made;  // a directory the run made, as it is afterwards
    std::string mode;  // its mode
    uid_t owner;
  };
  const std::string to_outside = "mv pub/a pub/moved && ln -s ../outside pub/a";
  const walk_case cases[] = {
      {"-D -o 65534 -g 65534 -m 644 src pub/a/bin/file", "2", to_outside, "", "pub/moved/bin",
       "0755", 0},
      {"-D -m 644 src pub/a/bin/file", "2", to_outside, "", "pub/moved/bin", "0755", 0},
      {"-d -m 1777 pub/a/etc", "2", to_outside, "", "pub/moved/etc", "01777", 0},
      {"-d -m 2755 pub/a/etc/sub", "2", to_outside, "", "pub/moved/etc/sub", "02755", 0},
      // Swapped as soon as it has its name: it was made elsewhere and opened
      // there, so the walk goes on in it, wherever it is moved.
      {"-d -o 65534 -g 65534 -m 4755 pub/a/etc/sub", "?renameat2:when=1", to_outside, "",
       "pub/moved/etc/sub", "04755", unprivileged_id},
      {"-d -m 2755 pub/a/etc/sub", "2", "mv pub/a pub/moved && mkdir -p pub/a/etc/sub", "",
       "pub/moved/etc/sub", "02755", 0},
      // The leading directories stay root's: the planter can change nothing
      // in them, and only the named one is given away.
      {"-d -o 65534 -g 65534 -m 2755 pub/a/etc/sub", "2",
       "mv pub/a/etc pub/a/moved 2>/dev/null || mkdir pub/a/etc/sub 2>/dev/null; true", "",
       "pub/a/etc/sub", "02755", unprivileged_id},
  };
  for (const walk_case& row : cases) {
    SCOPED_TRACE(row.args + " / " + row.plant);
    clear_directory(dir);
    lay_out_public();
    for (const char* outside : {"outside", "outside/bin", "outside/etc"}) {
      ASSERT_EQ(mkdir(path(outside).c_str(), 0755), 0);
    }
    command_result result = plant_while_held(
        row.when.find(':') != std::string::npos ? row.when : "?mkdir,?mkdirat:when=" + row.when,
        row.args, row.plant);
    EXPECT_EQ(result.out, row.err.empty() ? "status 0\n" : "status 1\n");
    EXPECT_EQ(result.err, row.err);
    for (const char* outside : {"outside", "outside/bin", "outside/etc"}) {
      file_info info = inspect(path(outside));
      EXPECT_EQ(octal(info.mode), "0755") << outside;
      EXPECT_EQ(info.uid, 0u) << outside;
    }
    EXPECT_EQ(list_directory(path("outside")), "bin etc");
    EXPECT_EQ(list_directory(path("outside/bin")), "");
    EXPECT_EQ(list_directory(path("outside/etc")), "");
    file_info made = inspect(path(row.made));
    EXPECT_EQ(made.type, 'd');
    EXPECT_EQ(octal(made.mode), row.mode);
    EXPECT_EQ(made.uid, row.owner);
    if (row.args.starts_with("-D")) {
      file_info placed = inspect(path(row.made + "/file"));
      EXPECT_EQ(read_file(path(row.made + "/file")), "placed\n");
      EXPECT_EQ(octal(placed.mode), "0644");
      EXPECT_EQ(placed.uid, row.args.find("-o 65534") != std::string::npos ? unprivileged_id : 0);
    }
  }
}

// A target directory is opened once: swapped for a link to an outside
// directory after the first operand has been placed, it still receives the
// others, under the name it was moved to.
TEST_F(Planted, ATargetDirectoryReceivesEveryOperandWhateverHappensToItsName) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 swaps the directory");
  for (const std::string& form :
       {std::string("-t pub/dir one two three"), std::string("one two three pub/dir"),
        std::string("-D -t pub/dir one two three")}) {
    SCOPED_TRACE(form);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    for (const char* name : {"one", "two", "three"}) {
      write_file(path(name), std::string(name) + "\n");
    }
    if (!form.starts_with("-D")) {
      ASSERT_EQ(mkdir(path("pub/dir").c_str(), 0755), 0);
    }
    command_result result = plant_while_held("?linkat:when=1", "-m 4755 " + form,
                                             "mv pub/dir pub/moved && ln -s ../outside pub/dir");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(list_directory(path("outside")), "");
    EXPECT_EQ(list_directory(path("pub/moved")), "one three two");
    EXPECT_EQ(read_file(path("pub/moved/three")), "three\n");
    EXPECT_EQ(octal(inspect(path("pub/moved/three")).mode), "04755");
  }
}

// A dangling link at the name is replaced by a file, or removed, once it
// has been found dangling and before its target is worked out (the run is
// held there): the name is examined again and the copy placed at it.
TEST_F(Planted, ADanglingLinkThatChangesIsExaminedAgain) {
  for (const std::string& change :
       {std::string("rm out && echo other > out"), std::string("rm out")}) {
    SCOPED_TRACE(change);
    clear_directory(dir);
    write_file(path("src"), "placed\n");
    ASSERT_EQ(symlink("target", path("out").c_str()), 0);
    // Held there (not merely delayed: a slow start on a loaded machine must
    // not let the change come first).
    command_result result = change_while_held("?readlink,?readlinkat:when=2 -P \"$PWD/out\"",
                                              "\"$PLACE\" src out", change);
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(inspect(path("out")).type, 'f');
    EXPECT_EQ(read_file(path("out")), "placed\n");
    EXPECT_FALSE(inspect(path("target")).exists);
  }
}

// A dangling link that, once found dangling and before the copy is linked
// at its end, becomes a chain of 41 links still ending in a free name: the
// run reports the loop, as the system would, and creates nothing.
TEST_F(Planted, ADanglingLinkThatGrowsPastTheBoundIsALoop) {
  write_file(path("src"), "placed\n");
  ASSERT_EQ(symlink("target", path("out").c_str()), 0);
  command_result result =
      change_while_held("?readlink,?readlinkat:when=2 -P \"$PWD/out\"", "\"$PLACE\" src out",
                        "for i in $(seq 1 41); do ln -s l$i l$((i - 1)); done; mv -T l0 out");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: out: " + text_of(ELOOP) + "\n");
  EXPECT_EQ(script("find . ! -type l ! -name log ! -name err").out, ".\n./src\n");
}

// A source that grows while it is copied is copied as it was when opened:
// the bytes appended after the kernel copied its size are not taken.
TEST_F(Planted, ASourceThatGrowsWhileCopiedIsCopiedToItsSizeWhenOpened) {
  write_file(path("src"), std::string(100000, 's'));
  command_result result =
      change_while_held("copy_file_range:when=1", "\"$PLACE\" src out", "echo appended >> src");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("out")), std::string(100000, 's'));
}

// An ordinary caller placing into a directory it may not write has its own
// file there rewritten in place; between the examination and the rewrite
// someone who may write the directory puts a link to another file of the
// caller's, a FIFO, or a hard link to that file at the name: none is
// followed, waited on or written.
TEST_F(Planted, WhatReplacesAFileToBeRewrittenInPlaceIsNeverWritten) {
  SKIP_UNLESS_ROOT("run the command as uid 65534 while root changes the name");
  const std::string planted[] = {"ln -s ../victim locked/mine", "mkfifo -m 666 locked/mine",
                                 "ln victim locked/mine"};
  for (const std::string& plant : planted) {
    SCOPED_TRACE(plant);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(chown(path("victim").c_str(), unprivileged_id, unprivileged_id), 0);
    ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
    write_file(path("locked/mine"), "old\n", 0644);
    ASSERT_EQ(chown(path("locked/mine").c_str(), unprivileged_id, unprivileged_id), 0);
    command_result result = change_while_held(
        "?newfstatat,?fstatat64,?statx:when=1 -P locked/",
        "setpriv --reuid=65534 --regid=65534 --clear-groups \"$PLACE\" src locked/mine",
        "rm locked/mine && " + plant);
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_EQ(result.err, "place: `locked/mine' was replaced by another file\n");
    EXPECT_EQ(read_file(path("victim")), "precious\n");
    EXPECT_EQ(octal(inspect(path("victim")).mode), "0644");
  }
}

// While strip runs, the planter puts a file at the name: a file of its own,
// or root's own earlier file beside it; or it looks for strip's private
// directory to swap for one of its own, and finds none in pub: it is made
// where no one else can rename it. None of them is given the run's owner or
// mode: what is published is the copy in the private directory, reached
// through the directory the run holds.
TEST_F(Planted, NothingSwappedInWhileStripRunsGetsTheAttributes) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 swaps the files");
  struct swap_case {
    std::string swap;
    std::string left;  // what pub holds afterwards
  };
  const swap_case cases[] = {
      {"printf \"mine\\n\" > pub/new && mv -f pub/new pub/out", "out secret"},
      {"mv pub/secret pub/out", "out"},
      {"ls -A pub > seen; cd pub && for d in .place-*; do [ -e \"$d\" ] || continue; "
       "mv $d moved && mkdir $d && echo mine > $d/src; done",
       "out secret"},
  };
  for (const swap_case& row : cases) {
    SCOPED_TRACE(row.swap);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/strip"), "#!/bin/sh\nexit 0\n", 0755);
    write_file(path("pub/secret"), "secret\n", 0600);
    ASSERT_EQ(link(path("pub/secret").c_str(), path("secret-link").c_str()), 0);
    command_result result = held_script(
        "export PATH=\"$PWD/bin:$PATH\"\n"
        "hold log wait4:when=1 \"$PLACE\" -s -o 65534 -m 4755 src pub/out 2>err\n"
        "run=$!; pid=$(held log $run) || exit 1\n"
        "as_user '" +
        row.swap +
        "'\n"
        "kill -CONT $pid; finish $run $pid\n");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    file_info secret = inspect(path("secret-link"));
    EXPECT_EQ(octal(secret.mode), "0600");
    EXPECT_EQ(secret.uid, 0u);
    EXPECT_EQ(read_file(path("secret-link")), "secret\n");
    file_info placed = inspect(path("pub/out"));
    EXPECT_EQ(octal(placed.mode), "04755");
    EXPECT_EQ(placed.uid, unprivileged_id);
    EXPECT_EQ(read_file(path("pub/out")), "placed\n");
    EXPECT_EQ(staged_names(list_directory(path("pub"))), row.left);
    if (inspect(path("seen")).exists) {
      EXPECT_EQ(read_file(path("seen")), "secret\n") << "what pub held while strip ran";
    }
  }
}

// Run A has written its copy and is held before publishing it; run B of the
// same name fails part-way. B leaves nothing; A's copy gets its mode and
// the name.
TEST_F(Planted, ARunNeverGivesAnotherRunsPartialCopyItsMode) {
  write_file(path("small"), "small\n");
  write_file(path("big"), std::string(200 * 1024, 'b'));
  command_result result =
      change_while_held("copy_file_range:when=1", "\"$PLACE\" small out",
                        "(ulimit -f 100; exec -a place \"$PLACE\" big out); echo \"b $?\"");
  EXPECT_EQ(result.out, "b 1\nstatus 0\n");
  EXPECT_EQ(result.err, "place: out: " + text_of(EFBIG) + "\n");
  EXPECT_EQ(read_file(path("out")), "small\n");
  EXPECT_EQ(octal(inspect(path("out")).mode), "0755");
}

// Two runs through one dangling link: B has examined it and is held; A
// creates the target; B goes on. B must not replace A's file: the link now
// leads to a file, so B replaces the link, and A's copy stays whole.
TEST_F(Planted, TwoRunsThroughOneDanglingLinkNeverShareAFile) {
  std::string a(100000, 'a');
  std::string b(150000, 'B');
  write_file(path("a"), a);
  write_file(path("b"), b);
  ASSERT_EQ(symlink("target", path("out").c_str()), 0);
  command_result result = held_script(
      "hold log-b ?open,?openat,?openat2:when=1 -P b \"$PLACE\" b out 2>err\n"
      "run_b=$!; pid_b=$(held log-b $run_b) || exit 1\n"
      "\"$PLACE\" a out 2>>err; echo \"a $?\"\n"
      "kill -CONT $pid_b; finish $run_b $pid_b\n");
  EXPECT_EQ(result.out, "a 0\nstatus 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(path("target")) == a) << "the target is not a's alone";
  EXPECT_EQ(inspect(path("out")).type, 'f');
  EXPECT_TRUE(read_file(path("out")) == b);
}

// A FIFO or a device, as the source or where the destination's link leads,
// is never waited on or read: the run reports it and goes on. A source
// swapped for one once it is open is the file that was opened.
TEST_F(Planted, AFifoOrDeviceIsReportedNotWaitedOnOrRead) {
  struct swap_case {
    std::string held_at;  // the call after which the run is held
    std::string swap;
    std::string status;
    std::string err;
    std::string target;  // what the dangling link's target then holds, or empty
  };
  const std::string opened = "?open,?openat,?openat2:when=1 -P src";
  const swap_case cases[] = {
      {opened, "mkfifo fifo && mv fifo src", "status 0\n", "", "placed\n"},
      {opened, "ln -sfn /dev/zero src", "status 0\n", "", "placed\n"},
      // The destination is a dangling link when examined, then leads to a FIFO.
      {opened, "mkfifo fifo && ln -sfn fifo out", "status 1\n",
       "place: `out' is not a regular file\n", ""},
  };
  for (const swap_case& row : cases) {
    SCOPED_TRACE(row.swap);
    clear_directory(dir);
    write_file(path("src"), "placed\n");
    ASSERT_EQ(symlink("missing", path("out").c_str()), 0);
    command_result result = change_while_held(row.held_at, "\"$PLACE\" src out", row.swap);
    EXPECT_EQ(result.out, row.status);
    EXPECT_EQ(result.err, row.err);
    if (row.target.empty()) {
      EXPECT_FALSE(inspect(path("missing")).exists);
    } else {
      EXPECT_EQ(read_file(path("missing")), row.target);
    }
  }
  // Given as the source, neither blocks the run.
  clear_directory(dir);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  command_result result = script(
      "timeout 20 bash -c 'exec -a place \"$PLACE\" fifo a'; echo \"status $?\";"
      " timeout 20 bash -c 'exec -a place \"$PLACE\" /dev/zero b'; echo \"status $?\"");
  EXPECT_EQ(result.out, "status 1\nstatus 1\n");
  EXPECT_EQ(result.err,
            "place: `fifo' is not a regular file\nplace: `/dev/zero' is not a regular file\n");
}

// strip opens the path it is given only once it runs: meanwhile the
// planter moves the run's private directory away and puts one of its own at
// that name, holding a link to root's file under the copy's name. strip,
// run by root, works inside the directory the run made, on the run's copy:
// the victim keeps its bytes and mode, and what is published is the run's
// own stripped copy. Also with -t, where the planter owns only the parent of
// root's target directory and moves that.
TEST_F(Planted, StripWorksOnlyOnTheRunsCopyWhateverIsRenamedAroundIt) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 swaps the directories");
  struct strip_case {
    std::string args;
    std::string swap;
    std::string placed;  // where the copy ends
  };
  const strip_case cases[] = {
      {"-s -o root -m 4755 src pub/prog",
       "cd pub && for d in .place-*; do [ -e \"$d\" ] || continue; mv $d moved && mkdir $d && "
       "ln -s ../../victim $d/prog; done",
       "pub/prog"},
      {"-s -o root -m 4755 -t pub/bin src",
       "cd pub && mv bin bin2 && mkdir -p bin && for d in bin2/.place-*; do [ -e \"$d\" ] || "
       "continue; mkdir bin/${d#bin2/} && ln -s ../../../victim bin/${d#bin2/}/src; done",
       "pub/bin2/src"},
  };
  for (const strip_case& row : cases) {
    SCOPED_TRACE(row.args);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(mkdir(path("pub/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    // A strip that says it has started, and opens its file only once the
    // planter is done.
    write_file(path("bin/strip"),
               "#!/bin/sh\n: > \"$STARTED\"\nwhile [ ! -e \"$GO\" ]; do sleep 0.01; done\n"
               "printf stripped > \"$1\"\n",
               0755);
    command_result result =
        script(hold_functions +
               "export PATH=\"$PWD/bin:$PATH\" GO=\"$PWD/go\" STARTED=\"$PWD/started\"\n"
               "\"$PLACE\" " +
               row.args +
               " 2>err & run=$!\n"
               "await started || { kill $run; exit 1; }\n"
               "as_user '" +
               row.swap +
               "'\n"
               "touch go; wait $run; echo \"status $?\"; cat err >&2\n");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    expect_victims_untouched();
    file_info placed = inspect(path(row.placed));
    EXPECT_EQ(placed.type, 'f');
    EXPECT_EQ(octal(placed.mode), "04755");
    EXPECT_EQ(placed.uid, 0u);
    EXPECT_EQ(read_file(path(row.placed)), "stripped");
  }
}

// The first form holds DEST's directory once the operand is reached: the
// planter swaps it for a link to root's directory before the copy is made
// (or before -C compares), and root's file of the same name there is
// neither replaced nor compared; the copy goes to the directory that was
// held, wherever it now is, and no hidden name is left anywhere.
TEST_F(Planted, AFirstFormDestinationsDirectoryIsHeldOnceReached) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 swaps the directory");
  for (const std::string options : {"-m 644", "-C -m 644"}) {
    SCOPED_TRACE(options);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(mkdir(path("rootonly").c_str(), 0700), 0);
    write_file(path("rootonly/prog"), "placed\n", 0644);  // what -C would find equal
    ASSERT_EQ(mkdir(path("pub/b").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("pub/b").c_str(), unprivileged_id, unprivileged_id), 0);
    write_file(path("pub/b/prog"), "old\n", 0644);
    // Held right after the directory is opened (the source was opened and
    // examined before it).
    command_result result =
        plant_while_held("?open,?openat,?openat2:when=1 -P pub/b", options + " src pub/b/prog",
                         "mv pub/b pub/moved && ln -s ../rootonly pub/b");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    file_info kept = inspect(path("rootonly/prog"));
    EXPECT_EQ(kept.uid, 0u);
    EXPECT_EQ(octal(kept.mode), "0644");
    EXPECT_EQ(list_directory(path("rootonly")), "prog");
    EXPECT_EQ(read_file(path("pub/moved/prog")), "placed\n");
    EXPECT_EQ(octal(inspect(path("pub/moved/prog")).mode), "0644");
    EXPECT_EQ(list_directory(path("pub/moved")), "prog");
  }
}

// As soon as this run's new directory has its name, the planter moves it
// away and root's own private directory (with a file in it) to its name:
// the run goes on in the directory it made, through the descriptor it made
// it with, and gives root's directory nothing; nothing is placed in it.
TEST_F(Planted, AnotherDirectoryMovedToANameJustMadeGetsNothing) {
  SKIP_UNLESS_ROOT("create directories as root while uid 65534 swaps them");
  struct move_case {
    std::string args;
  };
  const move_case cases[] = {
      {"-D -o 65534 -g 65534 -m 644 src pub/newdir/file"},
      {"-d -o 65534 -g 65534 pub/newdir/sub"},
      {"-d -m 1777 pub/newdir"},
  };
  for (const move_case& row : cases) {
    SCOPED_TRACE(row.args);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(mkdir(path("pub/secretdir").c_str(), 0700), 0);
    write_file(path("pub/secretdir/secret"), "secret\n", 0600);
    command_result result = plant_while_held(
        "?renameat2:when=1", row.args, "mv pub/newdir pub/moved && mv pub/secretdir pub/newdir");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(inspect(path("pub/moved")).type, 'd');
    file_info secret = inspect(path("pub/newdir"));
    EXPECT_EQ(octal(secret.mode), "0700");
    EXPECT_EQ(secret.uid, 0u);
    EXPECT_EQ(secret.gid, 0u);
    EXPECT_EQ(list_directory(path("pub/newdir")), "secret");
    EXPECT_EQ(read_file(path("pub/newdir/secret")), "secret\n");
  }
}

// An existing final directory gets its owner and then its mode: the planter
// swaps the name for a link to root's directory between the two, and both
// still go to the one directory opened.
TEST_F(Planted, AnExistingDirectoryGetsOwnerAndModeAsOne) {
  SKIP_UNLESS_ROOT("set a directory's attributes as root while uid 65534 swaps it");
  lay_out_public();
  ASSERT_EQ(mkdir(path("pub/dir").c_str(), 0755), 0);
  command_result result = plant_while_held("?chown,?fchown,?fchownat,?chown32,?fchown32:when=1",
                                           "-d -o 65534 -g 65534 -m 4777 pub/dir",
                                           "mv pub/dir pub/moved && ln -s ../victimdir pub/dir");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  expect_victims_untouched();
  file_info moved = inspect(path("pub/moved"));
  EXPECT_EQ(octal(moved.mode), "04777");
  EXPECT_EQ(moved.uid, unprivileged_id);
}

// Root replaces a file in a directory the planter may write; between the
// copy being given a name and that name replacing the file, the planter
// moves whatever has the run's hidden name away and puts a file of its own
// there. What the name then holds is the run's copy, and no set-user-id
// copy of root's is left at any other name.
TEST_F(Planted, WhatReplacesAFileIsTheRunsOwnCopy) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 swaps the hidden name");
  lay_out_public();
  write_file(path("pub/prog"), "old\n", 0755);
  command_result result =
      plant_while_held("linkat:when=1", "-o root -m 4755 src pub/prog",
                       "cd pub && for f in .place-*; do [ -e \"$f\" ] || continue; mv $f stolen; "
                       "echo mine > $f; done");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  file_info placed = inspect(path("pub/prog"));
  EXPECT_EQ(octal(placed.mode), "04755");
  EXPECT_EQ(placed.uid, 0u);
  EXPECT_EQ(read_file(path("pub/prog")), "placed\n");
  command_result set_id = script("find pub -perm -4000 -user root ! -path pub/prog");
  EXPECT_EQ(set_id.out, "");
}

// As an ordinary caller, root's writable file in a sticky directory cannot
// be replaced and is rewritten in place; root removes it between the refused
// rename and the rewrite. The run reports it gone, and creates nothing at
// the name.
TEST_F(Planted, ARewriteInPlaceNeverCreatesTheNameItFoundGone) {
  SKIP_UNLESS_ROOT("run the command as uid 65534 while root removes the file");
  lay_out_public();
  ASSERT_EQ(mkdir(path("sticky").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  write_file(path("sticky/rootfile"), "old\n", 0666);
  command_result result = change_while_held(
      "?renameat,?renameat2:when=1",
      "setpriv --reuid=65534 --regid=65534 --clear-groups \"$PLACE\" src sticky/rootfile",
      "rm sticky/rootfile");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: sticky/rootfile: " + text_of(ENOENT) + "\n");
  EXPECT_EQ(list_directory(path("sticky")), "");
}

// With -C, a FIFO at DEST is never opened: a writer waiting on it is not
// let through.
TEST_F(Planted, CompareNeverOpensAFifoAtTheDestination) {
  write_file(path("src"), "placed\n");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  command_result result = script(
      "(exec 3>fifo; echo let-through > writer) & writer=$!\n"
      "(exec -a place \"$PLACE\" -C src fifo); echo \"status $?\"\n"
      "sleep 0.3; if [ -e writer ]; then cat writer; fi\n"
      "exec 4<>fifo; wait $writer\n");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: `fifo' is not a regular file\n");
}

// A caller that ignores SIGCHLD and has a child of its own: the run waits for
// strip alone, not for that child to end.
TEST_F(Planted, StripAloneIsWaitedFor) {
  write_file(path("src"), "placed\n");
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nexit 0\n", 0755);
  command_result result = script(
      "export PATH=\"$PWD/bin:$PATH\"\n"
      "(trap '' CHLD; sleep 60 & echo $! > sleeper; exec \"$PLACE\" -s src out)\n"
      "echo \"status $?\"\n"
      "if kill $(cat sleeper) 2>/dev/null; then echo 'its child was still running'; fi\n");
  EXPECT_EQ(result.out, "status 0\nits child was still running\n");
  EXPECT_EQ(octal(inspect(path("out")).mode), "0755");
}

// Root works in pub/build (its own directory inside uid 65534's pub) with a
// strip program of its own named relative to the working directory, by
// --strip-program or by a PATH entry. Held in strip's child right before the
// program is run, the planter exchanges pub/build with its own pub/fake:
// the program is still found in the directory root works in, never through
// that directory's name.
TEST_F(Planted, StripsProgramIsFoundThroughTheWorkingDirectoryItself) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 exchanges the working directory");
  for (const std::string how : {"--strip-program=tools/strip", "PATH=tools:/usr/bin:/bin"}) {
    SCOPED_TRACE(how);
    clear_directory(dir);
    lay_out_public();
    for (const char* tools : {"pub/build", "pub/build/tools", "pub/fake", "pub/fake/tools"}) {
      ASSERT_EQ(mkdir(path(tools).c_str(), 0755), 0);
    }
    write_file(path("pub/build/tools/strip"), "#!/bin/sh\nprintf root > \"$1\"\n", 0755);
    write_file(path("pub/fake/tools/strip"),
               "#!/bin/sh\nprintf attacker > \"$1\"; : > " + path("ran-attacker") + "\n", 0755);
    for (const char* fake : {"pub/fake", "pub/fake/tools", "pub/fake/tools/strip"}) {
      ASSERT_EQ(chown(path(fake).c_str(), unprivileged_id, unprivileged_id), 0);
    }
    bool by_path = how.starts_with("PATH=");
    std::string run = (by_path ? "env " + how + " " : std::string()) + "\"$PLACE\" -s " +
                      (by_path ? std::string() : how) + " -m 755 " + path("src") + " " +
                      path("out");
    // The child's last calls before it runs the program: where it reads its
    // working directory's name, or where it looks for the copy's directory.
    command_result result = script(
        hold_functions +
        "cd pub/build\n"
        "strace -f -qq -o ../../log -e inject=getcwd,faccessat,faccessat2:signal=SIGSTOP:when=1 " +
        run +
        " 2>../../err &\nrun=$!\npid=$(held ../../log $run) || exit 1\n"
        "as_user 'mv ../build ../real && mv ../fake ../build'\n"
        // (strip's shell may meet the injection once more: it goes on too.)
        "(while kill -0 $run 2>/dev/null; do kill -CONT $pid; sleep 0.05; done) &\n"
        "finish $run $pid\n"
        "grep -v '^strace: ' ../../err >&2 || true\n");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path("out")), "root");
    EXPECT_FALSE(inspect(path("ran-attacker")).exists);
    EXPECT_EQ(list_directory(path("pub/real")), "tools");
  }
}

// Links uid 65534 planted in pub before root's run, each leading out of its
// own files into root's (in a directory it may not write, so that nothing
// there is in its power): none is followed. The operand fails naming the
// link as the command line reaches it, its owner and its text; nothing is
// made or changed anywhere, and root's files keep their owner, mode,
// contents and times.
TEST_F(Planted, AnotherUsersLinkLeadsOnlyIntoThatUsersFiles) {
  SKIP_UNLESS_ROOT("place as root into a directory uid 65534 planted links in");
  struct link_case {
    std::string plant;      // run as uid 65534 in the test's directory ("root: ..." as root)
    std::string run;        // place's arguments, run as root (with a pipe as standard input)
    std::string link;       // the refused link, as the command line reaches it
    std::string text;       // its text
    std::string left = "";  // what pub holds afterwards, when more than the link
  };
  const link_case cases[] = {
      {"ln -s ../sys/etc/ld.so.preload pub/app.conf", "-o 65534 -g 65534 -m 644 src pub/app.conf",
       "pub/app.conf", "../sys/etc/ld.so.preload"},
      {"ln -s ../sys/etc pub/etc", "-d -o 65534 -g 65534 -m 755 pub/etc/cron.d", "pub/etc",
       "../sys/etc"},
      {"ln -s ../sys/etc pub/etc", "-D -o 65534 -g 65534 -m 644 src pub/etc/app/app.conf",
       "pub/etc", "../sys/etc"},
      {"ln -s ../rootonly pub/dir", "-d -o 65534 -g 65534 -m 755 pub/dir", "pub/dir",
       "../rootonly"},
      {"ln -s ../sys/bin pub/bin", "-m 755 -t pub/bin src", "pub/bin", "../sys/bin"},
      {"ln -s ../sys/bin pub/bin", "-m 755 src pub/bin", "pub/bin", "../sys/bin"},
      {"ln -s ../rootonly pub/b", "-m 644 src pub/b/key", "pub/b", "../rootonly"},
      {"ln -s ../rootonly pub/b", "-C -m 644 src pub/b/key", "pub/b", "../rootonly"},
      {"ln -s /dev/stdin pub/in", "-m 644 pub/in out", "pub/in", "/dev/stdin"},
      {"ln -s /proc/self/fd/0 pub/fd0", "-m 644 pub/fd0 out", "pub/fd0", "/proc/self/fd/0"},
      {"ln -s ../rootonly/key pub/secret", "-m 644 pub/secret out", "pub/secret",
       "../rootonly/key"},
      // The link as the operand's first component, and one reached after a
      // directory the run makes and leaves by "..".
      {"root: ln -s sys/etc top && chown -h 65534:65534 top", "-m 644 src top/app.conf", "top",
       "sys/etc"},
      {"ln -s ../rootonly pub/l", "-d -m 755 pub/new/../l/x", "pub/new/../l", "../rootonly",
       "l new"},
      // Reached through root's own link first: named as the command line
      // reaches it.
      {"ln -s ../rootonly pub/b", "-m 644 src via/b/key", "via/b", "../rootonly"},
      {"ln -s ../rootonly pub/b", "-m 644 src through/b/key", "through/b", "../rootonly"},
  };
  const std::string owner = nobody();
  for (const link_case& row : cases) {
    SCOPED_TRACE(row.run);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const char* made : {"sys", "sys/etc", "sys/bin"}) {
      ASSERT_EQ(mkdir(path(made).c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir(path("rootonly").c_str(), 0700), 0);
    write_file(path("rootonly/key"), "secret\n", 0600);
    write_file(path("sys/bin/src"), "root's\n", 0755);
    ASSERT_EQ(symlink("pub", path("via").c_str()), 0);
    ASSERT_EQ(symlink("pub", path("through").c_str()), 0);  // a name longer than its text
    bool by_root = row.plant.starts_with("root: ");
    command_result result =
        script(hold_functions + (by_root ? row.plant.substr(6) : "as_user '" + row.plant + "'") +
               "\necho 'root input' | timeout 20 bash -c 'exec -a place \"$PLACE\" " + row.run +
               "'; echo \"status $?\"");
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_EQ(result.err, "place: `" + row.link + "': not following another user's link (" + owner +
                              "'s, to `" + row.text + "')\n");
    EXPECT_EQ(list_directory(path("sys/etc")), "");
    EXPECT_EQ(list_directory(path("rootonly")), "key");
    EXPECT_EQ(read_file(path("rootonly/key")), "secret\n");
    EXPECT_EQ(read_file(path("sys/bin/src")), "root's\n");
    file_info rootonly = inspect(path("rootonly"));
    EXPECT_EQ(rootonly.uid, 0u);
    EXPECT_EQ(octal(rootonly.mode), "0700");
    EXPECT_FALSE(inspect(path("out")).exists);
    expect_victims_untouched();
    // Only the planted link is new.
    EXPECT_EQ(list_directory(path("pub")), !row.left.empty() ? row.left
                                           : row.link.find('/') == std::string::npos
                                               ? ""
                                               : last_component_of(row.link));
  }
}

// A chain of dangling links through two other users' links is refused,
// wherever it ends: neither user may lead root into the other's files.
TEST_F(Planted, AChainThroughTwoOtherUsersLinksIsRefused) {
  SKIP_UNLESS_ROOT("place as root through links of two other users");
  lay_out_public();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("other").c_str(), 1, 1), 0);
  ASSERT_EQ(symlink("../other/m", path("pub/l").c_str()), 0);
  ASSERT_EQ(lchown(path("pub/l").c_str(), unprivileged_id, unprivileged_id), 0);
  // Into the first one's directory, and into the second one's.
  for (const char* end : {"../pub/free", "free"}) {
    SCOPED_TRACE(end);
    unlink(path("other/m").c_str());
    ASSERT_EQ(symlink(end, path("other/m").c_str()), 0);
    ASSERT_EQ(lchown(path("other/m").c_str(), 1, 1), 0);
    command_result result = place({"-m", "644", "src", "pub/l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "place: `pub/l': not following another user's link (" + nobody() +
                              "'s, to `../other/m')\n");
    EXPECT_EQ(list_directory(path("pub")), "l");
    EXPECT_EQ(list_directory(path("other")), "m");
  }
}

// A link planted after DEST was looked at as a whole, but before its
// directory is opened (held right after the source is opened), is judged
// all the same.
TEST_F(Planted, ALinkPlantedBeforeDestsDirectoryIsOpenedIsJudged) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 plants the link");
  lay_out_public();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("pub/b").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("pub/b").c_str(), unprivileged_id, unprivileged_id), 0);
  ASSERT_EQ(mkdir(path("rootonly").c_str(), 0700), 0);
  // (-D opens the directory as the leading directories it makes.)
  for (const char* args : {"-m 644 src pub/b/key", "-D -m 644 src pub/b/key"}) {
    SCOPED_TRACE(args);
    command_result result = plant_while_held("?openat2,?openat,?open:when=1 -P src", args,
                                             "mv pub/b pub/was && ln -s ../rootonly pub/b");
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_EQ(result.err, "place: `pub/b': not following another user's link (" + nobody() +
                              "'s, to `../rootonly')\n");
    EXPECT_EQ(list_directory(path("rootonly")), "");
    EXPECT_EQ(list_directory(path("pub/was")), "");
    ASSERT_EQ(unlink(path("pub/b").c_str()), 0);
    ASSERT_EQ(rename(path("pub/was").c_str(), path("pub/b").c_str()), 0);
  }
}

// Links that are followed as the system follows them: root's own, uid
// 65534's that lead into its own files (relative, absolute, dangling into
// its own directory, in a directory that is not sticky), and, for a
// source, 65534's link to a file anyone may read.
TEST_F(Planted, LinksIntoTheirOwnersFilesAreFollowed) {
  SKIP_UNLESS_ROOT("place as root through links of uid 65534");
  struct followed_case {
    std::string plant;   // run as uid 65534
    std::string run;     // place's arguments, run as root
    std::string result;  // the file made
  };
  const followed_case cases[] = {
      {"mkdir pub/own && ln -s own pub/mine", "-m 644 src pub/mine/f", "pub/own/f"},
      {"mkdir elsewhere/own && ln -s \"$PWD/elsewhere/own\" pub/abs", "-m 644 src pub/abs/f",
       "elsewhere/own/f"},
      {"mkdir pub/own && ln -s own/new pub/dangling", "-m 644 src pub/dangling", "pub/own/new"},
      {"mkdir pub/own && ln -s own pub/mine", "-d -m 750 pub/mine/d", "pub/own/d"},
      {"ln -s ../src pub/readable", "-m 644 pub/readable out", "out"},
      {"mkdir pub/own && ln -s own pub/mine", "-m 644 -t pub/mine src", "pub/own/src"},
  };
  for (const followed_case& row : cases) {
    SCOPED_TRACE(row.run);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("elsewhere").c_str(), 0777), 0);
    command_result result = script("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" +
                                   row.plant + "' && exec -a place \"$PLACE\" " + row.run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    file_info made = inspect(path(row.result));
    EXPECT_TRUE(made.type == 'f' || made.type == 'd') << row.result;
  }
}

// A link is judged on the link itself, by who could have put it at its
// name: a link of root's in uid 65534's directory (made there, renamed
// there, or a second name of root's own link) answers to 65534; so does
// one of 65534's, wherever it leads. What it leads to must be in 65534's
// power (its own, or named where it may change names), and so must what
// the path reaches after it above that; a source may still end at a file
// anyone may read. The test's directory is root's, 0755.
TEST_F(Planted, ALinkLeadsOnlyAsFarAsWhoeverPutItThereCouldReach) {
  SKIP_UNLESS_ROOT("make links of root's and of uid 65534's in 65534's directory");
  struct reach_case {
    std::string plant;  // run as root; as_user runs a part as uid 65534
    std::string run;    // place's arguments, run as root
    std::string err;    // empty: placed
  };
  const std::string others = "': not following a link others could have put there (to `";
  const std::string nobodys = "': not following another user's link (" + nobody() + "'s, to `";
  const reach_case cases[] = {
      {"ln -s ../sys pub/rootlink", "-m 644 src pub/rootlink/f",
       "place: `pub/rootlink" + others + "../sys')\n"},
      {"ln -s ../sys root-own && ln -P root-own pub/second", "-m 644 src pub/second/f",
       "place: `pub/second" + others + "../sys')\n"},
      {"as_user 'mkdir pub/a pub/b' && ln -s ../../sys pub/a/l && as_user 'mv pub/a/l pub/b/l'",
       "-m 644 src pub/b/l/f", "place: `pub/b/l" + others + "../../sys')\n"},
      // Through a directory anyone may read, only to a file anyone may read.
      {"as_user 'ln -s ../sys pub/d'", "-m 644 pub/d/secret out",
       "place: `pub/d" + nobodys + "../sys')\n"},
      {"as_user 'ln -s ../sys pub/d'", "-m 644 pub/d/readable out", ""},
      {"as_user 'ln -s /usr/include/stdio.h pub/header'", "-m 644 pub/header out", ""},
      {"as_user 'ln -s ../sys pub/d'", "-d -m 755 pub/d/new",
       "place: `pub/d" + nobodys + "../sys')\n"},
      // ".." climbs above what the link led to.
      {"as_user 'ln -s ../srv/svcdir pub/x'", "-m 644 src pub/x/../f",
       "place: `pub/x" + nobodys + "../srv/svcdir')\n"},
      {"as_user 'ln -s ../srv/svcdir pub/x'", "-m 644 pub/x/../secret out",
       "place: `pub/x" + nobodys + "../srv/svcdir')\n"},
      {"as_user 'ln -s ../srv/svcdir pub/x'", "-m 644 src pub/x/f", ""},
      // Through /dev to the caller's own standard input.
      {"as_user 'ln -s /dev pub/devd'", "-m 644 pub/devd/stdin out",
       "place: `pub/devd" + nobodys + "/dev')\n"},
      // In w, which anyone may write, a link leads only inside w's tree;
      // so does a dangling one's chain.
      {"as_user 'ln -s ../sys w/up'", "-m 644 src w/up/f", "place: `w/up" + nobodys + "../sys')\n"},
      {"as_user 'mkdir w/in && ln -s in w/l'", "-m 644 src w/l/f", ""},
      {"mkdir w/rootdir && ln -s \"$PWD/sys\" w/rootdir/abs && as_user 'ln -s rootdir/abs w/l'",
       "-m 644 src w/l/f", "place: `w/l" + nobodys + "rootdir/abs')\n"},
      {"as_user 'ln -s ../sys/new w/dangling'", "-m 644 src w/dangling",
       "place: `w/dangling" + nobodys + "../sys/new')\n"},
      {"as_user 'ln -s ../sys/new w/dangling'", "-T -m 644 src w/dangling",
       "place: `w/dangling" + nobodys + "../sys/new')\n"},
      // A dangling chain into a directory that is not there cannot be
      // judged: refused.
      {"as_user 'ln -s ../nodir/x pub/l'", "-m 644 src pub/l",
       "place: `pub/l" + nobodys + "../nodir/x')\n"},
      {"as_user 'ln -s ./../sys/new w/dangling'", "-T -m 644 src w/dangling",
       "place: `w/dangling" + nobodys + "./../sys/new')\n"},
      {"as_user 'ln -s new w/dangling'", "-T -m 644 src w/dangling", ""},
  };
  for (const reach_case& row : cases) {
    SCOPED_TRACE(row.plant + " / " + row.run);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("sys").c_str(), 0755), 0);
    write_file(path("sys/secret"), "secret\n", 0600);
    write_file(path("sys/readable"), "readable\n", 0644);
    ASSERT_EQ(mkdir(path("srv").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("srv/svcdir").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("srv/svcdir").c_str(), unprivileged_id, unprivileged_id), 0);
    write_file(path("srv/secret"), "secret\n", 0600);
    ASSERT_EQ(mkdir(path("w").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("w").c_str(), 0777), 0);
    command_result result =
        script(hold_functions + row.plant +
               " || exit 1\necho 'root input' | exec -a place \"$PLACE\" " + row.run);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.status, row.err.empty() ? 0 : 1);
    EXPECT_EQ(list_directory(path("sys")), "readable secret");
    EXPECT_EQ(list_directory(path("srv")), "secret svcdir");
    EXPECT_EQ(inspect(path("out")).exists, row.err.empty() && row.run.ends_with(" out"));
  }
}

// Through another user's link, root's FIFO and root's device are judged
// before anything opens them: refused without being opened, so a writer
// waiting on the FIFO is never let through and a device never sees an
// open.
TEST_F(Planted, WhatAnotherUsersLinkLeadsToIsJudgedBeforeItIsOpened) {
  SKIP_UNLESS_ROOT("place as root through uid 65534's links");
  lay_out_public();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod(path("device").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  for (const char* name : {"fifo", "device"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(symlink((std::string("../") + name).c_str(), path("pub/l").c_str()), 0);
    ASSERT_EQ(lchown(path("pub/l").c_str(), unprivileged_id, unprivileged_id), 0);
    command_result result;
    std::vector<std::string> opens = traced({"-m", "644", "pub/l", "out"}, "openat", {}, &result);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, reachable_copy_of(place_binary()) +
                              ": `pub/l': not following another user's link (" + nobody() +
                              "'s, to `../" + name + "')\n");
    // Neither the link nor what it leads to is opened but as itself.
    for (const std::string& call : opens) {
      bool named = call.find("\"l\"") != std::string::npos ||
                   call.find(std::string("\"") + name + "\"") != std::string::npos;
      EXPECT_TRUE(!named || call.find("O_PATH") != std::string::npos ||
                  call.find(" = -1 ") != std::string::npos)
          << call;
    }
    EXPECT_FALSE(inspect(path("out")).exists);
    ASSERT_EQ(unlink(path("pub/l").c_str()), 0);
  }
  // Nor the caller's own descriptor, which such a link names under /proc
  // (here the null device it was started with).
  ASSERT_EQ(symlink("/proc/self/fd/0", path("pub/l").c_str()), 0);
  ASSERT_EQ(lchown(path("pub/l").c_str(), unprivileged_id, unprivileged_id), 0);
  {
    command_result result;
    std::vector<std::string> opens = traced({"-m", "644", "pub/l", "out"}, "openat", {}, &result);
    EXPECT_EQ(result.status, 1);
    for (const std::string& call : opens) {
      bool named = call.find("\"0\"") != std::string::npos;
      EXPECT_TRUE(!named || call.find("O_PATH") != std::string::npos ||
                  call.find(" = -1 ") != std::string::npos)
          << call;
    }
  }
  ASSERT_EQ(unlink(path("pub/l").c_str()), 0);
  // Its own FIFO, which its link may lead to, is not opened either: no
  // source can be one.
  ASSERT_EQ(mkfifo(path("pub/own").c_str(), 0600), 0);
  ASSERT_EQ(chown(path("pub/own").c_str(), unprivileged_id, unprivileged_id), 0);
  ASSERT_EQ(symlink("own", path("pub/l").c_str()), 0);
  ASSERT_EQ(lchown(path("pub/l").c_str(), unprivileged_id, unprivileged_id), 0);
  command_result result;
  std::vector<std::string> opens = traced({"-m", "644", "pub/l", "out"}, "openat", {}, &result);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, reachable_copy_of(place_binary()) + ": `pub/l' is not a regular file\n");
  for (const std::string& call : opens) {
    bool named =
        call.find("\"l\"") != std::string::npos || call.find("/proc/self/fd/") != std::string::npos;
    EXPECT_TRUE(!named || call.find("O_PATH") != std::string::npos ||
                call.find(" = -1 ") != std::string::npos)
        << call;
  }
}

// Where another user's link on DEST's way is refused matters: a source
// that cannot be placed is still reported first, as without the link; more
// than two operands with such a last one get the hint alone; and -d judges
// the link before it looks through it, with -C or at a file.
TEST_F(Planted, ARefusedLinkIsReportedInItsTurn) {
  SKIP_UNLESS_ROOT("place as root through uid 65534's link");
  lay_out_public();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("rootdir").c_str(), 0755), 0);
  write_file(path("rootdir/file"), "root's\n", 0644);
  ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../rootdir", path("pub/lo").c_str()), 0);
  ASSERT_EQ(lchown(path("pub/lo").c_str(), unprivileged_id, unprivileged_id), 0);
  const std::string refused =
      "place: `pub/lo': not following another user's link (" + nobody() + "'s, to `../rootdir')\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"missing", "pub/lo/new"}, "place: missing: " + text_of(ENOENT) + "\n"},
      {{"d1", "pub/lo/new"}, "place: `d1' is not a regular file\n"},
      {{"src", "pub/lo/new"}, refused},
      {{"src", "victim", "pub/lo"}, hint},
      {{"-d", "-C", "-m", "755", "pub/lo"}, refused},
      {{"-d", "pub/lo/file"}, refused},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    command_result result = place(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(list_directory(path("rootdir")), "file");
  }
}

// A DESTDIR of the caller's own, as a packager's: its links lead into its
// own tree, whoever made what they lead to there. An earlier root run made
// pkg/usr/lib; -d $(DESTDIR)/lib/ and a file through the usrmerge link
// pkg/lib go there, and so does a second install.
TEST_F(Planted, AUsersOwnDestdirIsFollowedThroughItsOwnLinks) {
  SKIP_UNLESS_ROOT("place as root into uid 65534's DESTDIR");
  lay_out_public();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  command_result result = script(hold_functions +
                                 "as_user 'mkdir -p pub/pkg/usr && ln -s usr/lib pub/pkg/lib' &&\n"
                                 "mkdir pub/pkg/usr/lib &&\n"
                                 "for round in 1 2; do\n"
                                 "  \"$PLACE\" -d -m 755 pub/pkg/lib/ || exit 1\n"
                                 "  \"$PLACE\" -m 644 src pub/pkg/lib/libx.so || exit 1\n"
                                 "done");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(inspect(path("pub/pkg/usr/lib")).uid, 0u);
  EXPECT_EQ(read_file(path("pub/pkg/usr/lib/libx.so")), "placed\n");
  EXPECT_EQ(inspect(path("pub/pkg/lib")).type, 'l');
}

// Root's usrmerge link in uid 65534's DESTDIR, followed: the link that is
// read is the link that was judged. Held where DEST's directory is opened
// for the copy, at the last status call before the link's text is read
// (counted on the calls that name pkg, as every build makes them), 65534
// renames a link of its own over root's: the file still lands where root's
// link led.
TEST_F(Planted, TheLinkReadIsTheLinkJudged) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 renames its link over root's");
  lay_out_public();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("sys").c_str(), 0755), 0);
  command_result result = script(
      hold_functions +
      "as_user 'mkdir -p pub/pkg/usr' && mkdir pub/pkg/usr/lib && ln -s usr/lib pub/pkg/lib &&\n"
      "as_user 'ln -s ../../sys pub/pkg/evil' || exit 1\n"
      "hold log ?newfstatat,?fstatat64,?fstat,?fstat64,?statx:when=4 -P \"$PWD/pub/pkg\" "
      "\"$PLACE\" -m 644 src pub/pkg/lib/f 2>err\n"
      "run=$!; pid=$(held log $run) || exit 1\n"
      "as_user 'mv -T pub/pkg/evil pub/pkg/lib'\n"
      "kill -CONT $pid; finish $run $pid; grep -v '^strace: ' err | sed \"s|^$PLACE:|place:|\"\n");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("pub/pkg/usr/lib/f")), "placed\n");
  EXPECT_EQ(list_directory(path("sys")), "");
}

// In a prefix its group may write, that group's members (as the group
// database lists them: here a copy with a group of uid 65534's, mounted
// over /etc/group in a private mount namespace) answer for root's links
// there: one leading out of their power is refused, one to a directory
// named in the prefix is followed.
TEST_F(Planted, AGroupsMembersAnswerForTheLinksInItsPrefix) {
  SKIP_UNLESS_ROOT("mount a group database in a private mount namespace");
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  write_file(path("group"), read_file("/etc/group") + "placetest:x:4242:" + nobody() + "\n");
  ASSERT_EQ(mkdir(path("prefix").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("prefix").c_str(), 0, 4242), 0);
  ASSERT_EQ(chmod(path("prefix").c_str(), 02775), 0);
  ASSERT_EQ(mkdir(path("prefix/lib64").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../elsewhere", path("prefix/out").c_str()), 0);
  ASSERT_EQ(symlink("lib64", path("prefix/lib").c_str()), 0);
  write_file(path("src"), "placed\n");
  command_result result = script(
      "unshare -m bash -c 'mount --bind group /etc/group &&"
      " (exec -a place \"$PLACE\" -m 644 src prefix/out/f);"
      " echo \"status $?\"; exec -a place \"$PLACE\" -m 644 src prefix/lib/f'");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err,
            "place: `prefix/out': not following a link others could have put there (to "
            "`../elsewhere')\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(list_directory(path("elsewhere")), "");
  EXPECT_EQ(list_directory(path("prefix/lib64")), "f");
}

// In a root:group 2775 prefix (as /usr/local with group staff), root's
// links and a link of a group member's to a directory named there are
// followed: those who could have put them there may change names there
// anyway.
TEST_F(Planted, AGroupsPrefixIsFollowedThroughItsLinks) {
  SKIP_UNLESS_ROOT("give a prefix to uid 65534's group");
  ASSERT_EQ(mkdir(path("prefix").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("prefix").c_str(), 0, unprivileged_id), 0);
  ASSERT_EQ(chmod(path("prefix").c_str(), 02775), 0);
  ASSERT_EQ(mkdir(path("prefix/lib64").c_str(), 0755), 0);
  write_file(path("src"), "placed\n");
  command_result result =
      script(hold_functions +
             "ln -s lib64 prefix/lib && as_user 'ln -s lib64 prefix/mine' &&\n"
             "\"$PLACE\" -m 644 src prefix/lib/a && \"$PLACE\" -m 644 src prefix/mine/b");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(list_directory(path("prefix/lib64")), "a b");
}

// An ordinary caller follows root's links as its own: a dangling one of
// root's in uid 65534's own directory leads its copy to the free name.
TEST_F(Planted, AnOrdinaryCallerFollowsRootsDanglingLinkInItsOwnDirectory) {
  SKIP_UNLESS_ROOT("make root's link in uid 65534's directory");
  lay_out_public();
  ASSERT_EQ(symlink("made", path("pub/l").c_str()), 0);
  command_options as_user;
  as_user.unprivileged = true;
  command_result result = place({"-m", "644", "src", "pub/l"}, as_user);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("pub/made")), "placed\n");
  EXPECT_EQ(inspect(path("pub/made")).uid, unprivileged_id);
  EXPECT_EQ(inspect(path("pub/l")).type, 'l');
  // Into a directory of its own it may search and write but not list.
  ASSERT_EQ(mkdir(path("pub/wx").c_str(), 0300), 0);
  ASSERT_EQ(chown(path("pub/wx").c_str(), unprivileged_id, unprivileged_id), 0);
  ASSERT_EQ(symlink("wx/new", path("pub/into").c_str()), 0);
  result = place({"-m", "644", "src", "pub/into"}, as_user);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(inspect(path("pub/wx/new")).type, 'f');
}

// A fakeroot build as uid 65534 through its own links: its tree is another
// user's to the faked root, and every link leads into it.
TEST_F(Planted, AFakerootBuildFollowsItsOwnLinks) {
  SKIP_UNLESS_ROOT("run fakeroot as uid 65534");
  lay_out_public();
  // (A copy of the binary that uid 65534 can reach: a build tree may be
  // private, as a packager's is.)
  command_result probe = script(
      "cp \"$PLACE\" placebin && chmod 755 placebin && setpriv --reuid=65534 --regid=65534 "
      "--clear-groups fakeroot ./placebin -d -o root pub/probe 2>/dev/null; echo $?");
  if (probe.out != "0\n") {
    GTEST_SKIP() << "fakeroot does not reach this build of place (a static one, or one of "
                    "another word size than its library)";
  }
  command_result result = script(
      "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'mkdir -p pub/lib pub/real && "
      "cp src pub/lib/libfoo.so.1 && ln -s libfoo.so.1 pub/lib/libfoo.so && "
      "ln -s real pub/stage && fakeroot ./placebin -D -o root -g root -m 644 pub/lib/libfoo.so "
      "pub/stage/usr/lib/libfoo.so'");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("pub/real/usr/lib/libfoo.so")), "placed\n");

  // A third user's links (uid 1's, in its own directory) are judged by
  // their real owners, not the faked ones: they never lead the builder's
  // run into the builder's own files.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("pub/.ssh").c_str(), 0700), 0);
  ASSERT_EQ(chown(path("pub/.ssh").c_str(), unprivileged_id, unprivileged_id), 0);
  write_file(path("pub/.ssh/config"), "mine\n", 0600);
  ASSERT_EQ(chown(path("pub/.ssh/config").c_str(), unprivileged_id, unprivileged_id), 0);
  ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
  for (const char* link : {"other/ssh", "other/config"}) {
    ASSERT_EQ(symlink(std::string(link) == "other/ssh" ? "../pub/.ssh" : "../pub/.ssh/config",
                      path(link).c_str()),
              0);
    ASSERT_EQ(lchown(path(link).c_str(), 1, 1), 0);
  }
  ASSERT_EQ(chown(path("other").c_str(), 1, 1), 0);
  for (const std::string args :
       {"-m 644 src other/ssh/authorized_keys", "-m 644 src other/config", "-d -m 777 other/ssh"}) {
    SCOPED_TRACE(args);
    result = script("setpriv --reuid=65534 --regid=65534 --clear-groups fakeroot ./placebin " +
                    args + "; echo \"status $?\"");
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_NE(result.err.find("not following another user's link"), std::string::npos)
        << result.err;
    EXPECT_EQ(list_directory(path("pub/.ssh")), "config");
    EXPECT_EQ(read_file(path("pub/.ssh/config")), "mine\n");
    EXPECT_EQ(octal(inspect(path("pub/.ssh")).mode), "0700");
  }
}

// Nothing a root run makes before a name is final lives in pub, where uid
// 65534 could move it: held while strip runs, or right after the copy got
// its first name, the run has no entry in pub; a parallel run's -d of a new
// directory there, given to 65534, gets the directory it made and nothing
// of the held run's.
TEST_F(Planted, NothingARunMakesOnTheWayLivesWhereOthersCanWrite) {
  SKIP_UNLESS_ROOT("place as root into a directory of uid 65534's");
  struct held_case {
    std::string injection;
    std::string args;
    std::string contents;      // what pub/prog ends with
    std::string refusal = "";  // strace's aims and injections before the run
  };
  const held_case cases[] = {
      {"wait4:when=1", "-s -m 4755 src pub/prog", "stripped"},
      {"linkat:when=1", "-m 4755 src pub/prog", "placed\n"},
      // No unnamed file there: the copy made at a name is made apart too,
      // and is still there, finished, when its rename is refused (the file
      // is then rewritten in place from it). (Only the calls on pub are
      // counted and refused.)
      {"?renameat,?renameat2:error=EPERM:when=1", "-m 4755 src pub/prog", "placed\n",
       "-P pub -P \"$PWD/pub\" -e inject=openat:error=EOPNOTSUPP:when=1 "},
  };
  for (const held_case& row : cases) {
    SCOPED_TRACE(row.args);
    clear_directory(dir);
    lay_out_public();
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/strip"), "#!/bin/sh\nprintf stripped > \"$1\"\n", 0755);
    write_file(path("pub/prog"), "old\n", 0755);
    command_result result = held_script(
        "export PATH=\"$PWD/bin:$PATH\"\n"
        "hold log " +
        row.injection + " " + row.refusal + "\"$PLACE\" " + row.args +
        " 2>err\n"
        "run=$!; pid=$(held log $run) || exit 1\n" +
        (row.refusal.empty() ? "" : "grep -q 'O_TMPFILE.*INJECTED' log || echo 'none refused'\n") +
        "as_user 'ls -A pub > seen; for d in pub/.place-*; do [ -e \"$d\" ] && mv \"$d\" "
        "pub/newdir;"
        " done; true'\n"
        "\"$PLACE\" -d -o 65534 -g 65534 -m 755 pub/newdir || echo \"-d failed\"\n"
        "kill -CONT $pid; finish $run $pid\n");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path("seen")), "prog\n");
    file_info placed = inspect(path("pub/prog"));
    EXPECT_EQ(octal(placed.mode), "04755");
    EXPECT_EQ(placed.uid, 0u);
    EXPECT_EQ(read_file(path("pub/prog")), row.contents);
    file_info made = inspect(path("pub/newdir"));
    EXPECT_EQ(made.uid, unprivileged_id);
    EXPECT_EQ(list_directory(path("pub/newdir")), "");
    EXPECT_EQ(list_directory(path("pub")), "newdir prog");
    expect_victims_untouched();
  }
}

// A directory on the way that someone else made meanwhile (pub/a, made by
// uid 65534 right after the run found it missing) is gone on from; the
// final name in it, a directory when looked at and swapped for a file of
// 65534's before it is opened, is never given root's owner and a set-id
// mode. The run is stopped at every status call; pub/a is made at the one
// that finds it missing, and the swap at the one that looks at the final
// name.
TEST_F(Planted, AFinalNameSwappedForAFileAfterItsLookGetsNothing) {
  SKIP_UNLESS_ROOT("place as root while uid 65534 swaps the names");
  lay_out_public();
  command_result result = held_script(
      "strace -f -qq -o log -e inject=%%stat:signal=SIGSTOP:when=1+"
      " \"$PLACE\" -d -o 0 -g 0 -m 4755 pub/a/new 2>err &\n"
      "run=$!; stops=0; stage=0; end=$((SECONDS + 30))\n"
      "while kill -0 $run 2>/dev/null; do\n"
      "  if [ $SECONDS -ge $end ]; then echo \"stage $stage: still running after 30 s\"; exit 1; "
      "fi\n"
      "  seen=$(cat log 2>/dev/null | grep -c 'stopped by SIGSTOP')\n"
      "  if [ \"$seen\" -le \"$stops\" ]; then sleep 0.01; continue; fi\n"
      "  stops=$seen; pid=$(awk '/stopped by SIGSTOP/ { print $1; exit }' log)\n"
      "  last=$(awk -v p=$pid '$1 == p && $2 !~ /^(---|\\+\\+\\+)/ { last = $0 } END { print last "
      "}'"
      " log)\n"
      "  case \"$stage:$last\" in\n"
      "    0:*'\"pub/a\"'*) as_user 'mkdir -p pub/a/new'; stage=1 ;;\n"
      "    1:*'\"new\"'*)\n"
      "      as_user 'rmdir pub/a/new && echo planted > pub/a/new && echo swapped > swapped'\n"
      "      stage=2 ;;\n"
      "  esac\n"
      "  kill -CONT $pid\n"
      "done\nwait $run; echo \"status $?\"\n");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: pub/a/new: " + text_of(ENOTDIR) + "\n");
  EXPECT_EQ(read_file(path("swapped")), "swapped\n");
  file_info planted = inspect(path("pub/a/new"));
  EXPECT_EQ(planted.type, 'f');
  EXPECT_EQ(planted.uid, unprivileged_id);
  EXPECT_EQ(octal(planted.mode), "0644");
  expect_victims_untouched();
}

// On a file system that keeps no birth time (ext4 with 128-byte inodes),
// nothing tells a directory just made from an empty one of root's moved to
// its name. Held right after the run's mkdir, the planter moves whatever
// stands at the name away and root's empty pub/empty to it: the run gives
// that directory nothing and says so; what it made is made where no one else
// can reach it, and never takes a name that is not free.
TEST_F(Planted, WithoutBirthTimesNoOtherDirectoryPassesAsTheOneMade) {
  SKIP_UNLESS_ROOT("attach a loop device and mount a file system on it");
  if (script("losetup -f >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "needs a free loop device (losetup -f found none)";
  }
  for (const std::string args : {"-d -o 65534 -g 65534 pub/newdir", "-d -m 1777 pub/newdir"}) {
    SCOPED_TRACE(args);
    clear_directory(dir);  // the held run's log among them
    command_result result = held_script(
        "set -e\ntruncate -s 64M image && mkfs.ext4 -q -I 128 image >/dev/null\n"
        "device=$(losetup -f --show image)\nmkdir -p mnt && mount \"$device\" mnt\n"
        "trap 'end_held; umount mnt; losetup -d \"$device\"; rm -f image' EXIT\nset +e\n"
        "mkdir mnt/pub && chown 65534:65534 mnt/pub && mkdir mnt/pub/empty\n"
        "cd mnt\n"
        "hold ../log ?mkdir,?mkdirat:when=1 \"$PLACE\" " +
        args +
        " 2>../err\n"
        "run=$!; pid=$(held ../log $run) || exit 1\n"
        "as_user 'mv pub/newdir pub/moved 2>/dev/null; mv pub/empty pub/newdir'\n"
        "kill -CONT $pid; finish $run $pid\n"
        "stat -c '%a %u' pub/newdir; ls -A pub; ls -A pub/newdir\n"
        "cd ..\n");
    EXPECT_EQ(result.out, "status 1\n755 0\nnewdir\n");
    EXPECT_EQ(result.err, "place: cannot create directory `pub/newdir': " + text_of(EEXIST) + "\n");
  }
  // Where there is nothing above to make it apart in (others may write the
  // file system's own root), the directory is made in place and, with no
  // birth time to show it is the one made, given nothing.
  clear_directory(dir);
  command_result result = script(
      "set -e\ntruncate -s 64M image && mkfs.ext4 -q -I 128 image >/dev/null\n"
      "device=$(losetup -f --show image)\nmkdir -p mnt && mount \"$device\" mnt\n"
      "trap 'umount mnt; losetup -d \"$device\"; rm -f image' EXIT\nset +e\n"
      "chmod 777 mnt\n"
      "(exec -a place \"$PLACE\" -d -m 1777 mnt/newdir); echo \"status $?\"\n");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err,
            "place: `mnt/newdir' cannot be shown to be the directory made: its file system keeps "
            "no birth time\n");
}

}  // namespace
