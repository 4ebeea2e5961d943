// Every system call on the placement and directory paths made to fail, one at
// a time, with strace's fault injection aimed at the file concerned: the
// diagnostic, the exit status, what is left on disk, that later operands are
// still done (or, after a fatal failure, not), and that no descriptor is left
// open.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

// A file as a row expects to find it afterwards.
struct expected_file {
  std::string name;
  bool exists;
  unsigned mode = 0;
  std::string contents = "";
};

struct fault_case {
  std::string injection;            // SYSCALL:error=...:when=... for strace -e inject=;
                                    // several are separated by spaces
  std::string target;               // the paths aimed at (-P), separated by spaces, or empty
                                    // for any call
  std::vector<std::string> args;
  int status;
  std::string err;
  std::vector<expected_file> files;
  std::vector<std::string> left_open = {};  // files whose injected close never happened
};

class Faults : public cli_test {
 protected:
  // The same small tree for every row: two sources, a large one, a directory
  // with an existing read-only destination, a no-op strip.
  void lay_out_tree() {
    clear_directory(dir);
    write_file(path("a"), "alpha\n");
    write_file(path("b"), "beta\n");
    write_file(path("big"), big_contents());
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write_file(path("d/a"), "old\n", 0644);
    // Shows whether d/a was replaced (the link keeps the old file) or
    // rewritten in place (the link sees the new contents).
    ASSERT_EQ(link(path("d/a").c_str(), path("d/a-link").c_str()), 0);
    // strace aims at a path it can resolve when it starts, so the files whose
    // descriptors are aimed at exist beforehand.
    write_file(path("d/big"), "old\n", 0444);
    ASSERT_EQ(mkdir(path("x").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/strip"), "#!/bin/sh\n" + strip_body + "\n", 0755);
  }

  std::string strip_body = "exit 0";  // what the strip on the PATH does

  static std::string big_contents() {
    std::string contents(100000, '\0');
    for (size_t i = 0; i < contents.size(); ++i) {
      contents[i] = static_cast<char>('a' + i % 23);
    }
    return contents;
  }

  // Runs place under strace with `injection` aimed at `target`, the
  // descriptor check preloaded. Returns the result with strace's own notes
  // taken out of standard error; *left_open gets the descriptor check's lines.
  // Fails the test when an injection was asked for and none happened.
  command_result run_injected(const fault_case& row, std::vector<std::string>* left_open) {
    std::string log = path("fd.log");
    std::string trace = path("strace.log");
    unlink(log.c_str());
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", trace,
                                     "-E", "LD_PRELOAD=" FD_CHECK_LIBRARY,
                                     "-E", "FD_CHECK_LOG=" + log,
                                     "-E", "PATH=" + path("bin"),
                                     "-E", untraceable_leak_check_off() + ":verify_asan_link_order=0"};
    // A name is aimed at as given and, for the calls on its descriptors, as
    // the absolute path they name (strace resolves only names that exist
    // when it starts).
    std::istringstream targets(row.target);
    for (std::string target; targets >> target;) {
      argv.insert(argv.end(), {"-P", target, "-P", path(target)});
    }
    std::istringstream injections(row.injection);
    for (std::string injection; injections >> injection;) {
      argv.insert(argv.end(), {"-e", "inject=" + injection});
    }
    argv.push_back(place_binary());
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    command_options options;
    options.directory = dir;
    command_result result = run_command(argv, options);

    std::istringstream err(result.err);
    result.err.clear();
    for (std::string line; std::getline(err, line);) {
      if (line.rfind("strace: Requested path", 0) == 0) {
        continue;
      }
      // strace starts the command by its path: name it as the other tests do.
      if (line.rfind(std::string(place_binary()) + ":", 0) == 0) {
        line = "place" + line.substr(strlen(place_binary()));
      }
      result.err += line + "\n";
    }
    std::istringstream fds(read_file(log));
    left_open->clear();
    for (std::string line; std::getline(fds, line);) {
      left_open->push_back(line.substr(line.find(": ") + 2));
    }
    unlink(log.c_str());
    bool injected = read_file(trace).find("(INJECTED)") != std::string::npos;
    EXPECT_EQ(injected, !row.injection.empty()) << "strace did not inject as asked";
    unlink(trace.c_str());
    return result;
  }

  void check(const fault_case& row) {
    SCOPED_TRACE(row.injection + " on " + (row.target.empty() ? "any" : row.target));
    lay_out_tree();
    std::vector<std::string> left_open;
    command_result result = run_injected(row, &left_open);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.out, "");
    std::vector<std::string> expected_open;
    for (const std::string& name : row.left_open) {
      expected_open.push_back(path(name));
    }
    EXPECT_EQ(left_open, expected_open) << "descriptors left open";
    for (const expected_file& file : row.files) {
      SCOPED_TRACE(file.name);
      file_info info = inspect(path(file.name));
      EXPECT_EQ(info.exists, file.exists);
      if (file.exists) {
        EXPECT_EQ(octal(info.mode), octal(file.mode));
        std::string contents = read_file(path(file.name));
        EXPECT_TRUE(contents == file.contents)
            << contents.size() << " bytes, expected " << file.contents.size();
      }
    }
  }
};

