// Placing files: copies, replaced destinations, links, refusals, attributes, strip.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Placing : public cli_test {
 protected:
  void SetUp() override {
    cli_test::SetUp();
    write_file(path("src"), "source\n");
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  }

  void expect_success(const command_result& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
  }

  void expect_placed(const std::string& name, const std::string& contents, unsigned mode = 0755) {
    file_info info = inspect(path(name));
    EXPECT_EQ(info.type, 'f') << name;
    EXPECT_EQ(octal(info.mode), octal(mode)) << name;
    EXPECT_EQ(read_file(path(name)), contents) << name;
  }
};

TEST_F(Placing, CopiesContentsByteForByte) {
  std::string big(100000, '\0');  // several chunks, the last one partial
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  write_file(path("big"), big);
  write_file(path("empty"), "");
  expect_success(place({"big", "big-copy"}));
  expect_placed("big-copy", big);
  expect_success(place({"empty", "empty-copy"}));
  expect_placed("empty-copy", "");
}

TEST_F(Placing, ReplacesExistingDestinationsAndFollowsOnlyDanglingLinks) {
  write_file(path("other"), "other\n");
  write_file(path("read-only"), "old\n", 0444);
  ASSERT_EQ(symlink("other", path("link-to-other").c_str()), 0);
  ASSERT_EQ(symlink("target", path("dangling").c_str()), 0);

  expect_success(place({"src", "read-only"}));
  expect_placed("read-only", "source\n");

  // The link itself is replaced by a new file; what it pointed to stays.
  expect_success(place({"src", "link-to-other"}));
  expect_placed("link-to-other", "source\n");
  EXPECT_EQ(read_file(path("other")), "other\n");
  EXPECT_EQ(octal(inspect(path("other")).mode), "0644");

  // A dangling link is not removed: the file it names is created.
  expect_success(place({"src", "dangling"}));
  EXPECT_EQ(inspect(path("dangling")).type, 'l');
  expect_placed("target", "source\n");
}

// A dangling link is followed through a chain of links, each taken relative
// to its own directory or absolute, up to 40 links (the system's own bound),
// and the links stay; a chain of 41 cannot be resolved and is replaced.
TEST_F(Placing, DanglingLinkChainsAreFollowedAsTheSystemWould) {
  ASSERT_EQ(mkdir(path("d/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub/b", path("d/a").c_str()), 0);
  ASSERT_EQ(symlink("c", path("d/sub/b").c_str()), 0);
  expect_success(place({"src", "d/a"}));
  expect_placed("d/sub/c", "source\n");
  EXPECT_EQ(inspect(path("d/a")).type, 'l');
  EXPECT_EQ(inspect(path("d/sub/b")).type, 'l');

  ASSERT_EQ(symlink(path("absolute").c_str(), path("abs").c_str()), 0);
  expect_success(place({"src", "abs"}));
  expect_placed("absolute", "source\n");
  // An absolute text further down the chain is not taken relative to the
  // directory of the link that holds it.
  ASSERT_EQ(symlink("sub/abs", path("d/to-abs").c_str()), 0);
  ASSERT_EQ(symlink(path("from-sub").c_str(), path("d/sub/abs").c_str()), 0);
  expect_success(place({"src", "d/to-abs"}));
  expect_placed("from-sub", "source\n");

  for (int links : {40, 41}) {
    SCOPED_TRACE(links);
    std::string chain = "chain" + std::to_string(links) + "-";
    for (int i = 1; i <= links; ++i) {
      std::string next = i == links ? chain + "end" : chain + std::to_string(i + 1);
      ASSERT_EQ(symlink(next.c_str(), path(chain + std::to_string(i)).c_str()), 0);
    }
    command_result result = place({"src", chain + "1"});
    if (links == 40) {
      expect_success(result);
      expect_placed(chain + "end", "source\n");
    } else {
      // Beyond the bound the link cannot be resolved: it is replaced like a
      // link to a file, and the chain is not followed.
      expect_success(result);
      expect_placed(chain + "1", "source\n");
      EXPECT_EQ(inspect(path(chain + "2")).type, 'l');
      EXPECT_FALSE(inspect(path(chain + "end")).exists);
    }
  }
}

// Links on the way to DEST's directory and to a source are followed through
// 40 links, as the system follows them (`cat` agrees), and 41 are a loop.
TEST_F(Placing, LinkChainsOnTheWayAreFollowedAsTheSystemWould) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
  for (int links : {40, 41}) {
    SCOPED_TRACE(links);
    std::string chain = "chain" + std::to_string(links) + "-";
    for (int i = 1; i <= links; ++i) {
      std::string next = i == links ? "real" : chain + std::to_string(i + 1);
      ASSERT_EQ(symlink(next.c_str(), path(chain + std::to_string(i)).c_str()), 0);
    }
    std::string via = chain + "1/";
    bool system_follows = script("cat " + via + "../src >/dev/null 2>&1").status == 0;
    EXPECT_EQ(system_follows, links == 40);
    command_result into = place({"src", via + "placed"});
    command_result from = place({via + "../src", "copied"});
    if (links == 40) {
      expect_success(into);
      expect_placed("real/placed", "source\n");
      expect_success(from);
      expect_placed("copied", "source\n");
    } else {
      EXPECT_EQ(into.status, 1);
      EXPECT_EQ(into.err, "place: " + via + "placed: " + text_of(ELOOP) + "\n");
      EXPECT_EQ(from.status, 1);
      EXPECT_EQ(from.err, "place: " + via + "../src: " + text_of(ELOOP) + "\n");
      EXPECT_FALSE(inspect(path("real/placed")).exists);
    }
    unlink(path("copied").c_str());
    unlink(path("real/placed").c_str());
  }
}

// A descriptor of a directory the caller handed in leads into it, as the
// system follows /dev/fd's links: the first form's DEST and a source.
TEST_F(Placing, AHandedDirectoryDescriptorLeadsIntoIt) {
  command_result result = script(
      "exec 3<d && (exec -a place \"$PLACE\" -m 644 src /dev/fd/3/placed) && "
      "(exec -a place \"$PLACE\" /dev/fd/3/placed copied)");
  expect_success(result);
  expect_placed("d/placed", "source\n", 0644);
  expect_placed("copied", "source\n");
}

