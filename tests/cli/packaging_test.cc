// The options that packaging scripts and Makefiles pass: -D, -t, -T, -p, -C
// and -v, alone, in clusters and in long forms, and recipes written as their
// authors write them, run into a fresh staging root.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Packaging : public cli_test {
 protected:
  void SetUp() override {
    cli_test::SetUp();
    write_file(path("src"), "source\n");
    write_file(path("other"), "other\n");
  }

  void expect_directory(const std::string& name, unsigned mode = 0755) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.type, 'd') << name;
    EXPECT_EQ(octal(info.mode), octal(mode)) << name;
    EXPECT_EQ(info.uid, getuid()) << name;
  }

  void expect_file(const std::string& name, const std::string& contents, unsigned mode) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.type, 'f') << name;
    EXPECT_EQ(octal(info.mode), octal(mode)) << name;
    EXPECT_EQ(read_file(path(name)), contents) << name;
  }

  static struct stat status_of(const std::string& name) {
    struct stat status {};
    EXPECT_EQ(lstat(name.c_str(), &status), 0) << name;
    return status;
  }
};

struct form_case {
  std::vector<std::string> args;
  std::string out;                // what -v prints
  std::vector<std::string> made;  // directories made, 0755
  std::string file;               // the copy
  std::string contents;
  unsigned mode;
};

// -D makes what leads to DEST (and DEST itself when it ends in '/'); -t names
// the directory first and takes any number of operands; -v tells both, in
// order. Each row starts from an empty tree.
TEST_F(Packaging, LeadingAndTargetDirectoriesInEveryForm) {
  const form_case cases[] = {
      {{"-Dm755", "src", "stage/usr/bin/prog"}, "", {"stage", "stage/usr", "stage/usr/bin"},
       "stage/usr/bin/prog", "source\n", 0755},
      {{"-D", "-m", "644", "src", "stage/doc/"}, "", {"stage", "stage/doc"}, "stage/doc/src",
       "source\n", 0644},
      {{"-D", "src", "plain"}, "", {}, "plain", "source\n", 0755},
      {{"-Dv", "src", "a/b/c"}, "created directory 'a'\ncreated directory 'a/b'\n'src' -> 'a/b/c'\n",
       {"a", "a/b"}, "a/b/c", "source\n", 0755},
      {{"-Dm644", "-t", "stage/doc", "src", "other"}, "", {"stage", "stage/doc"},
       "stage/doc/other", "other\n", 0644},
      {{"-vt", "existing", "src", "other"},
       "'src' -> 'existing/src'\n'other' -> 'existing/other'\n", {"existing"}, "existing/other",
       "other\n", 0755},
      {{"--target-directory=existing", "src"}, "", {"existing"}, "existing/src", "source\n", 0755},
      {{"--targ", "existing", "--verbose", "src"}, "'src' -> 'existing/src'\n", {"existing"},
       "existing/src", "source\n", 0755},
      {{"--no-target-directory", "src", "plain"}, "", {}, "plain", "source\n", 0755},
      {{"-dv", "x/y"}, "created directory 'x'\ncreated directory 'x/y'\n", {"x", "x/y"}, "", "",
       0},
      // -T has no effect with -d; -t follows a link to a directory.
      {{"-d", "-T", "x1", "x2", "x3"}, "", {"x1", "x2", "x3"}, "", "", 0},
      {{"-t", "dirlink", "src"}, "", {"existing"}, "existing/src", "source\n", 0755},
  };
  for (const form_case& row : cases) {
    std::string trace = "place";
    for (const std::string& arg : row.args) {
      trace += " " + arg;
    }
    SCOPED_TRACE(trace);
    clear_directory(dir);
    write_file(path("src"), "source\n");
    write_file(path("other"), "other\n");
    ASSERT_EQ(mkdir(path("existing").c_str(), 0755), 0);
    ASSERT_EQ(symlink("existing", path("dirlink").c_str()), 0);
    command_result result = place(row.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, row.out);
    for (const std::string& made : row.made) {
      expect_directory(made);
    }
    if (!row.file.empty()) {
      expect_file(row.file, row.contents, row.mode);
    }
  }
}