const std::vector<std::string> two_into_d = {"-m", "644", "a", "b", "d"};
// Refuses the clone and the copy inside the kernel, so that the bytes go
// through the read and write loop, whose calls a row aims at.
const std::string to_the_loop = "ioctl:error=ENOTTY copy_file_range:error=ENOSYS ";
const expected_file b_placed = {"d/b", true, 0644, "beta\n"};
const expected_file a_untouched = {"d/a", true, 0644, "old\n"};
const expected_file a_removed = {"d/a", false};
const expected_file a_placed = {"d/a", true, 0644, "alpha\n"};
const expected_file a_private_empty = {"d/a", true, 0600, ""};
const expected_file a_private_full = {"d/a", true, 0600, "alpha\n"};

TEST_F(Faults, OnThePlacementPathAreReportedAndTheNextOperandIsStillPlaced) {
  std::vector<fault_case> cases;
  // Status of the source: the operand is refused, nothing is touched.
  for (int error : {ENOENT, EACCES, ELOOP, ENAMETOOLONG, ENOTDIR, EIO}) {
    cases.push_back({"newfstatat:error=" + std::string(strerrorname_np(error)) + ":when=1", "a",
                     two_into_d, 1, "place: a: " + text_of(error) + "\n",
                     {a_untouched, b_placed}});
  }
  // Status of the opened source, after the destination was removed.
  cases.push_back({"newfstatat:error=EIO:when=2", "a", two_into_d, 1,
                   "place: a: " + text_of(EIO) + "\n", {a_removed, b_placed}});
  // Status of the destination: it counts as absent, so it is not removed but
  // truncated and rewritten through the open.
  cases.push_back({"newfstatat:error=EACCES:when=1", "d/a", two_into_d, 0, "",
                   {a_placed, b_placed, {"d/a-link", true, 0644, "alpha\n"}}});
  // Removal: the copy overwrites the file in place, and then sets its owner.
  for (const char* error : {"EPERM", "EROFS", "EBUSY"}) {
    cases.push_back({std::string("unlink:error=") + error, "d/a", two_into_d, 0, "",
                     {a_placed, b_placed}});
  }
  // Rewriting in place: the file is examined on its descriptor and only then
  // truncated; a failure of either leaves it as it was.
  cases.push_back({"unlink:error=EPERM newfstatat:error=EIO:when=2", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_untouched, b_placed}});
  cases.push_back({"unlink:error=EPERM ftruncate:error=EIO", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_untouched, b_placed}});
  // A removal that finds the name gone leaves it free; something that
  // appears there before the creation is removed and the creation tried
  // again, a few times, and then reported.
  cases.push_back({"unlink:error=ENOENT:when=1", "d/a", two_into_d, 0, "",
                   {a_placed, b_placed, {"d/a-link", true, 0644, "old\n"}}});
  // Only EEXIST is tried again: another failure of a creation is reported
  // at once, also when it happens just once.
  for (int error : {ENOSPC, EACCES}) {
    cases.push_back({"openat:error=" + std::string(strerrorname_np(error)) + ":when=1", "d/a",
                     two_into_d, 1, "place: d/a: " + text_of(error) + "\n",
                     {a_removed, b_placed}});
  }
  cases.push_back({"openat:error=EEXIST:when=1", "d/a", two_into_d, 0, "", {a_placed, b_placed}});
  // The bound: a hundred creations in all.
  cases.push_back({"openat:error=EEXIST:when=1..99", "d/a", two_into_d, 0, "",
                   {a_placed, b_placed}});
  cases.push_back({"openat:error=EEXIST:when=1..100", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EEXIST) + "\n", {a_removed, b_placed}});
  // A removal that fails inside the loop is reported with its own error.
  cases.push_back({"openat:error=EEXIST:when=1 unlink:error=EACCES:when=2", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EACCES) + "\n", {a_removed, b_placed}});
  cases.push_back({"openat:error=EEXIST", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EEXIST) + "\n", {a_removed, b_placed}});
  // Opening the source, after the destination was removed.
  for (int error : {EACCES, EIO, ENOENT}) {
    cases.push_back({"openat:error=" + std::string(strerrorname_np(error)), "a", two_into_d, 1,
                     "place: a: " + text_of(error) + "\n", {a_removed, b_placed}});
  }
  // Creating the destination; the source is closed again.
  for (int error : {EACCES, EROFS, ENOSPC, EDQUOT, EISDIR}) {
    cases.push_back({"openat:error=" + std::string(strerrorname_np(error)), "d/a", two_into_d, 1,
                     "place: d/a: " + text_of(error) + "\n", {a_removed, b_placed}});
  }
  // Reading and writing: the partial copy stays, private.
  cases.push_back({to_the_loop + "read:error=EIO", "a d/a", two_into_d, 1,
                   "place: a: " + text_of(EIO) + "\n", {a_private_empty, b_placed}});
  for (int error : {ENOSPC, EDQUOT, EFBIG, EIO}) {
    cases.push_back({to_the_loop + "write:error=" + std::string(strerrorname_np(error)), "d/a",
                     two_into_d, 1, "place: d/a: " + text_of(error) + "\n",
                     {a_private_empty, b_placed}});
  }
  // Closing: both closes are tried, no attributes are set. (An injected
  // close never reaches the kernel, so that one descriptor stays open.)
  cases.push_back({"close:error=EIO", "a", two_into_d, 1, "place: a: " + text_of(EIO) + "\n",
                   {a_private_full, b_placed}, {"a"}});
  for (int error : {EDQUOT, ENOSPC, EIO}) {
    cases.push_back({"close:error=" + std::string(strerrorname_np(error)) + ":when=1", "d/a",
                     two_into_d, 1, "place: d/a: " + text_of(error) + "\n",
                     {a_private_full, b_placed}, {"d/a"}});
  }
  // The second descriptor that owner and mode go through: it cannot be made,
  // or it fails to close after them.
  cases.push_back({"fcntl:error=EMFILE", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EMFILE) + "\n", {a_private_full, b_placed}});
  cases.push_back({"close:error=EIO:when=2", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_placed, b_placed}, {"d/a"}});
  // Owner and mode: the mode is still set after a failed chown; one message,
  // with the later error.
  // (-o and -g give the caller's own ids, which any caller may give.)
  const std::string me = std::to_string(getuid());
  cases.push_back({"fchown:error=EPERM", "d/a", {"-o", me, "-m", "644", "a", "b", "d"}, 1,
                   "place: d/a: " + text_of(EPERM) + "\n", {a_placed, b_placed}});
  cases.push_back({"fchmod:error=EROFS", "d/a", two_into_d, 1,
                   "place: d/a: " + text_of(EROFS) + "\n", {a_private_full, b_placed}});
  // The source's times (-p): reported; owner and mode are set all the same.
  cases.push_back({"utimensat:error=EPERM", "d/a", {"-p", "-m", "644", "a", "b", "d"}, 1,
                   "place: d/a: " + text_of(EPERM) + "\n", {a_placed, b_placed}});
  // Comparing (-C): whatever cannot be compared counts as a difference, and
  // the file is placed as usual.
  for (const char* injection : {"openat:error=EACCES:when=1", "newfstatat:error=EIO:when=1"}) {
    cases.push_back({injection, "d/a", {"-C", "-m", "644", "a", "b", "d"}, 0, "",
                     {a_placed, b_placed}});
  }
  for (const fault_case& row : cases) {
    check(row);
  }
}