struct refusal_case {
  std::vector<std::string> args;
  std::string err;
  std::string untouched;  // a file that must still be there unchanged, if any
};

// Dangling links that lead into another directory: each copy is made and
// linked there through a descriptor of its own, let go of once it is done,
// so that forty of them fit under a limit of thirty descriptors.
TEST_F(Placing, ManyDanglingLinksIntoAnotherDirectoryHoldNoDescriptor) {
  ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
  std::string sources;
  for (int i = 0; i < 40; ++i) {
    std::string name = "s" + std::to_string(i);
    write_file(path(name), name + "\n");
    ASSERT_EQ(symlink(("../t/" + name).c_str(), path("d/" + name).c_str()), 0);
    sources += " " + name;
  }
  command_result result = script("ulimit -n 30 && exec -a place \"$PLACE\" -m 644" + sources + " d");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expect_placed("t/s39", "s39\n", 0644);
  EXPECT_EQ(inspect(path("d/s39")).type, 'l');
}

TEST_F(Placing, RefusesWhatCannotBeCopied) {
  ASSERT_EQ(symlink("src", path("link-to-src").c_str()), 0);
  ASSERT_EQ(symlink("nowhere/x", path("to-nowhere").c_str()), 0);
  ASSERT_EQ(link(path("src").c_str(), path("hard-link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  write_file(path("file"), "file\n");
  ASSERT_EQ(mkdir(path("d/sub").c_str(), 0755), 0);
  const refusal_case cases[] = {
      {{"src", "link-to-src"}, "place: `src' and `link-to-src' are the same file\n", "link-to-src"},
      {{"src", "hard-link"}, "place: `src' and `hard-link' are the same file\n", "hard-link"},
      {{"src", "src"}, "place: `src' and `src' are the same file\n", "src"},
      {{"src", "d/../src"}, "place: `src' and `d/../src' are the same file\n", "src"},
      {{"src", "fifo"}, "place: `fifo' is not a regular file\n", ""},
      {{"d", "new"}, "place: `d' is not a regular file\n", ""},
      {{"fifo", "new"}, "place: `fifo' is not a regular file\n", ""},
      {{"missing", "new"}, "place: missing: " + text_of(ENOENT) + "\n", ""},
      {{"src", "nowhere/new"}, "place: nowhere/new: " + text_of(ENOENT) + "\n", ""},
      // The caller's dangling link into a directory that is not there.
      {{"src", "to-nowhere"}, "place: to-nowhere: " + text_of(ENOENT) + "\n", ""},
      // The source is examined before DEST's directory is looked up, and
      // -D makes nothing for a source that cannot be placed.
      {{"d", "nowhere/new"}, "place: `d' is not a regular file\n", ""},
      {{"fifo", "nowhere/new"}, "place: `fifo' is not a regular file\n", ""},
      {{"missing", "nowhere/new"}, "place: missing: " + text_of(ENOENT) + "\n", ""},
      {{"-D", "d", "made/new"}, "place: `d' is not a regular file\n", ""},
      {{"-D", "missing", "made/new"}, "place: missing: " + text_of(ENOENT) + "\n", ""},
      {{"file/", "new"}, "place: file/: " + text_of(ENOTDIR) + "\n", ""},
      // A directory where the copy would go; "d/" shows the '/' that is always added.
      {{"sub", "d/"}, "place: `d//sub' is not a regular file\n", ""},
      {{"x/sub", "d"}, "place: x/sub: " + text_of(ENOENT) + "\n", ""},
      // The copy would land on a link to a directory.
      {{"src", "x"}, "place: `x/src' is not a regular file\n", ""},
      // A file on the way, past a link: the system's word for it.
      {{"src", "dl/file/new"}, "place: dl/file/new: " + text_of(ENOTDIR) + "\n", ""},
      {{"dl/file/x", "new"}, "place: dl/file/x: " + text_of(ENOTDIR) + "\n", ""},
      {{"src", "loop/new"}, "place: loop/new: " + text_of(ELOOP) + "\n", ""},
  };
  ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
  ASSERT_EQ(symlink("d", path("dl").c_str()), 0);
  write_file(path("d/file"), "file\n");
  ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../d", path("x/src").c_str()), 0);
  write_file(path("sub"), "sub\n");
  for (const refusal_case& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    command_result result = place(row.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.err);
    EXPECT_FALSE(inspect(path("new")).exists);
    EXPECT_FALSE(inspect(path("made")).exists);
    if (!row.untouched.empty()) {
      EXPECT_EQ(read_file(path(row.untouched)), "source\n");
    }
  }
  EXPECT_EQ(inspect(path("link-to-src")).type, 'l');
  EXPECT_EQ(inspect(path("x/src")).type, 'l');
  EXPECT_EQ(inspect(path("fifo")).type, 'p');
}

TEST_F(Placing, IntoDirectoryUsesTheLastComponentWithASlashAlwaysInserted) {
  ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("a/b").c_str(), 0755), 0);
  write_file(path("a/b/prog"), "prog\n");
  // d/ is opened once; the copy is staged in it and published there as
  // prog, which the run calls d//prog.
  command_result result;
  std::vector<std::string> calls = traced({"-v", "a/b/prog", "d/"}, "openat,linkat", {}, &result);
  std::erase_if(calls, [](const std::string& call) {
    return call.rfind("openat(AT_FDCWD, \"/", 0) == 0;  // the loader's, and /proc
  });
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].substr(0, calls[0].find(" = ")),
            "openat(AT_FDCWD, \"d/\", O_RDONLY|O_CLOEXEC|O_PATH|O_DIRECTORY)");
  EXPECT_EQ(calls[1].substr(0, calls[1].find(" = ")),
            "openat(AT_FDCWD, \"a/b/prog\", O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC)");
  EXPECT_EQ(calls[2].substr(0, calls[2].find(" = ")),
            "openat(<T/d>, \".\", O_RDWR|O_NONBLOCK|O_CLOEXEC|O_TMPFILE, 0755)");
  EXPECT_EQ(staged_names(calls[3]), "linkat(<staged>, \"\", <T/d>, \"prog\", AT_EMPTY_PATH) = 0");
  EXPECT_EQ(result.out, "'a/b/prog' -> 'd//prog'\n");
  expect_placed("d/prog", "prog\n");

  write_file(path("second"), "2\n");
  expect_success(place({"-m", "640", "a/b/prog", "second", "d"}));
  expect_placed("d/prog", "prog\n", 0640);
  expect_placed("d/second", "2\n", 0640);

  // A source with a trailing '/' has no name to place under.
  result = place({"a/", "d"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: `a/' is not a regular file\n");
}

// Ownership is changed only where it is not already right: a file this run
// created belongs to the caller. Both go to the staged copy, before it gets
// its name; a copy is made with its mode where nothing can clear it, and set
// to it after its owner where set-id bits must survive that.
TEST_F(Placing, ChangesOwnershipOnlyWhenAskedOrWhenOverwritingInPlace) {
  struct chown_case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  // -o and -g name the caller's own ids, which any caller may give.
  const std::string me = std::to_string(getuid());
  const std::string my_group = std::to_string(getgid());
  const std::string own = me + ", " + my_group;
  const chown_case cases[] = {
      {{"src", "new"}, {}},
      {{"-m", "600", "-o", me, "src", "new"}, {"fchown(<staged>, " + own + ") = 0"}},
      {{"-g", my_group, "-m", "2755", "src", "new"},
       {"fchown(<staged>, " + own + ") = 0", "fchmod(<staged>, 02755) = 0"}},
  };
  const std::string published = "linkat(<staged>, \"\", AT_FDCWD, \"new\", AT_EMPTY_PATH) = 0";
  for (const chown_case& row : cases) {
    SCOPED_TRACE(row.args.size());
    unlink(path("new").c_str());
    command_result result;
    std::vector<std::string> expected = row.calls;
    expected.push_back(published);
    std::vector<std::string> calls =
        traced(row.args, "chown,chmod,fchown,fchmod,linkat", {}, &result);
    for (std::string& call : calls) {
      call = staged_names(call);
    }
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

// As an unprivileged caller: a destination in a directory the caller may not
// write is rewritten in place (the same file), and then its ownership must
// be set as well.
TEST_F(Placing, OverwritesInPlaceWhatItCannotRemove) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
  write_file(path("locked/mine"), "old\n", 0644);
  ASSERT_EQ(chown(path("locked/mine").c_str(), unprivileged_id, unprivileged_id), 0);
  write_file(path("locked/roots"), "old root\n", 0666);
  command_options options;
  options.unprivileged = true;

  command_result result;
  ino_t inode = inspect(path("locked/mine")).inode;
  std::vector<std::string> calls = traced({"-m", "640", "src", "locked/mine"},
                                          "chown,chmod,fchown,fchmod,rename", options, &result);
  std::vector<std::string> expected = {"fchown(<T/locked/mine>, 65534, 65534) = 0",
                                       "fchmod(<T/locked/mine>, 0640) = 0"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(result.status, 0) << result.err;
  expect_placed("locked/mine", "source\n", 0640);
  EXPECT_EQ(inspect(path("locked/mine")).inode, inode);
  EXPECT_EQ(list_directory(path("locked")), "mine roots");  // nothing staged
  // So is a stream the caller pipes in, read once, from where it stands.
  result = script("echo piped | exec -a place \"$PLACE\" -m 640 /dev/stdin locked/mine", options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expect_placed("locked/mine", "piped\n", 0640);
  EXPECT_EQ(inspect(path("locked/mine")).inode, inode);

  // Another user's file: both changes are refused, and one diagnostic says so.
  result = place({"-m", "640", "src", "locked/roots"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: locked/roots: " + text_of(EPERM) + "\n");
  expect_placed("locked/roots", "source\n", 0666);
  EXPECT_EQ(inspect(path("locked/roots")).uid, 0u);

  // Another user's file the caller may not write either: refused at once,
  // with the system's word for it, and left as it was.
  write_file(path("locked/closed"), "closed\n", 0644);
  result = place({"-m", "640", "src", "locked/closed"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: locked/closed: " + text_of(EACCES) + "\n");
  expect_placed("locked/closed", "closed\n", 0644);

  // A link there is no file to rewrite: dangling into a directory the
  // caller may write, its target is created; leading to a file, it is to be
  // replaced, and the directory's refusal is reported as the system words
  // it, also for root's link in a sticky directory.
  ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("sticky").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  write_file(path("open/file"), "kept\n", 0666);
  ASSERT_EQ(symlink("../open/new", path("locked/dangling").c_str()), 0);
  ASSERT_EQ(symlink("../open/file", path("locked/to-file").c_str()), 0);
  ASSERT_EQ(symlink("../open/file", path("sticky/to-file").c_str()), 0);
  result = place({"-m", "640", "src", "locked/dangling"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  expect_placed("open/new", "source\n", 0640);
  EXPECT_EQ(inspect(path("open/new")).uid, unprivileged_id);
  for (const auto& [link, error] :
       {std::pair{"locked/to-file", EACCES}, {"sticky/to-file", EPERM}}) {
    result = place({"-m", "640", "src", link}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "place: " + std::string(link) + ": " + text_of(error) + "\n");
    EXPECT_EQ(inspect(path(link)).type, 'l');
  }
  expect_placed("open/file", "kept\n", 0666);
  EXPECT_EQ(list_directory(path("sticky")), "to-file");

  // Root's file in a sticky directory cannot be replaced, but may be
  // written: it is rewritten in place from the finished copy, whatever mode
  // the copy was given, even one its owner may not read.
  for (const char* mode : {"644", "200"}) {
    SCOPED_TRACE(mode);
    write_file(path("sticky/roots"), "old root\n", 0666);
    result = place({"-m", mode, "src", "sticky/roots"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "place: sticky/roots: " + text_of(EPERM) + "\n");
    expect_placed("sticky/roots", "source\n", 0666);
    EXPECT_EQ(list_directory(path("sticky")), "roots to-file");
  }
}

// A failure is reported once, counts in the status, and gets no -v line:
// as an ordinary caller, -p with an owner that cannot be given; a DEST
// ending in '/' that is no directory; -D through a file. --no-target-directory
// is -T, not -t.
TEST_F(Placing, AReportedFailureCounts) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  write_file(path("f"), "a file\n");
  struct failure_case {
    std::vector<std::string> args;
    bool as_user;
    std::string err;
  };
  const failure_case cases[] = {
      {{"-v", "-p", "-o", "root", "src", "kept"}, true, "place: kept: " + text_of(EPERM) + "\n"},
      {{"-v", "src", "out/"}, false, "place: out/: " + text_of(EISDIR) + "\n"},
      {{"-v", "-D", "-t", "f/x", "src"}, false, "place: `f' exists but is not a directory\n"},
      {{"-v", "--no-target-directory", "src", "d"}, false, "place: `d' is not a regular file\n"},
  };
  for (const failure_case& row : cases) {
    SCOPED_TRACE(row.args[row.args.size() - 2] + " " + row.args.back());
    command_options options;
    options.unprivileged = row.as_user;
    command_result result = place(row.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.err);
  }
  EXPECT_FALSE(inspect(path("out")).exists);
  EXPECT_EQ(list_directory(path("d")), "");
}