// -D leaves an existing leading directory as it is, and stops at a leading
// name that is a file, before
// anything is placed; a missing source among others fails the run, the
// others are placed.
TEST_F(Packaging, LeadingDirectoriesKeepWhatExistsAndStopAtAFile) {
  ASSERT_EQ(mkdir(path("kept").c_str(), 0700), 0);
  command_result result = place({"-D", "-m", "644", "src", "kept/sub/x"});
  EXPECT_EQ(result.status, 0) << result.err;
  expect_directory("kept", 0700);
  file_info sub = inspect(path("kept/sub"));
  EXPECT_EQ(sub.type, 'd');
  EXPECT_EQ(octal(sub.mode), "0755");
  expect_file("kept/sub/x", "source\n", 0644);

  result = place({"-D", "src", "other/x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: `other' exists but is not a directory\n");
  EXPECT_EQ(read_file(path("other")), "other\n");

  ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
  result = place({"-t", "t", "missing", "src"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: missing: " + text_of(ENOENT) + "\n");
  expect_file("t/src", "source\n", 0755);
}

// In a fresh staging root, only what the command line names as the result
// gets -m, -o and -g: every directory made on the way to it (all of them
// with -D, the -t directory and a DEST ending in '/' included) is the
// caller's, 0755, so that the package carries no world-writable or foreign
// /var or /etc.
TEST_F(Packaging, OnlyTheResultGetsTheModeOwnerAndGroup) {
  const std::string nobody = std::to_string(unprivileged_id);
  struct staged_case {
    std::vector<std::string> args;
    std::vector<std::string> leading;  // the caller's, 0755
    std::string result;
    unsigned mode;
    bool given;  // -o and -g name uid and gid 65534
  };
  const staged_case cases[] = {
      {{"-d", "-m", "1777", "pkg/var/spool/x"}, {"pkg", "pkg/var", "pkg/var/spool"},
       "pkg/var/spool/x", 01777, false},
      {{"-d", "-m", "0640", "pkg/a/b"}, {"pkg", "pkg/a"}, "pkg/a/b", 0640, false},
      {{"-d", "-o", nobody, "-g", nobody, "-m", "750", "pkg/var/spool/mail"},
       {"pkg", "pkg/var", "pkg/var/spool"}, "pkg/var/spool/mail", 0750, true},
      {{"-D", "-o", nobody, "-g", nobody, "-m", "640", "src", "pkg/etc/app/app.conf"},
       {"pkg", "pkg/etc", "pkg/etc/app"}, "pkg/etc/app/app.conf", 0640, true},
      {{"-D", "-o", nobody, "-g", nobody, "-m", "644", "-t", "pkg/share/doc", "src"},
       {"pkg", "pkg/share", "pkg/share/doc"}, "pkg/share/doc/src", 0644, true},
      {{"-D", "-m", "600", "src", "pkg/doc/"}, {"pkg", "pkg/doc"}, "pkg/doc/src", 0600, false},
  };
  for (const staged_case& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    if (row.given && !running_as_root()) {
      continue;  // giving files away needs root; the other rows still run
    }
    clear_directory(dir);
    write_file(path("src"), "source\n");
    command_result result = place(row.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const std::string& leading : row.leading) {
      file_info info = inspect(path(leading));
      EXPECT_EQ(info.type, 'd') << leading;
      EXPECT_EQ(octal(info.mode), "0755") << leading;
      EXPECT_EQ(info.uid, getuid()) << leading;
      EXPECT_EQ(info.gid, getgid()) << leading;
    }
    file_info info = inspect(path(row.result));
    EXPECT_EQ(octal(info.mode), octal(row.mode));
    EXPECT_EQ(info.uid, row.given ? unprivileged_id : getuid());
    EXPECT_EQ(info.gid, row.given ? unprivileged_id : getgid());
  }
}

// With more than two operands, a last one that is no directory is refused
// before -D makes anything for it, saying what -D takes; without -D, with
// the hint alone.
TEST_F(Packaging, ACommandLineRefusedWithTheHintMakesNothing) {
  std::string before = snapshot();
  command_result result = place({"-D", "-v", "src", "other", "newd/a/b"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "place: `-D' places one SOURCE at one DEST (use -t DIRECTORY for several)\n" + hint);
  EXPECT_EQ(snapshot(), before);
  result = place({"-v", "src", "other", "newd"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, hint);
  EXPECT_EQ(snapshot(), before);
}

// The directory that -t names must be one; nothing is placed otherwise.
TEST_F(Packaging, ATargetThatIsNoDirectoryIsReported) {
  const std::pair<std::string, std::string> cases[] = {
      {"missing", "place: missing: " + text_of(ENOENT) + "\n"},
      {"other", "place: other: " + text_of(ENOTDIR) + "\n"},
  };
  for (const auto& [target, err] : cases) {
    SCOPED_TRACE(target);
    std::string before = snapshot();
    command_result result = place({"-t", target, "src"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(snapshot(), before);
  }
}

// -p gives the copy the source's times to the nanosecond, also after strip
// has rewritten it.
// The empty-file idiom of packaging recipes: the null device as the source
// gives an empty regular file with the run's mode, in every form. Any other
// device, a FIFO or a directory is still refused at once.
TEST_F(Packaging, TheNullDeviceIsAnEmptySource) {
  struct null_case {
    std::vector<std::string> args;
    std::string made;
    unsigned mode;
  };
  const null_case cases[] = {
      {{"-D", "-m", "644", "/dev/null", "pkg/etc/empty.conf"}, "pkg/etc/empty.conf", 0644},
      {{"-D", "-m", "640", "-t", "pkg/share", "/dev/null"}, "pkg/share/null", 0640},
      {{"-m", "600", "/dev/null", "pkg"}, "pkg/null", 0600},
  };
  for (const null_case& row : cases) {
    SCOPED_TRACE(row.made);
    command_result result = place(row.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_file(row.made, "", row.mode);
  }
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  for (const std::string& source : {std::string("/dev/zero"), path("fifo"), path("pkg")}) {
    SCOPED_TRACE(source);
    command_result result = script("timeout 20 bash -c 'exec -a place \"$PLACE\" " + source +
                                   " out'; echo \"status $?\"");
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_EQ(result.err, "place: `" + source + "' is not a regular file\n");
    EXPECT_FALSE(inspect(path("out")).exists);
  }
}

// The null device is known by its type as well as its number: with /dev/null
// (in a mount namespace of the run's own) a character device numbered like
// a loop device, that block device is still refused, its bytes unread.
TEST_F(Packaging, ABlockDeviceNumberedLikeTheNullDeviceIsNotIt) {
  SKIP_UNLESS_ROOT("attach a loop device and mount over /dev/null in a mount namespace");
  if (script("losetup -f >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "needs a free loop device (losetup -f found none)";
  }
  command_result result = script(
      "set -e\n"
      "head -c 4096 /dev/urandom > image\n"
      "device=$(losetup -f --show image)\n"
      "trap 'losetup -d \"$device\"' EXIT\n"
      "echo \"$device\"\n"
      "mknod alike c $((0x$(stat -c %t \"$device\"))) $((0x$(stat -c %T \"$device\")))\n"
      "set +e\n"
      "unshare -m bash -c 'mount --bind alike /dev/null && exec -a place \"$PLACE\" \"$1\" out'"
      " - \"$device\"\n"
      "echo \"status $?\"\n");
  std::string device = result.out.substr(0, result.out.find('\n'));
  EXPECT_EQ(result.out, device + "\nstatus 1\n");
  EXPECT_EQ(result.err, "place: `" + device + "' is not a regular file\n");
  EXPECT_FALSE(inspect(path("out")).exists);
}

// Recipes pipe a generated file in: a descriptor the caller handed the run
// (/dev/stdin, /dev/fd/N, /proc/self/fd/N, or a chain of links to one) may be
// a pipe, a here-document (a pipe or a temporary file, by the shell's
// version), a FIFO or a socket, and is read to its end, with the run's
// mode, in every form. A FIFO in the tree, or a link to one, is still
// refused at once; a read that fails keeps the old file.
TEST_F(Packaging, WhatTheCallerPipesInIsReadToItsEnd) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/stdin", path("in").c_str()), 0);
  ASSERT_EQ(mkdir(path("links").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../in", path("links/in").c_str()), 0);
  struct stream_case {
    std::string command;
    std::string made;
    std::string contents;
    unsigned mode;
  };
  const stream_case cases[] = {
      {"printf 'piped\\n' | \"$PLACE\" -Dm644 /dev/stdin pkg/etc/a.conf", "pkg/etc/a.conf",
       "piped\n", 0644},
      {"\"$PLACE\" -D -m 600 /dev/stdin pkg/b <<'END'\nhere\nEND", "pkg/b", "here\n", 0600},
      {"\"$PLACE\" -D -m 600 /dev/stdin pkg/c <<< 'string'", "pkg/c", "string\n", 0600},
      // A here-document larger than a pipe holds is a temporary file.
      {"\"$PLACE\" -D -m 640 /dev/stdin pkg/h <<END\n$(seq 100000)\nEND", "pkg/h", std::string(),
       0640},
      {"seq 100000 | \"$PLACE\" -D -m 640 -t pkg/share /proc/self/fd/0", "pkg/share/0",
       std::string(), 0640},
      {"printf 'three\\n' | \"$PLACE\" -D /dev/fd/3 pkg/d 3<&0", "pkg/d", "three\n", 0755},
      {"printf 'linked\\n' | \"$PLACE\" -D links/in pkg/e", "pkg/e", "linked\n", 0755},
      {"(sleep 0.2; printf 'late\\n' > fifo) & \"$PLACE\" -D /dev/stdin pkg/f < fifo", "pkg/f",
       "late\n", 0755},
      {"python3 -c 'import socket,subprocess,sys\na,b=socket.socketpair()\na.sendall(b\"sock\\n\")\n"
       "a.close()\nsys.exit(subprocess.run(sys.argv[1:],stdin=b).returncode)' \"$PLACE\" -D "
       "/dev/stdin pkg/g",
       "pkg/g", "sock\n", 0755},
  };
  std::string numbers;
  for (int i = 1; i <= 100000; ++i) {
    numbers += std::to_string(i) + "\n";
  }
  for (const stream_case& row : cases) {
    SCOPED_TRACE(row.command);
    command_result result = script(row.command + "\necho \"status $?\"");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    expect_file(row.made, row.contents.empty() ? numbers : row.contents, row.mode);
  }
  // A FIFO of the tree, named or through a link, is no descriptor of the
  // caller's: refused without waiting for a writer.
  ASSERT_EQ(symlink("fifo", path("to-fifo").c_str()), 0);
  for (const char* source : {"fifo", "to-fifo"}) {
    command_result result = script(std::string("timeout 20 bash -c 'exec -a place \"$PLACE\" ") +
                                   source + " out < /dev/null'; echo \"status $?\"");
    EXPECT_EQ(result.out, "status 1\n");
    EXPECT_EQ(result.err, std::string("place: `") + source + "' is not a regular file\n");
    EXPECT_FALSE(inspect(path("out")).exists);
  }
  // A stream whose read fails (a directory as standard input) keeps the old
  // file.
  write_file(path("kept"), "old\n", 0644);
  command_result result = script("exec -a place \"$PLACE\" /dev/stdin kept < pkg");
  EXPECT_EQ(result.status, 1);
  expect_file("kept", "old\n", 0644);
  EXPECT_EQ(list_directory(dir).find(".place-"), std::string::npos);
}

// A stream the caller hands in is read from the caller's own descriptor,
// never reopened by name: a pipe made by another user's process (root's
// shell, for a run as uid 65534) is read, and a socket the caller left
// non-blocking is read once its data comes and is left non-blocking.
TEST_F(Packaging, AHandedStreamIsReadFromTheCallersDescriptor) {
  command_result result = script(
      "python3 -c 'import os,socket,subprocess,sys,time\n"
      "a,b=socket.socketpair()\nb.setblocking(False)\n"
      "p=subprocess.Popen(sys.argv[1:],stdin=b)\ntime.sleep(0.3)\n"
      "a.sendall(b\"late\\n\")\na.close()\nstatus=p.wait()\n"
      "print(status, \"blocking\" if b.getblocking() else \"non-blocking\")' "
      "\"$PLACE\" -m 644 /dev/stdin sock");
  EXPECT_EQ(result.out, "0 non-blocking\n");
  EXPECT_EQ(result.err, "");
  expect_file("sock", "late\n", 0644);
  // Named twice, the one socket is read for each name: the first takes
  // what it holds, the second finds its end.
  ASSERT_EQ(mkdir(path("two").c_str(), 0755), 0);
  result = script(
      "python3 -c 'import socket,subprocess,sys\n"
      "a,b=socket.socketpair()\na.sendall(b\"both\\n\")\na.close()\n"
      "print(subprocess.Popen(sys.argv[1:],stdin=b).wait())' "
      "\"$PLACE\" -m 644 /dev/stdin /proc/self/fd/0 two");
  EXPECT_EQ(result.out, "0\n");
  EXPECT_EQ(result.err, "");
  expect_file("two/stdin", "both\n", 0644);
  expect_file("two/0", "", 0644);
  // Through the caller's own link, too (a socket cannot be opened again by
  // its name under /proc: it is the link that shows the descriptor).
  ASSERT_EQ(symlink("/proc/self/fd/0", path("in").c_str()), 0);
  result = script(
      "python3 -c 'import socket,subprocess,sys\n"
      "a,b=socket.socketpair()\na.sendall(b\"linked\\n\")\na.close()\n"
      "print(subprocess.Popen(sys.argv[1:],stdin=b).wait())' "
      "\"$PLACE\" -m 644 in via-link");
  EXPECT_EQ(result.out, "0\n");
  EXPECT_EQ(result.err, "");
  expect_file("via-link", "linked\n", 0644);
  if (!running_as_root()) {
    return;  // the pipe of another user's needs root to make
  }
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  result = script(
      "printf 'from root\\n' | setpriv --reuid=65534 --regid=65534 --clear-groups "
      "\"$PLACE\" -m 644 /dev/stdin piped; echo \"status $?\"");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  expect_file("piped", "from root\n", 0644);
  EXPECT_EQ(inspect(path("piped")).uid, unprivileged_id);
  // A file the caller may not read is refused, whatever stream it hands in.
  write_file(path("secret"), "secret\n", 0600);
  ASSERT_EQ(chown(path("secret").c_str(), 1, 1), 0);
  result = script(
      "printf 'not it\\n' | setpriv --reuid=65534 --regid=65534 --clear-groups "
      "\"$PLACE\" -m 644 secret notit 2>err; echo \"status $?\"; sed \"s|^$PLACE:|place:|\" err >&2");
  EXPECT_EQ(result.out, "status 1\n");
  EXPECT_EQ(result.err, "place: secret: " + text_of(EACCES) + "\n");
  EXPECT_FALSE(inspect(path("notit")).exists);
}

// With -T, DEST names a file, which a name ending in '/' cannot be: refused
// before -D makes anything.
TEST_F(Packaging, NoTargetDirectoryWithATrailingSlashIsRefusedBeforeAnythingIsMade) {
  command_result result = place({"-D", "-T", "src", "c/x/y/"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: `c/x/y/' is not a regular file\n");
  EXPECT_FALSE(inspect(path("c")).exists);
  result = place({"-D", "-T", "-m", "644", "src", "c/x/y"});
  EXPECT_EQ(result.status, 0) << result.err;
  expect_file("c/x/y", "source\n", 0644);
}

TEST_F(Packaging, PreservedTimesAreTheSourcesToTheNanosecond) {
  const struct timespec times[2] = {{1234567890, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nprintf stripped > \"$1\"\n", 0755);
  command_options options;
  options.environment = {"PATH=" + path("bin") + ":/usr/bin:/bin"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "src", "kept"},
        {"--preserve-timestamps", "-s", "src", "kept-stripped"},
        {"-Dpm", "644", "src", "new/kept"}}) {
    const std::string& name = args.back();
    SCOPED_TRACE(name);
    // Each copy reads the source, which may update its access time.
    ASSERT_EQ(utimensat(AT_FDCWD, path("src").c_str(), times, 0), 0);
    command_result result = place(args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat status = status_of(path(name));
    EXPECT_EQ(status.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(status.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(status.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, times[1].tv_nsec);
  }
  EXPECT_EQ(read_file(path("kept-stripped")), "stripped");

  // The null device and a pipe have no times of their own (the device's
  // say when the system started): the copy keeps the times it was made with.
  struct timespec before;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  for (const char* source : {"/dev/null", "/dev/stdin"}) {
    SCOPED_TRACE(source);
    command_result result = script("echo piped | \"$PLACE\" -p -m 644 " + std::string(source) +
                                   " out; echo \"status $?\"");
    EXPECT_EQ(result.out, "status 0\n");
    EXPECT_EQ(result.err, "");
    struct stat status = status_of(path("out"));
    EXPECT_GE(status.st_mtim.tv_sec, before.tv_sec - 1);
    EXPECT_GE(status.st_atim.tv_sec, before.tv_sec - 1);
  }
  EXPECT_EQ(read_file(path("out")), "piped\n");
}

struct compare_case {
  std::string name;
  std::vector<std::string> args;  // before the source and "out"; the mode last
  std::string change;             // a shell command that makes out differ, or empty
  bool left_alone;
};

class Comparing : public Packaging {
 protected:
  // Places src at out with the row's mode, makes the row's change, and runs
  // place again with the row's options: out must be left completely alone
  // (inode, times, everything) exactly when the row says so.
  void check(const std::vector<compare_case>& cases) {
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/strip"), "#!/bin/sh\n", 0755);
    command_options options;
    options.environment = {"PATH=" + path("bin") + ":/usr/bin:/bin"};
    for (const compare_case& row : cases) {
      SCOPED_TRACE(row.name);
      unlink(path("out").c_str());
      std::vector<std::string> args = row.args;
      args.insert(args.end(), {"src", "out"});
      ASSERT_EQ(place({"-m", row.args.back(), "src", "out"}).status, 0);
      if (!row.change.empty()) {
        ASSERT_EQ(script(row.change).status, 0);
      }
      struct stat before = status_of(path("out"));
      command_result result = place(args, options);
      EXPECT_EQ(result.status, 0) << result.err;
      bool verbose = row.args[1] == "-v";
      EXPECT_EQ(result.out, verbose && !row.left_alone ? "'src' -> 'out'\n" : "");
      struct stat after = status_of(path("out"));
      EXPECT_EQ(after.st_ino == before.st_ino && after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
                    after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                    after.st_atim.tv_nsec == before.st_atim.tv_nsec,
                row.left_alone);
      EXPECT_EQ(read_file(path("out")), "source\n");
    }
  }
};

// -C leaves a destination that is already right completely alone and
// replaces one that differs in a byte or its mode, or is a link; with -s or
// a special mode it compares the finished copy (stripped, its mode set).
TEST_F(Comparing, LeavesOnlyWhatIsAlreadyRightAlone) {
  check({
      {"unchanged", {"-C", "-m", "644"}, "", true},
      {"unchanged, long form, -v", {"--compare", "-v", "-m", "644"}, "", true},
      {"one byte", {"-C", "-m", "644"}, "printf sourcE > out", false},
      {"mode", {"-C", "-m", "644"}, "chmod 640 out", false},
      {"a link to an equal file", {"-C", "-m", "644"}, "cp -p out equal && ln -sf equal out",
       false},
      // With -s or a special mode the finished copy is compared.
      {"-s", {"-C", "-s", "-m", "644"}, "", true},
      {"-s, -p", {"-C", "-s", "-p", "-m", "644"}, "touch -r src out", true},
      {"-s, one byte", {"-C", "-s", "-m", "644"}, "printf sourcE > out", false},
      {"-s, -p, other times", {"-C", "-s", "-p", "-m", "644"}, "", false},
      {"set-user-id", {"-C", "-m", "4755"}, "chmod 4755 out", true},
      {"set-user-id, mode", {"-C", "-m", "4755"}, "chmod 755 out", false},
      {"sticky, one byte", {"-C", "-m", "1755"}, "chmod 1755 out && printf sourcE > out", false},
  });
}

// ... and one whose owner or group differs.
TEST_F(Comparing, ReplacesAFileOfAnotherOwnerOrGroup) {
  SKIP_UNLESS_ROOT("give the file in place to another user");
  check({
      {"owner", {"-C", "-m", "644"}, "chown 65534 out", false},
      {"group", {"-C", "-m", "644"}, "chgrp 65534 out", false},
      // Owner and group each compared with its own: different ids here.
      {"owner and group as asked", {"-C", "-o", "65534", "-g", "0", "-m", "644"},
       "chown 65534:0 out", true},
      {"owner and group swapped", {"-C", "-o", "65534", "-g", "0", "-m", "644"},
       "chown 0:65534 out", false},
      // The same where a set-id mode has the finished copy compared.
      {"as asked, compared once finished", {"-C", "-o", "65534", "-g", "0", "-m", "4755"},
       "chown 65534:0 out && chmod 4755 out", true},
      {"swapped, compared once finished", {"-C", "-o", "65534", "-g", "0", "-m", "4755"},
       "chown 0:65534 out && chmod 4755 out", false},
  });
}

// -C compares every byte, the set-id and sticky bits, owner and group each
// with its own, and with -p the modification time to the nanosecond (not
// the access time): of a 40,000-byte file, read in chunks of 16 KiB, a byte
// changed in the first chunk, the second or the last short one is found.
TEST_F(Comparing, EveryByteAndEveryAttributeCounts) {
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  write_file(path("big"), big);
  struct attribute_case {
    std::string name;
    std::vector<std::string> options;  // of both runs
    std::string change;                // made between them
    bool left_alone;
  };
  const std::string patch = "printf '#' | dd of=out bs=1 conv=notrunc status=none seek=";
  const attribute_case cases[] = {
      {"unchanged", {"-m", "644"}, "", true},
      {"first chunk", {"-m", "644"}, patch + "100", false},
      {"second chunk", {"-m", "644"}, patch + "16389", false},
      {"last short chunk", {"-m", "644"}, patch + "39999", false},
      {"set-user-id", {"-m", "644"}, "chmod 4644 out", false},
      {"sticky", {"-m", "644"}, "chmod 1644 out", false},
      {"-p, unchanged", {"-p", "-m", "644"}, "", true},
      {"-p, other access time", {"-p", "-m", "644"}, "touch -a -d @1 out", true},
      {"-p, other second", {"-p", "-m", "644"}, "touch -m -d @1 out", false},
      {"-p, same second, other nanoseconds", {"-p", "-m", "644"},
       "touch -m -d \"@$(stat -c %Y big).123456789\" out", false},
      // Owner and group each count, and are not taken for each other.
      {"owner and group swapped", {"-o", "1", "-g", "2", "-m", "644"}, "chown 2:1 out", false},
      {"another group", {"-o", "1", "-g", "2", "-m", "644"}, "chown 1:3 out", false},
      // A link to an equal file is replaced by a file.
      {"a link to an equal file", {"-m", "644"}, "mv out equal && ln -s equal out", false},
  };
  for (const attribute_case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.name.find("owner") != std::string::npos || row.name.find("group") != std::string::npos) {
      if (!running_as_root()) {
        continue;  // giving files to other users needs root
      }
    }
    unlink(path("out").c_str());
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"big", "out"});
    ASSERT_EQ(place(args).status, 0);
    if (!row.change.empty()) {
      ASSERT_EQ(script(row.change).status, 0);
    }
    struct stat before = status_of(path("out"));
    args.insert(args.begin(), "-C");
    command_result result = place(args);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat after = status_of(path("out"));
    EXPECT_EQ(after.st_ino == before.st_ino && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec,
              row.left_alone);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_TRUE(read_file(path("out")) == big);
    unlink(path("equal").c_str());
  }
}

// With -s the finished, stripped copy is compared: a DEST that is not
// stripped yet is replaced, one that is already is left alone, and no
// private directory is left either way.
TEST_F(Comparing, AStrippedCopyIsComparedOnceStripped) {
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nprintf stripped > \"$1\"\n", 0755);
  write_file(path("out"), "unstripped\n", 0755);
  command_options options;
  options.environment = {"PATH=" + path("bin") + ":/usr/bin:/bin"};
  command_result result = place({"-v", "-C", "-s", "src", "out"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "'src' -> 'out'\n");
  EXPECT_EQ(read_file(path("out")), "stripped");
  result = place({"-v", "-C", "-s", "src", "out"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(list_directory(dir).find(".place-"), std::string::npos) << list_directory(dir);
}

// An unprivileged caller may not read another user's file without changing
// its access time (O_NOATIME is refused): the comparison opens it plainly,
// and a root file that is already right stays as it is.
TEST_F(Comparing, AnUnprivilegedCallerComparesAnotherUsersFile) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  ASSERT_EQ(place({"-m", "644", "src", "open/out"}).status, 0);
  ino_t inode = inspect(path("open/out")).inode;
  command_options options;
  options.unprivileged = true;
  command_result result = place({"-C", "-o", "root", "-g", "root", "-m", "644", "src", "open/out"},
                                options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  file_info after = inspect(path("open/out"));
  EXPECT_EQ(after.inode, inode);
  EXPECT_EQ(after.uid, 0u);
  // With a special bit the copy is compared once made, and root's owner,
  // which the caller cannot give it, fails the run as it would without -C.
  ASSERT_EQ(place({"-m", "1755", "src", "open/sticky"}).status, 0);
  result = place({"-C", "-o", "root", "-g", "root", "-m", "1755", "src", "open/sticky"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: open/sticky: " + text_of(EPERM) + "\n");
  // The caller's standard input is still there to be read after such a
  // comparison.
  ASSERT_EQ(place({"-m", "644", "src", "open/src"}).status, 0);
  write_file(path("input"), "piped\n", 0644);
  options.input = path("input");
  result = place({"-C", "-m", "644", "src", "/dev/stdin", "open"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(path("open/stdin")), "piped\n");
  // Over the caller's own file, already what the copy comes to once the
  // group and set-id bit it asks for are refused: left alone, and the
  // refusal still reported.
  ASSERT_EQ(place({"-m", "755", "src", "open/mine"}, options).status, 0);
  ino_t mine = inspect(path("open/mine")).inode;
  result = place({"-C", "-g", "root", "-m", "4755", "src", "open/mine"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: open/mine: " + text_of(EPERM) + "\n");
  file_info kept = inspect(path("open/mine"));
  EXPECT_EQ(kept.inode, mine);
  EXPECT_EQ(octal(kept.mode), "0755");
  EXPECT_EQ(kept.gid, unprivileged_id);
}

// A file under /proc says its size is 0: -C compares what it reads, so a
// DEST empty, longer or shorter by a byte is replaced by the real contents,
// also after another file of the run was found equal.
TEST_F(Comparing, AProcFileIsComparedByWhatItHolds) {
  std::string contents = read_file("/proc/version");
  ASSERT_GT(contents.size(), 1u);
  write_file(path("equal"), contents, 0644);
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  for (const std::string& old : {std::string(), contents + "x", contents.substr(1)}) {
    SCOPED_TRACE(old);
    write_file(path("out"), old, 0644);
    command_result result = place({"-C", "-m", "644", "/proc/version", "out"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path("out")), contents);
    write_file(path("d/equal"), contents, 0644);
    write_file(path("d/version"), old, 0644);
    result = place({"-C", "-m", "644", "equal", "/proc/version", "d"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(path("d/version")), contents);
  }
}

// What -C cannot compare is placed or refused as without it, at once: a FIFO
// at DEST or as SOURCE, a missing SOURCE, the same file.
TEST_F(Comparing, WhatCannotBeComparedIsHandledAsWithoutIt) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  struct refusal_case {
    std::vector<std::string> args;
    std::string err;
  };
  const refusal_case cases[] = {
      {{"src", "fifo"}, "place: `fifo' is not a regular file\n"},
      {{"fifo", "out"}, "place: `fifo' is not a regular file\n"},
      {{"missing", "out"}, "place: missing: " + text_of(ENOENT) + "\n"},
      {{"src", "src"}, "place: `src' and `src' are the same file\n"},
      {{"src", "dev"}, "place: `dev' is not a regular file\n"},
  };
  ASSERT_EQ(symlink("/dev/null", path("dev").c_str()), 0);
  for (const refusal_case& row : cases) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    command_result result = script("timeout 20 bash -c 'exec -a place \"$PLACE\" -C -m 644 " +
                                   row.args[0] + " " + row.args[1] + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.err);
  }
  EXPECT_FALSE(inspect(path("out")).exists);
  EXPECT_EQ(inspect(path("fifo")).type, 'p');
}

// A source that cannot be compared before it is copied (a pipe, the null
// device) is compared once copied: run twice with the same contents, the
// second run leaves the file alone (a hard link to it keeps seeing it);
// with other contents, it replaces it.
TEST_F(Comparing, AStreamIsComparedOnceCopied) {
  struct stream_case {
    std::string source;  // what the command pipes in, or the null device
    std::string contents;
  };
  const stream_case cases[] = {
      {"printf 'same\\n' | ", "same\n"},
      {"", ""},
  };
  for (const stream_case& row : cases) {
    SCOPED_TRACE(row.source);
    std::string from = row.source.empty() ? "/dev/null" : "/dev/stdin";
    std::string command =
        row.source + "exec -a place \"$PLACE\" -v -C -m 644 " + from + " out";
    command_result result = script(command);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "'" + from + "' -> 'out'\n");
    ASSERT_EQ(link(path("out").c_str(), path("out-link").c_str()), 0);
    result = script(command);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(inspect(path("out")).inode, inspect(path("out-link")).inode);
    if (!row.source.empty()) {
      result = script("printf 'other\\n' | exec -a place \"$PLACE\" -C -m 644 /dev/stdin out");
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(path("out")), "other\n");
      EXPECT_EQ(read_file(path("out-link")), "same\n");
    }
    unlink(path("out").c_str());
    unlink(path("out-link").c_str());
  }
  // A comparison with nothing there touches none of the caller's
  // descriptors: the stream piped in after it is read all the same.
  ASSERT_EQ(mkdir(path("into").c_str(), 0755), 0);
  command_result result =
      script("printf 'piped\\n' | exec -a place \"$PLACE\" -C -m 644 src /dev/stdin into");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path("into/src")), read_file(path("src")));
  EXPECT_EQ(read_file(path("into/stdin")), "piped\n");
}

// Each file found already in place lets go of its source: forty of them
// under a limit of thirty descriptors.
TEST_F(Comparing, FilesLeftAloneHoldNoDescriptor) {
  ASSERT_EQ(mkdir(path("s").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("to").c_str(), 0755), 0);
  std::string operands;
  for (int i = 0; i < 40; ++i) {
    write_file(path("s/f" + std::to_string(i)), std::to_string(i) + "\n");
    operands += " s/f" + std::to_string(i);
  }
  const std::string run = "exec -a place \"$PLACE\" -C -m 644" + operands + " to";
  ASSERT_EQ(script(run).status, 0);
  command_result result = script("ulimit -n 30 && " + run);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// In a set-group-id directory a copy without -g gets the directory's group,
// so that is what -C compares with: a second run leaves the file alone (a
// hard link to it keeps seeing it).
TEST_F(Comparing, ComparesWithTheGroupACopyGetsInASetGroupIdDirectory) {
  SKIP_UNLESS_ROOT("give the directory another group");
  ASSERT_EQ(mkdir(path("sg").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("sg").c_str(), 0, unprivileged_id), 0);
  ASSERT_EQ(chmod(path("sg").c_str(), 02775), 0);
  ASSERT_EQ(place({"-m", "644", "src", "sg/out"}).status, 0);
  EXPECT_EQ(inspect(path("sg/out")).gid, unprivileged_id);
  ASSERT_EQ(link(path("sg/out").c_str(), path("other-link").c_str()), 0);
  for (int run = 0; run < 2; ++run) {
    command_result result = place({"-C", "-m", "644", "src", "sg/out"});
    EXPECT_EQ(result.status, 0) << result.err;
  }
  // Into the directory, the group is the target directory's, wherever the
  // run was started.
  ASSERT_EQ(place({"-m", "644", "-t", "sg", "src"}).status, 0);
  ASSERT_EQ(link(path("sg/src").c_str(), path("src-link").c_str()), 0);
  EXPECT_EQ(place({"-C", "-m", "644", "-t", "sg", "src"}).status, 0);
  EXPECT_EQ(inspect(path("sg/src")).links, 2u);
  EXPECT_EQ(inspect(path("sg/out")).links, 2u);
  // An owner alone is given with the caller's group: the directory's group
  // then differs.
  EXPECT_EQ(place({"-C", "-o", "0", "-m", "644", "src", "sg/out"}).status, 0);
  EXPECT_EQ(inspect(path("sg/out")).gid, 0u);
  EXPECT_EQ(inspect(path("sg/out")).links, 1u);
  // A directory of another group that is not set-group-id gives a copy
  // the caller's group: an equal file with it is left alone.
  ASSERT_EQ(mkdir(path("og").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("og").c_str(), 0, unprivileged_id), 0);
  ASSERT_EQ(place({"-m", "644", "src", "og/out"}).status, 0);
  EXPECT_EQ(inspect(path("og/out")).gid, getgid());
  ASSERT_EQ(link(path("og/out").c_str(), path("og-link").c_str()), 0);
  EXPECT_EQ(place({"-C", "-m", "644", "src", "og/out"}).status, 0);
  EXPECT_EQ(inspect(path("og/out")).links, 2u) << "replaced";
}

// With -C, -d leaves an existing directory that is already right completely
// alone (no owner or mode change, so its ctime stays), and mends one that
// is not.
TEST_F(Comparing, DirectoriesThatAreAlreadyRightAreLeftAlone) {
  ASSERT_EQ(place({"-d", "-m", "750", "dir"}).status, 0);
  struct stat before = status_of(path("dir"));
  command_result result = place({"-C", "-d", "-m", "750", "dir"});
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat after = status_of(path("dir"));
  EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
              after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
      << "the directory was changed";
  result = place({"-C", "-d", "-m", "700", "dir"});
  EXPECT_EQ(result.status, 0) << result.err;
  expect_directory("dir", 0700);
  // Each of mode bits beyond the permissions, group and owner counts.
  ASSERT_EQ(chmod(path("dir").c_str(), 02700), 0);
  ASSERT_EQ(place({"-C", "-d", "-m", "700", "dir"}).status, 0);
  expect_directory("dir", 0700);
  if (!running_as_root()) {
    return;  // giving directories to other users needs root
  }
  ASSERT_EQ(chown(path("dir").c_str(), 0, 3), 0);
  ASSERT_EQ(place({"-C", "-d", "-g", "0", "-m", "700", "dir"}).status, 0);
  EXPECT_EQ(status_of(path("dir")).st_gid, 0u);
  ASSERT_EQ(chown(path("dir").c_str(), 1, 0), 0);
  ASSERT_EQ(place({"-C", "-d", "-o", "0", "-m", "700", "dir"}).status, 0);
  EXPECT_EQ(status_of(path("dir")).st_uid, 0u);
}

// A distribution package's build recipe, an RPM-style install and a
// Makefile as their authors write them, into a fresh staging root; a second
// make install with -C touches nothing.
TEST_F(Packaging, RecipesAndMakefilesInstallIntoAStagingRoot) {
  ASSERT_EQ(mkdir(path("build").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("include").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("include/sub").c_str(), 0755), 0);
  write_file(path("build/prog"), "#!/bin/sh\necho prog\n");
  for (const char* name : {"LICENSE", "README", "NEWS", "prog.conf", "prog.h", "include/a.h",
                           "include/sub/b.h"}) {
    write_file(path(name), std::string(name) + "\n");
  }
  write_file(path("Makefile"),
             "INSTALL = place -p\n"
             "prefix = /usr\n"
             "bindir = $(prefix)/bin\n"
             "includedir = $(prefix)/include\n"
             "\n"
             "install:\n"
             "\t$(INSTALL) -D -m 755 build/prog $(DESTDIR)$(bindir)/prog\n"
             "\t$(INSTALL) -D -m 644 prog.h $(DESTDIR)$(includedir)/prog.h\n"
             "\n"
             ".PHONY: install\n");
  command_result result = script(
      "set -e\n"
      "pkgdir=$PWD/pkg buildroot=$PWD/root\n"
      "\"$PLACE\" -Dm755 build/prog \"$pkgdir/usr/bin/prog\"\n"
      "\"$PLACE\" -Dm644 LICENSE \"$pkgdir/usr/share/licenses/prog/LICENSE\"\n"
      "\"$PLACE\" -Dm644 -t \"$pkgdir/usr/share/doc/prog\" README NEWS\n"
      "find include -name '*.h' -exec \"$PLACE\" -Dm 644 -t \"$pkgdir/usr/include\" {} +\n"
      "\"$PLACE\" -d \"$buildroot/etc\"\n"
      "\"$PLACE\" -p -m 0644 prog.conf \"$buildroot/etc/prog.conf\"\n"
      "make -s install DESTDIR=\"$PWD/made\" INSTALL=\"'$PLACE' -p\"\n"
      "ls -i made/usr/bin/prog made/usr/include/prog.h > inodes\n"
      "make -s install DESTDIR=\"$PWD/made\" INSTALL=\"'$PLACE' -C -p\"\n"
      "ls -i made/usr/bin/prog made/usr/include/prog.h | cmp - inodes && echo unchanged\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "unchanged\n");
  for (const char* made : {"pkg", "pkg/usr", "pkg/usr/bin", "pkg/usr/share",
                           "pkg/usr/share/licenses", "pkg/usr/share/licenses/prog",
                           "pkg/usr/share/doc", "pkg/usr/share/doc/prog", "pkg/usr/include",
                           "made", "made/usr", "made/usr/bin", "made/usr/include", "root",
                           "root/etc"}) {
    expect_directory(made);
  }
  expect_file("pkg/usr/bin/prog", "#!/bin/sh\necho prog\n", 0755);
  expect_file("pkg/usr/share/licenses/prog/LICENSE", "LICENSE\n", 0644);
  expect_file("pkg/usr/share/doc/prog/README", "README\n", 0644);
  expect_file("pkg/usr/share/doc/prog/NEWS", "NEWS\n", 0644);
  expect_file("pkg/usr/include/a.h", "include/a.h\n", 0644);
  expect_file("pkg/usr/include/b.h", "include/sub/b.h\n", 0644);
  expect_file("root/etc/prog.conf", "prog.conf\n", 0644);
  expect_file("made/usr/bin/prog", "#!/bin/sh\necho prog\n", 0755);
  expect_file("made/usr/include/prog.h", "prog.h\n", 0644);
  for (const auto& [copy, source] : std::vector<std::pair<std::string, std::string>>{
           {"root/etc/prog.conf", "prog.conf"}, {"made/usr/include/prog.h", "prog.h"}}) {
    struct stat copied = status_of(path(copy));
    struct stat original = status_of(path(source));
    EXPECT_EQ(copied.st_mtim.tv_sec, original.st_mtim.tv_sec) << copy;
    EXPECT_EQ(copied.st_mtim.tv_nsec, original.st_mtim.tv_nsec) << copy;
  }
}

}  // namespace