// Both ownership and mode fail: one diagnostic, carrying the later error.
TEST_F(Faults, OfChownAndChmodTogetherGiveOneDiagnostic) {
  check({"fchown:error=EPERM fchmod:error=EROFS", "d/a",
         {"-g", std::to_string(getgid()), "-m", "644", "a", "b", "d"}, 1,
         "place: d/a: " + text_of(EROFS) + "\n", {a_private_full, b_placed}});
}

TEST_F(Faults, AroundStripAreReportedAndOnlyFailingToForkEndsTheRun) {
  const std::vector<std::string> strip_two = {"-s", "-m", "644", "a", "b", "d"};
  const fault_case cases[] = {
      // No child process: the run ends at once; the copy keeps mode 0600 and b
      // is never looked at. (The copy's descriptor, held while strip would
      // run, goes with the process.)
      {"clone:error=EAGAIN", "", strip_two, 1,
       "place: cannot fork: " + text_of(EAGAIN) + "\n",
       {a_private_full, {"d/b", false}}, {"d/a"}},
      // What strip left cannot be opened or examined: nothing gets the
      // attributes.
      {"openat:error=EACCES:when=2", "d/a", strip_two, 1,
       "place: d/a: " + text_of(EACCES) + "\n", {a_private_full, b_placed}},
      {"newfstatat:error=EIO:when=2", "d/a", strip_two, 1,
       "place: d/a: " + text_of(EIO) + "\n", {a_private_full, b_placed}},
      // strip cannot be run: each child says so, the files get their attributes.
      {"execve:error=EACCES", "bin/strip", strip_two, 0,
       "place: cannot run strip: " + text_of(EACCES) + "\n"
       "place: cannot run strip: " + text_of(EACCES) + "\n",
       {a_placed, b_placed}},
      // A wait with no child left ends.
      {"wait4:error=ECHILD", "", strip_two, 0, "", {a_placed, b_placed}},
  };
  for (const fault_case& row : cases) {
    check(row);
  }
}