// One failure, one diagnostic: as an ordinary caller, root's writable file
// in a sticky directory cannot be replaced and is rewritten in place, and
// the owner refused is reported once. An empty DEST is missing, not a
// directory; an empty strip program is refused before anything is done.
TEST_F(Placing, AFailureIsReportedOnce) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(mkdir(path("sticky").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  write_file(path("sticky/rootfile"), "old\n", 0666);
  command_options as_user;
  as_user.unprivileged = true;
  command_result result = place({"-o", "root", "src", "sticky/rootfile"}, as_user);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: sticky/rootfile: " + text_of(EPERM) + "\n");
  expect_placed("sticky/rootfile", "source\n", 0666);
  EXPECT_EQ(list_directory(path("sticky")), "rootfile");

  result = place({"src", ""});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: : " + text_of(ENOENT) + "\n");
  result = place({"-s", "--strip-program=", "src", "new"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: the strip program may not be empty\n");
  EXPECT_FALSE(inspect(path("new")).exists);
}

// As an unprivileged caller naming another owner or group: the change is
// refused and reported, and the set-user-id and set-group-id bits, asked for
// that owner or group, are not given to the caller's file. With owner and
// group that can be given, they are.
TEST_F(Placing, SetIdBitsAreGivenOnlyWithTheirOwner) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  struct setid_case {
    std::vector<std::string> args;
    std::string err;
    unsigned mode;
  };
  const setid_case cases[] = {
      {{"-m", "4755", "-o", "root"}, "place: open/f: " + text_of(EPERM) + "\n", 0755},
      {{"-m", "2755", "-g", "root"}, "place: open/f: " + text_of(EPERM) + "\n", 0755},
      {{"-m", "7755", "-o", "0", "-g", "0"}, "place: open/f: " + text_of(EPERM) + "\n", 01755},
      {{"-m", "6755", "-o", "65534", "-g", "65534"}, "", 06755},
  };
  command_options options;
  options.unprivileged = true;
  for (const setid_case& row : cases) {
    SCOPED_TRACE(row.args[1]);
    unlink(path("open/f").c_str());
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"src", "open/f"});
    command_result result = place(args, options);
    EXPECT_EQ(result.status, row.err.empty() ? 0 : 1);
    EXPECT_EQ(result.err, row.err);
    expect_placed("open/f", "source\n", row.mode);
    EXPECT_EQ(inspect(path("open/f")).uid, unprivileged_id);
  }
}

// The same file is the same device and inode: the first files of two fresh
// file systems share an inode number and are still two files. (Two tmpfs in
// a mount namespace of the run's own.)
TEST_F(Placing, FilesWithOneInodeNumberOnTwoFileSystemsAreTwoFiles) {
  SKIP_UNLESS_ROOT("mount file systems in a private mount namespace");
  command_result result = script(
      "mkdir m1 m2 && unshare -m bash -c 'mount -t tmpfs tmpfs m1 && mount -t tmpfs tmpfs m2 &&\n"
      "  echo one > m1/f && echo two > m2/f &&\n"
      "  [ $(stat -c %i m1/f) = $(stat -c %i m2/f) ] || { echo \"inode numbers differ\"; exit; }\n"
      "  \"$PLACE\" m1/f m2/f; echo \"status $?\"; cat m2/f'");
  EXPECT_EQ(result.out, "status 0\none\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(Placing, ASourceThatCannotBeReadLeavesTheDestinationAsItWas) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  write_file(path("secret"), "secret\n", 0600);
  write_file(path("open/dest"), "old\n", 0644);
  command_options options;
  options.unprivileged = true;
  command_result result = place({"secret", "open/dest"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: secret: " + text_of(EACCES) + "\n");
  expect_placed("open/dest", "old\n", 0644);
  EXPECT_EQ(list_directory(path("open")), "dest");
}

class Stripping : public Placing {
 protected:
  // A strip that records its arguments and what the file looked like when it
  // ran, then changes the file.
  void SetUp() override {
    Placing::SetUp();
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/strip"),
               "#!/bin/sh\n"
               "printf '%s|' \"$#\" \"$@\" >> \"$STRIP_LOG\"\n"
               "stat -c '%a %u' -- \"$1\" >> \"$STRIP_LOG\"\n"
               "printf stripped > \"$1\"\n",
               0755);
    options.environment = {"PATH=" + path("bin") + ":/usr/bin:/bin", "STRIP_LOG=" + path("log")};
  }

  command_options options;
};

TEST_F(Stripping, RunsStripOnTheCopyBeforeItsAttributesAreSet) {
  SKIP_UNLESS_ROOT("give the copy to another user");
  command_result result = place({"-s", "-m", "644", "-o", "65534", "src", "d"}, options);
  expect_success(result);
  // strip is given the copy in its private directory beside the
  // destination, through that directory's descriptor.
  EXPECT_EQ(staged_names(read_file(path("log"))), "1|/proc/self/fd/N/src|600 0\n");
  EXPECT_EQ(list_directory(path("d")), "src");
  expect_placed("d/src", "stripped", 0644);
  EXPECT_EQ(inspect(path("d/src")).uid, unprivileged_id);
}

TEST_F(Stripping, NeverPassesAPathThatStripCouldTakeForAnOption) {
  ASSERT_EQ(mkdir(path("-d").c_str(), 0755), 0);
  expect_success(place({"--strip", "src", "--", "-x"}, options));
  expect_success(place({"-s", "src", "--", "-d"}, options));
  const std::string me = std::to_string(getuid());
  EXPECT_EQ(staged_names(read_file(path("log"))),
            "1|/proc/self/fd/N/-x|600 " + me + "\n1|/proc/self/fd/N/src|600 " + me + "\n");
  expect_placed("-x", "stripped");
}

// A run whose real and effective users differ (a set-user-id wrapper): strip
// runs as that too (a shell keeps it with -p), and its new file, which
// belongs to the effective user, is the one published.
TEST_F(Stripping, StripsOutputIsTakenWhenRealAndEffectiveUsersDiffer) {
  SKIP_UNLESS_ROOT("run the command with a real uid of 65534 and an effective uid of 0");
  write_file(path("bin/strip"),
             "#!/bin/sh -p\nprintf stripped > \"$1.new\" && mv \"$1.new\" \"$1\"\n", 0755);
  command_result result = script("PATH=" + path("bin") +
                                 ":/usr/bin:/bin setpriv --ruid=65534"
                                 " --euid=0 \"$PLACE\" -s -m 644 src d/out; echo \"status $?\"");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  expect_placed("d/out", "stripped", 0644);
  EXPECT_EQ(list_directory(path("d")), "out");
}

// strip is given the copy with no descriptor of it open, and of the run's
// others only its private directory, through which it names the copy.
TEST_F(Stripping, StripInheritsNoDescriptorOfTheCopy) {
  write_file(path("bin/strip"),
             "#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$STRIP_LOG\"\n",
             0755);
  expect_success(place({"-s", "src", "d"}, options));
  std::string open = staged_names(read_file(path("log")));
  size_t at = open.find(path("d/.place-XXXXXX\n"));
  ASSERT_NE(at, std::string::npos) << open;
  open.erase(at, path("d/.place-XXXXXX\n").size());
  EXPECT_EQ(open.find(path("d")), std::string::npos) << open;
  EXPECT_EQ(open.find(path("src")), std::string::npos) << open;
}

// -v tells each file placed, once, and none that was not: here the first
// strip removes itself, so that the second file's child cannot run it (and
// says so from a copy of the run's buffered output, which must already be
// empty).
TEST_F(Stripping, VerboseLinesComeOnceAndOnlyForWhatWasPlaced) {
  write_file(path("bin/strip"), "#!/bin/sh\n/bin/rm -f \"$0\"\n", 0755);
  write_file(path("second"), "2\n");
  options.environment = {"PATH=" + path("bin")};
  command_result result = place({"-v", "-s", "src", "second", "d"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "'src' -> 'd/src'\n");
  EXPECT_EQ(result.err,
            "place: cannot run strip: " + text_of(ENOENT) + "\nplace: cannot strip `d/second'\n");
  EXPECT_FALSE(inspect(path("d/second")).exists);
}

// --strip-program names the program -s runs instead of strip: found on the
// PATH, or by its path; abbreviated as any long option; without -s nothing
// is run.
TEST_F(Stripping, AStripProgramRunsInsteadOfStrip) {
  ASSERT_EQ(mkdir(path("tools").c_str(), 0755), 0);
  write_file(path("bin/cross-strip"), "#!/bin/sh\nprintf cross > \"$1\"\n", 0755);
  write_file(path("tools/own-strip"), "#!/bin/sh\nprintf own > \"$1\"\n", 0755);
  struct program_case {
    std::vector<std::string> args;
    std::string contents;
  };
  const program_case cases[] = {
      {{"-s", "--strip-program=cross-strip"}, "cross"},
      {{"--strip-program", path("tools/own-strip"), "-s"}, "own"},
      {{"-s", "--strip-p=tools/own-strip"}, "own"},
      {{"--strip-program=cross-strip"}, "source\n"},
  };
  // A relative entry of the PATH is taken from the caller's working
  // directory, as the shell takes it, though strip runs elsewhere.
  command_options relative = options;
  relative.environment = {"PATH=tools:/usr/bin:/bin"};
  unlink(path("out").c_str());
  expect_success(place({"-s", "--strip-program=own-strip", "src", "out"}, relative));
  expect_placed("out", "own");
  for (const program_case& row : cases) {
    SCOPED_TRACE(row.args.front() + " " + row.args.back());
    unlink(path("out").c_str());
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"src", "out"});
    expect_success(place(args, options));
    expect_placed("out", row.contents);
  }
  EXPECT_FALSE(inspect(path("log")).exists) << "strip ran";
  // A program that is not there fails the file, as strip would, and is
  // named.
  command_result result = place({"-s", "--strip-program=missing-strip", "src", "out"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: cannot run `missing-strip': " + text_of(ENOENT) +
                            "\nplace: cannot strip `out'\n");
  expect_placed("out", "source\n");
}

// strip is found on the PATH as the caller's shell would find it: an empty
// entry is the working directory; an entry that is a file, or a match that
// cannot be run, does not end the search; a program without "#!" is run by
// /bin/sh, given the path it was found at.
TEST_F(Stripping, TheProgramIsFoundAsTheCallerWouldFindIt) {
  for (const char* made : {"here", "noexec", "plain"}) {
    ASSERT_EQ(mkdir(path(made).c_str(), 0755), 0);
  }
  write_file(path("here/strip"), "#!/bin/sh\nprintf here > \"$1\"\n", 0755);
  write_file(path("noexec/strip"), "#!/bin/sh\nprintf noexec > \"$1\"\n", 0644);
  write_file(path("afile"), "not a directory\n", 0644);
  // No "#!": the shell runs it, with $0 the path found.
  write_file(path("plain/strip"), "printf '%s' \"$0\" > \"$1\"\n", 0755);
  struct search_case {
    std::string path_variable;
    std::string directory;  // where place runs, below the test's directory
    std::string contents;
  };
  const search_case cases[] = {
      {":/usr/bin:/bin", "here", "here"},
      {"/nonexistent:", "here", "here"},
      {path("afile") + ":" + path("here") + ":/usr/bin:/bin", "", "here"},
      {path("noexec") + ":" + path("here") + ":/usr/bin:/bin", "", "here"},
      {"plain:/usr/bin:/bin", "", "plain/strip"},
  };
  for (const search_case& row : cases) {
    SCOPED_TRACE(row.path_variable);
    command_options search;
    search.environment = {"PATH=" + row.path_variable};
    search.directory = row.directory.empty() ? dir : path(row.directory);
    unlink(path("out").c_str());
    command_result result = place({"-s", "-m", "644", path("src"), path("out")}, search);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_placed("out", row.contents, 0644);
  }
}

// A strip that cannot be run, fails or is killed fails the run: each file
// is reported (strip's own messages come first), nothing unstripped is
// published, what stood at the name stays, and the next operand is tried.
TEST_F(Stripping, AStripThatFailsFailsTheRunAndKeepsWhatWasThere) {
  struct failing_case {
    std::string strip;  // bin/strip's body, or empty for none on the PATH
    std::string said;   // what the run says before each "cannot strip"
  };
  const failing_case cases[] = {
      {"", "place: cannot run strip: " + text_of(ENOENT) + "\n"},
      {"echo 'strip: file format not recognized' >&2; exit 1",
       "strip: file format not recognized\n"},
      {"printf half > \"$1\"; kill -KILL $$", ""},
  };
  // A caller that ignores SIGCHLD must learn strip's outcome all the same.
  for (bool ignore_sigchld : {false, true}) {
    for (const failing_case& row : cases) {
      SCOPED_TRACE(row.strip + (ignore_sigchld ? " (SIGCHLD ignored)" : ""));
      clear_directory(dir);
      options.ignore_sigchld = ignore_sigchld;
      ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
      if (!row.strip.empty()) {
        write_file(path("bin/strip"), "#!/bin/sh\n" + row.strip + "\n", 0755);
      }
      write_file(path("src"), "source\n");
      write_file(path("second"), "2\n");
      write_file(path("d/src"), "old\n", 0644);
      options.environment = {"PATH=" + path("bin")};
      command_result result = place({"-s", "-m", "600", "src", "second", "d"}, options);
      EXPECT_EQ(result.status, 1);
      // One message per file: the failed child never goes on with the parent's work.
      EXPECT_EQ(result.err, row.said + "place: cannot strip `d/src'\n" + row.said +
                                "place: cannot strip `d/second'\n");
      expect_placed("d/src", "old\n", 0644);
      EXPECT_EQ(list_directory(path("d")), "src");
    }
  }
}

// Without /proc strip works inside the private directory on "./NAME": a
// child that cannot enter it runs no strip at all, which in the caller's
// working directory would strip the source of the same name.
TEST_F(Stripping, WithoutProcAChildThatCannotEnterItsDirectoryRunsNoStrip) {
  SKIP_UNLESS_ROOT("unmount /proc in a private mount namespace");
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs /proc";
#endif
  write_file(path("d/src"), "old\n", 0644);
  write_file(path("run"), "exec -a place \"$PLACE\" -s -m 600 src d\n");
  command_result result = script(
      "unshare -m bash -c 'umount -l /proc && exec strace -f -qq -o /dev/null"
      " -e inject=fchdir:error=EACCES bash run'",
      options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: cannot run strip: " + text_of(EACCES) +
                            "\nplace: cannot strip `d/src'\n");
  EXPECT_EQ(read_file(path("src")), "source\n");
  expect_placed("d/src", "old\n", 0644);
  EXPECT_EQ(list_directory(path("d")), "src");
}

// A file rewritten in place (the caller may write it, not its directory)
// is stripped before it is rewritten: the copy is finished in a private
// directory in $TMPDIR, and a strip that cannot be run, fails or is killed
// leaves the file as it was; one that succeeds gives it the stripped bytes.
// Nothing is left in $TMPDIR either way.
TEST_F(Stripping, InPlaceTheCopyIsStrippedBeforeTheFileIsRewritten) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  struct in_place_case {
    std::string strip;  // bin/strip's body, or empty for none on the PATH
    std::string err;
    std::string contents;  // of locked/mine afterwards
  };
  const in_place_case cases[] = {
      {"", "place: cannot run strip: " + text_of(ENOENT) + "\nplace: cannot strip `locked/mine'\n",
       "old\n"},
      {"exit 1", "place: cannot strip `locked/mine'\n", "old\n"},
      {"printf half > \"$1\"; kill -KILL $$", "place: cannot strip `locked/mine'\n", "old\n"},
      {"printf stripped > \"$1\"", "", "stripped"},
  };
  for (const in_place_case& row : cases) {
    SCOPED_TRACE(row.strip);
    clear_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("tmp").c_str(), 01777), 0);
    if (!row.strip.empty()) {
      write_file(path("bin/strip"), "#!/bin/sh\n" + row.strip + "\n", 0755);
    }
    write_file(path("src"), "source\n");
    write_file(path("locked/mine"), "old\n", 0644);
    ASSERT_EQ(chown(path("locked/mine").c_str(), unprivileged_id, unprivileged_id), 0);
    ino_t inode = inspect(path("locked/mine")).inode;
    command_options as_user;
    as_user.unprivileged = true;
    as_user.environment = {"PATH=" + path("bin"), "TMPDIR=" + path("tmp")};
    command_result result = place({"-s", "-m", "600", "src", "locked/mine"}, as_user);
    EXPECT_EQ(result.status, row.err.empty() ? 0 : 1);
    EXPECT_EQ(result.err, row.err);
    expect_placed("locked/mine", row.contents, row.err.empty() ? 0600 : 0644);
    EXPECT_EQ(inspect(path("locked/mine")).inode, inode);
    EXPECT_EQ(list_directory(path("tmp")), "");
    EXPECT_EQ(list_directory(path("locked")), "mine");
  }
}