// An interrupted wait is repeated: strip must have ended before the mode is
// set, or what strip does to the file last would stand. This strip takes a
// while and then makes the file private.
TEST_F(Faults, AnInterruptedWaitForStripIsRepeated) {
  strip_body = "/bin/sleep 0.3; /bin/chmod 600 \"$1\"";
  check({"wait4:error=EINTR:when=1", "", {"-s", "-m", "644", "a", "b", "d"}, 0, "",
         {a_placed, b_placed}});
}

TEST_F(Faults, OnTheDirectoryPathAreReportedWithTheirEffects) {
  const std::vector<std::string> build = {"-d", "-m", "755", "x/y/z", "w"};
  const expected_file w_made = {"w", true, 0755, ""};
  const fault_case cases[] = {
      // A directory that appears between the look for it and mkdir, as one a
      // parallel run makes does: a leading one is used as it is, a final one
      // gets the existing directory's ownership and mode.
      {"newfstatat:error=ENOENT:when=1", "x", build, 0, "",
       {{"x", true, 0700, ""}, {"x/y/z", true, 0755, ""}, w_made}},
      {"newfstatat:error=ENOENT:when=1..2", "x", {"-d", "-m", "750", "x"}, 0, "",
       {{"x", true, 0750, ""}}},
      // Something else in the way is reported as before.
      {"mkdir:error=EEXIST", "x/y", build, 1,
       "place: cannot create directory `x/y': " + text_of(EEXIST) + "\n",
       {{"x/y", false}, w_made}},
      {"mkdir:error=EROFS", "x/y", build, 1,
       "place: cannot create directory `x/y': " + text_of(EROFS) + "\n",
       {{"x/y", false}, w_made}},
      {"mkdir:error=ENOSPC", "x/y/z", build, 1,
       "place: cannot create directory `x/y/z': " + text_of(ENOSPC) + "\n",
       {{"x/y", true, 0755, ""}, {"x/y/z", false}, w_made}},
      {"mkdir:error=EDQUOT", "w", build, 1,
       "place: cannot create directory `w': " + text_of(EDQUOT) + "\n",
       {{"x/y/z", true, 0755, ""}, {"w", false}}},
      // Ownership and mode failures are reported and the work goes on.
      {"fchown:error=EPERM", "x/y", build, 1, "place: x/y: " + text_of(EPERM) + "\n",
       {{"x/y/z", true, 0755, ""}, w_made}},
      {"fchmod:error=EROFS", "x/y", {"-d", "-m", "555", "x/y/z", "w"}, 1,
       "place: x/y: " + text_of(EROFS) + "\n",
       {{"x", true, 0700, ""}, {"x/y", true, 0700, ""}, {"x/y/z", true, 0555, ""},
        {"w", true, 0555, ""}}},
      {"chmod:error=EPERM", "x", {"-d", "-m", "750", "x", "w"}, 1,
       "place: x: " + text_of(EPERM) + "\n", {{"x", true, 0700, ""}, {"w", true, 0750, ""}}},
      // A directory just made cannot be opened or examined: the path is not
      // built further, the next operand is.
      {"openat:error=EACCES:when=1", "x/y", build, 1, "place: x/y: " + text_of(EACCES) + "\n",
       {{"x/y", true, 0755, ""}, {"x/y/z", false}, w_made}},
      {"newfstatat:error=EIO:when=2", "x/y", build, 1, "place: x/y: " + text_of(EIO) + "\n",
       {{"x/y", true, 0755, ""}, {"x/y/z", false}, w_made}},
      // Opened again to be re-protected: reported, and the work goes on.
      {"openat:error=EACCES:when=2", "x/y", {"-d", "-m", "555", "x/y/z", "w"}, 1,
       "place: x/y: " + text_of(EACCES) + "\n",
       {{"x/y", true, 0700, ""}, {"x/y/z", true, 0555, ""},
        {"w", true, 0555, ""}}},
  };
  for (const fault_case& row : cases) {
    check(row);
  }
}