// What strip leaves is taken only when it is a regular file: a link put in
// its place (to root's private file) is never followed, and a FIFO never
// waited on or published; DEST stays as it was.
TEST_F(Stripping, WhatStripLeavesMustBeARegularFile) {
  write_file(path("secret"), "secret\n", 0600);
  struct left_case {
    std::string strip;
    std::string err;
  };
  const left_case cases[] = {
      {"rm \"$1\" && ln -s " + path("secret") + " \"$1\"",
       "place: d/src: " + text_of(ELOOP) + "\n"},
      {"rm \"$1\" && mkfifo \"$1\"", "place: `d/src' is not a regular file\n"},
  };
  for (const left_case& row : cases) {
    SCOPED_TRACE(row.strip);
    write_file(path("bin/strip"), "#!/bin/sh\n" + row.strip + "\n", 0755);
    write_file(path("d/src"), "old\n", 0644);
    command_result result = script("timeout 20 bash -c 'PATH=" + path("bin") +
                                   ":/usr/bin:/bin exec -a place \"$PLACE\" -s -m 4755 src d'");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.err);
    expect_placed("d/src", "old\n", 0644);
    EXPECT_EQ(octal(inspect(path("secret")).mode), "0600");
    EXPECT_EQ(read_file(path("secret")), "secret\n");
    EXPECT_EQ(list_directory(path("d")), "src");
  }
}

// The run waits for strip itself, not for the first child to end: a child
// the run inherited ends first here, and strip's own change of the file must
// come before the mode is set. Waiting costs no processor time.
TEST_F(Stripping, TheWaitIsForStripAloneAndIdle) {
  write_file(path("bin/strip"), "#!/bin/sh\nsleep 1; chmod 600 \"$1\"\n", 0755);
  command_result result = script(
      "export PATH=\"$PWD/bin:$PATH\"\n"
      "(sleep 0.3 & exec \"$PLACE\" -s -m 644 src out)\n"
      "times >&2\n"
      "sleep 1.5; stat -c %a out\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "644\n");
  // The processor time of the run and its children (strip's sleep uses
  // none): the second line of `times`, "0m0.001s 0m0.002s".
  double minutes[2] = {};
  double seconds[2] = {};
  const char* children = strchr(result.err.c_str(), '\n');
  ASSERT_NE(children, nullptr) << result.err;
  ASSERT_EQ(
      sscanf(children + 1, "%lfm%lfs %lfm%lfs", &minutes[0], &seconds[0], &minutes[1], &seconds[1]),
      4)
      << result.err;
  EXPECT_LT(60 * (minutes[0] + minutes[1]) + seconds[0] + seconds[1], 0.5)
      << "the run kept the processor busy while strip ran";
}

// Through a dangling link, the link's target is created stripped, with its
// mode; the link stays.
TEST_F(Stripping, ThroughADanglingLinkTheTargetIsStrippedAndPlaced) {
  ASSERT_EQ(symlink("target", path("d/link").c_str()), 0);
  expect_success(place({"-s", "-m", "750", "src", "d/link"}, options));
  expect_placed("d/target", "stripped", 0750);
  EXPECT_EQ(inspect(path("d/link")).type, 'l');
  EXPECT_EQ(list_directory(path("d")), "link target");
  // An absolute link, with -D; and a destination whose path is longer than
  // the room kept for a staged path.
  ASSERT_EQ(mkdir(path("e").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("e/far").c_str(), path("d/absolute").c_str()), 0);
  expect_success(place({"-s", "-D", "-m", "750", "src", "d/absolute"}, options));
  expect_placed("e/far", "stripped", 0750);
  std::string deep = "deep";
  while (deep.size() < 600) {
    deep += "/" + std::string(50, 'x');
  }
  expect_success(place({"-s", "-D", "-m", "750", "src", deep + "/prog"}, options));
  expect_placed(deep + "/prog", "stripped", 0750);
  EXPECT_EQ(list_directory(path(deep)), "prog");
}

// Rewritten in place with -C and -s, the finished copy is compared and
// then, where it differs (here in its bytes alone, which are read for
// that), copied whole into the file from its start.
TEST_F(Stripping, InPlaceWithCompareTheWholeFinishedCopyIsWritten) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("tmp").c_str(), 01777), 0);
  ASSERT_EQ(chmod(path("tmp").c_str(), 01777), 0);
  write_file(path("locked/mine"), "old\n", 0644);
  ASSERT_EQ(chown(path("locked/mine").c_str(), unprivileged_id, unprivileged_id), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nprintf 'stripped %s' \"$(cat \"$1\")\" > \"$1\"\n",
             0755);
  command_options as_user;
  as_user.unprivileged = true;
  as_user.environment = {"PATH=" + path("bin") + ":/usr/bin:/bin", "TMPDIR=" + path("tmp")};
  for (const char* contents : {"first", "fir2t"}) {
    SCOPED_TRACE(contents);
    write_file(path("src"), contents);
    command_result result = place({"-v", "-C", "-s", "-m", "600", "src", "locked/mine"}, as_user);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "'src' -> 'locked/mine'\n");
    expect_placed("locked/mine", std::string("stripped ") + contents, 0600);
    // Again: already what it would be, so left alone.
    result = place({"-v", "-C", "-s", "-m", "600", "src", "locked/mine"}, as_user);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(list_directory(path("tmp")), "");
}