// Interrupted status, read and write calls, at every position, leave no
// trace: the same files, output and status as a run without interruption.
TEST_F(Faults, InterruptedCallsAreRepeatedTransparently) {
  struct interruption {
    std::string call;
    std::string target;
    std::vector<std::string> when;  // each call on the target, and runs of them
    std::vector<std::string> args;
  };
  const std::vector<std::string> copy_big = {"-m", "640", "big", "a", "d"};
  const interruption cases[] = {
      {"newfstatat", "big", {"1", "1..3"}, copy_big},
      {"newfstatat", "d/big", {"1", "1..2"}, copy_big},
      {"newfstatat", "d", {"1"}, copy_big},
      {"read", "big d/big", {"1", "2", "3", "4", "5", "2..4"}, copy_big},
      {"write", "big d/big", {"1", "2", "3", "4", "1..4"}, copy_big},
      {"newfstatat", "x/y", {"1"}, {"-d", "x/y/z"}},
      {"newfstatat", "x/y/z", {"1", "2", "1..3"}, {"-d", "x/y/z"}},
  };
  for (const interruption& row : cases) {
    lay_out_tree();
    std::vector<std::string> left_open;
    command_result baseline = run_injected({"", "", row.args, 0, "", {}}, &left_open);
    std::string expected_tree = snapshot();
    ASSERT_EQ(baseline.status, 0) << baseline.err;
    for (const std::string& when : row.when) {
      bool copying = row.call == "read" || row.call == "write";
      std::string injection =
          (copying ? to_the_loop : "") + row.call + ":error=EINTR:when=" + when;
      SCOPED_TRACE(injection + " on " + row.target);
      lay_out_tree();
      command_result result = run_injected({injection, row.target, row.args, 0, "", {}}, &left_open);
      EXPECT_EQ(result.status, baseline.status);
      EXPECT_EQ(result.err, baseline.err);
      EXPECT_EQ(result.out, baseline.out);
      EXPECT_EQ(snapshot(), expected_tree);
      EXPECT_TRUE(left_open.empty());
      if (copying) {
        EXPECT_TRUE(read_file(path("d/big")) == big_contents());
      }
    }
  }
}

// A short write is resumed with the bytes not yet written. (strace's injected
// return value stands for bytes the kernel never received, so the copy lacks
// exactly them.) A write that accepts nothing ends as a reported failure.
TEST_F(Faults, ShortAndEmptyWritesAreHandled) {
  const std::vector<std::string> copy_big = {"big", "d"};
  check({to_the_loop + "write:retval=100:when=1", "big d/big", copy_big, 0, "",
         {{"d/big", true, 0755, big_contents().substr(100)}}});
  check({to_the_loop + "write:retval=0:when=2", "big d/big", copy_big, 1,
         "place: d/big: " + text_of(ENOSPC) + "\n",
         {{"d/big", true, 0600, big_contents().substr(0, 32768)}}});
}

}  // namespace