// With -C and -s where the name turns out not to be replaceable (it is
// bind-mounted over), a file with the stripped bytes and the mode but the
// owner and group the other way round differs from the finished copy, and
// is rewritten in place with them.
TEST_F(Stripping, InPlaceWithCompareOwnerAndGroupEachCount) {
  SKIP_UNLESS_ROOT("mount over a file in a private mount namespace");
  write_file(path("d/f"), "old\n", 0644);
  write_file(path("mounted"), "stripped", 0644);
  ASSERT_EQ(chown(path("mounted").c_str(), 1, 2), 0);
  command_result result = script(
      "export PATH=\"$PWD/bin:$PATH\" STRIP_LOG=\"$PWD/log\"\n"
      "unshare -m bash -c 'mount --bind mounted d/f && exec -a place \"$PLACE\" -C -s -o 2 -g 1"
      " -m 644 src d/f'; echo \"status $?\"");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  file_info rewritten = inspect(path("mounted"));
  EXPECT_EQ(rewritten.uid, 2u);
  EXPECT_EQ(rewritten.gid, 1u);
  EXPECT_EQ(read_file(path("mounted")), "stripped");
  EXPECT_EQ(read_file(path("d/f")), "old\n");
}

// What strip leaves beside its copy (a log, a directory of temporary
// files) goes with the private directory: beside DEST, and in $TMPDIR where
// the file is rewritten in place.
TEST_F(Stripping, WhatStripLeavesBesideItsCopyGoesWithIt) {
  write_file(path("bin/strip"),
             "#!/bin/sh\nprintf stripped > \"$1\"; echo log > \"$1.log\"\n"
             "mkdir \"$1.d\" && echo tmp > \"$1.d/t\"\n",
             0755);
  expect_success(place({"-s", "src", "d"}, options));
  expect_placed("d/src", "stripped");
  EXPECT_EQ(list_directory(path("d")), "src");
  if (!running_as_root()) {
    return;  // the rewrite in place needs a directory the caller may not write
  }
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("tmp").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("tmp").c_str(), 01777), 0);
  write_file(path("locked/mine"), "old\n", 0644);
  ASSERT_EQ(chown(path("locked/mine").c_str(), unprivileged_id, unprivileged_id), 0);
  command_options as_user = options;
  as_user.unprivileged = true;
  as_user.environment.push_back("TMPDIR=" + path("tmp"));
  expect_success(place({"-s", "-m", "644", "src", "locked/mine"}, as_user));
  expect_placed("locked/mine", "stripped", 0644);
  EXPECT_EQ(list_directory(path("tmp")), "");
  EXPECT_EQ(list_directory(path("locked")), "mine");
}

// Before a rewrite in place the copy is stripped where the caller may
// write: with -C it is compared with the owner, group and mode the command
// line asks for (not DEST's), and without -C an equal DEST is still
// rewritten; $TMPDIR may be on another file system or empty, and forty
// operands under a limit of thirty descriptors all get there.
TEST_F(Stripping, InPlaceTheCommandLineDecides) {
  SKIP_UNLESS_ROOT("run the command as uid 65534");
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\nprintf 'stripped %s' \"$(cat \"$1\")\" > \"$1\"\n",
             0755);
  write_file(path("src"), "same");
  auto mine = [&](const std::string& name, unsigned mode) {
    write_file(path("locked/" + name), "stripped same", mode);
    ASSERT_EQ(chown(path("locked/" + name).c_str(), unprivileged_id, unprivileged_id), 0);
  };
  command_options as_user;
  as_user.unprivileged = true;
  // (The caller's own $TMPDIR may be one uid 65534 cannot reach.)
  as_user.environment = {"PATH=" + path("bin") + ":/usr/bin:/bin", "TMPDIR"};
  // Equal bytes, another mode: the command line's mode is what is compared.
  mine("a", 0644);
  expect_success(place({"-C", "-s", "-m", "600", "src", "locked/a"}, as_user));
  expect_placed("locked/a", "stripped same", 0600);
  // Equal bytes and the command line's mode: left alone, though the copy
  // finished elsewhere has a mode of its own.
  mine("c", 0644);
  struct stat unchanged;
  ASSERT_EQ(stat(path("locked/c").c_str(), &unchanged), 0);
  usleep(20000);
  expect_success(place({"-C", "-s", "-m", "644", "src", "locked/c"}, as_user));
  struct stat left;
  ASSERT_EQ(stat(path("locked/c").c_str(), &left), 0);
  EXPECT_TRUE(left.st_mtim.tv_sec == unchanged.st_mtim.tv_sec &&
              left.st_mtim.tv_nsec == unchanged.st_mtim.tv_nsec)
      << "rewritten";
  // Without -C, equal still means rewritten.
  mine("b", 0600);
  struct stat before;
  ASSERT_EQ(stat(path("locked/b").c_str(), &before), 0);
  usleep(20000);
  for (const std::string& temporary : {std::string("/dev/shm"), std::string()}) {
    SCOPED_TRACE("TMPDIR=" + temporary);
    command_options with_tmp = as_user;
    with_tmp.environment.push_back("TMPDIR=" + temporary);
    expect_success(place({"-s", "-m", "600", "src", "locked/b"}, with_tmp));
    struct stat after;
    ASSERT_EQ(stat(path("locked/b").c_str(), &after), 0);
    EXPECT_FALSE(after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                 after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << "not rewritten";
    expect_placed("locked/b", "stripped same", 0600);
    before = after;
    usleep(20000);
  }
  std::string operands;
  ASSERT_EQ(mkdir(path("s").c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) {
    mine("m" + std::to_string(i), 0644);
    write_file(path("s/m" + std::to_string(i)), "same");
    operands += " s/m" + std::to_string(i);
  }
  command_result result = script(
      "export PATH=\"$PWD/bin:$PATH\"; unset TMPDIR; ulimit -n 30 && setpriv --reuid=65534 "
      "--regid=65534 --clear-groups \"$PLACE\" -s -m 644" + operands + " locked; echo \"status $?\"");
  EXPECT_EQ(result.out, "status 0\n");
  EXPECT_EQ(result.err, "");
  expect_placed("locked/m39", "stripped same", 0644);
}

// A dangling link whose text has a directory part longer than the staged
// path's room (600 bytes): the target is staged, stripped and placed there
// (the sanitizer build checks every byte of the path written on the way).
TEST_F(Stripping, ThroughALinkWithALongDirectoryPart) {
  std::string part;
  for (int i = 0; i < 6; ++i) {
    part += (i == 0 ? "" : "/") + std::string(99, static_cast<char>('a' + i));
  }
  ASSERT_EQ(part.size(), 599u);
  ASSERT_EQ(script("mkdir -p " + part).status, 0);
  ASSERT_EQ(symlink((part + "/target").c_str(), path("dl").c_str()), 0);
  expect_success(place({"-s", "-m", "640", "src", "dl"}, options));
  expect_placed(part + "/target", "stripped", 0640);
  EXPECT_EQ(list_directory(path(part)), "target");
  EXPECT_EQ(inspect(path("dl")).type, 'l');
}

// A caller that ignores SIGCHLD leaves no child to wait for: the wait must
// still end.
TEST_F(Stripping, WaitEndsWhenNoChildIsLeft) {
  options.ignore_sigchld = true;
  expect_success(place({"-s", "src", "new"}, options));
  EXPECT_EQ(staged_names(read_file(path("log"))),
            "1|/proc/self/fd/N/new|600 " + std::to_string(getuid()) + "\n");
  expect_placed("new", "stripped");
}

}  // namespace
