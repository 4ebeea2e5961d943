// Every system call on the placement and directory paths made to fail, one at
// a time, with strace's fault injection aimed at the file concerned: the
// diagnostic, the exit status, what is left on disk (the old file whole, and
// nothing of the staged copy), that later operands are still done (or, after
// a fatal failure, not), and that no descriptor is left open.
#include <regex.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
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
    write_file(path("d/alpha"), "alpha\n", 0644);
    ASSERT_EQ(symlink("target", path("d/dangling").c_str()), 0);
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
  command_result run_injected(const fault_case& row, std::vector<std::string>* left_open,
                              std::string* calls = nullptr) {
    std::string log = path("fd.log");
    std::string trace = path("strace.log");
    unlink(log.c_str());
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-o", trace,
                                     "-E", "LD_PRELOAD=" + reachable_copy_of(FD_CHECK_LIBRARY),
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
    // (Started by its path, which it names in its diagnostics: the copy's
    // path is plain ASCII, so that no diagnostic reads the locale first.)
    const std::string& binary = reachable_copy_of(place_binary());
    argv.push_back(binary);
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
      if (line.rfind(binary + ":", 0) == 0) {
        line = "place" + line.substr(binary.size());
      }
      result.err += line + "\n";
    }
    std::istringstream fds(read_file(log));
    left_open->clear();
    for (std::string line; std::getline(fds, line);) {
      // An unnamed staged copy: "d/#123 (deleted)" as "d/#staged".
      // A named one, removed: its hidden name as ".place-XXXXXX".
      left_open->push_back(staged_names(std::regex_replace(
          line.substr(line.find(": ") + 2), std::regex(R"(/#[0-9]+ \(deleted\))"), "/#staged")));
    }
    unlink(log.c_str());
    std::string traced = read_file(trace);
    bool injected = traced.find("(INJECTED)") != std::string::npos;
    EXPECT_EQ(injected, !row.injection.empty()) << "strace did not inject as asked";
    if (calls != nullptr) {
      *calls = traced;
    }
    unlink(trace.c_str());
    return result;
  }

  // "when=N": the place among place's own `call` calls of the first whose line
  // in strace's log matches `pattern` (an extended regular expression). For
  // the calls on a staged copy, whose names no test can know beforehand.
  std::string when_first(const std::vector<std::string>& args, const std::string& call,
                         const std::string& pattern, const std::string& injection = "") {
    lay_out_tree();
    std::vector<std::string> left_open;
    std::string calls;
    run_injected({injection, "", args, 0, "", {}}, &left_open, &calls);
    regex_t compiled;
    EXPECT_EQ(regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
    std::istringstream lines(calls);
    int position = 0;
    std::string run;  // strace counts the calls of each process apart: place's alone
    for (std::string line; std::getline(lines, line);) {
      std::string pid = line.substr(0, line.find(' '));
      run = run.empty() ? pid : run;
      std::string text = line.substr(line.find_first_not_of(' ', pid.size()));
      if (pid == run && text.rfind(call + "(", 0) == 0 &&
          text.find("resumed>") == std::string::npos) {
        ++position;
        if (regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0) {
          regfree(&compiled);
          return "when=" + std::to_string(position);
        }
      }
    }
    regfree(&compiled);
    ADD_FAILURE() << "no " << call << " call matches " << pattern;
    return "when=1";
  }

  // "when=N..M": the run of `count` calls that starts at `first` ("when=N").
  static std::string run_of(const std::string& first, int count) {
    int at = std::stoi(first.substr(5));
    return first + ".." + std::to_string(at + count - 1);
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
    // Nothing of a staged copy, or of strip's private directory, stays.
    EXPECT_EQ(list_directory(path("d")).find(".place-"), std::string::npos)
        << list_directory(path("d"));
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
const expected_file b_absent = {"d/b", false};
const expected_file a_untouched = {"d/a", true, 0644, "old\n"};
const expected_file a_link_old = {"d/a-link", true, 0644, "old\n"};
const expected_file a_placed = {"d/a", true, 0644, "alpha\n"};
// Rewritten in place: the other link to the file sees the new contents.
const expected_file a_link_new = {"d/a-link", true, 0644, "alpha\n"};
const expected_file a_private_full = {"d/a", true, 0600, "alpha\n"};

std::string error_name(int error) { return strerrorname_np(error); }

TEST_F(Faults, OnThePlacementPathAreReportedAndTheOldFileIsKept) {
  std::vector<fault_case> cases;
  // The target directory cannot be opened: nothing is placed into it.
  for (const std::vector<std::string>& args :
       {two_into_d, std::vector<std::string>{"-m", "644", "-t", "d", "a", "b"}}) {
    // (The paths given are opened with openat2, which refuses links on the
    // way.)
    cases.push_back({"openat2:error=EMFILE:" + when_first(args, "openat2", R"("d", .*O_PATH)"), "",
                     args, 1, "place: d: " + text_of(EMFILE) + "\n", {a_untouched, b_absent}});
  }
  // Opening the source, and its status: the operand is refused, nothing is
  // touched.
  for (int error : {ENOENT, EACCES, ELOOP, ENAMETOOLONG, ENOTDIR, EIO}) {
    cases.push_back({"openat2,openat:error=" + error_name(error), "a", two_into_d, 1,
                     "place: a: " + text_of(error) + "\n", {a_untouched, a_link_old, b_placed}});
  }
  cases.push_back({"newfstatat:error=EIO:when=1", "a", two_into_d, 1,
                   "place: a: " + text_of(EIO) + "\n", {a_untouched, a_link_old, b_placed}});
  // Status of the destination: it counts as absent; the copy cannot be
  // linked there, so the name is examined again and replaced.
  // (Calls on names in d go through the descriptor the run holds for it, so
  // they are aimed at by their place among the run's calls.)
  const std::string a_examined =
      when_first(two_into_d, "newfstatat", R"(/d>, "a", .*AT_SYMLINK_NOFOLLOW)");
  cases.push_back({"newfstatat:error=EACCES:" + a_examined, "", two_into_d, 0, "",
                   {a_placed, a_link_old, b_placed}});
  // Staging the copy in d: reported, and the source closed again. A
  // directory the caller may not write, with a file it may, has the file
  // rewritten in place.
  const std::string a_staged = when_first(two_into_d, "openat", "O_TMPFILE");
  for (int error : {ENOSPC, EDQUOT, EROFS, EMFILE}) {
    cases.push_back({"openat:error=" + error_name(error) + ":" + a_staged, "", two_into_d, 1,
                     "place: d/a: " + text_of(error) + "\n", {a_untouched, a_link_old, b_placed}});
  }
  cases.push_back({"openat:error=EACCES:" + a_staged, "", two_into_d, 0, "",
                   {a_placed, a_link_new, b_placed}});
  cases.push_back({"openat:error=EACCES:" + a_staged + " ftruncate:error=EIO", "", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_untouched, a_link_old, b_placed}});
  // A file system without unnamed files: a hidden name, removed again.
  for (const char* error : {"EOPNOTSUPP", "EISDIR", "EINVAL"}) {
    cases.push_back({std::string("openat:error=") + error + ":" + a_staged, "", two_into_d, 0, "",
                     {a_placed, a_link_old, b_placed}});
  }
  // Moving the bytes: nothing of the copy stays, the old file is whole.
  cases.push_back({to_the_loop + "read:error=EIO", "a", two_into_d, 1,
                   "place: a: " + text_of(EIO) + "\n", {a_untouched, a_link_old, b_placed}});
  for (int error : {ENOSPC, EDQUOT, EFBIG, EIO}) {
    cases.push_back({to_the_loop + "write:error=" + error_name(error) + ":when=1", "", two_into_d,
                     1, "place: d/a: " + text_of(error) + "\n",
                     {a_untouched, a_link_old, b_placed}});
  }
  // Closing: both closes are tried. (An injected close never reaches the
  // kernel, so that one descriptor stays open.)
  cases.push_back({"close:error=EIO", "a", two_into_d, 1, "place: a: " + text_of(EIO) + "\n",
                   {a_untouched, a_link_old, b_placed}, {"a"}});
  const std::string writer_closed = when_first(two_into_d, "close", R"(/#[0-9]+>\(deleted\)\))");
  for (int error : {EDQUOT, ENOSPC, EIO}) {
    cases.push_back({"close:error=" + error_name(error) + ":" + writer_closed, "", two_into_d, 1,
                     "place: d/a: " + text_of(error) + "\n", {a_untouched, a_link_old, b_placed},
                     {"d/#staged"}});
  }
  // A fresh name given to the copy goes again when the copy's write-back
  // then fails.
  const std::vector<std::string> b_into_d = {"-m", "644", "b", "d"};
  const std::string fresh_closed =
      when_first(b_into_d, "close", R"(/#[0-9]+>\(deleted\)\))");
  cases.push_back({"close:error=EIO:" + fresh_closed, "", b_into_d, 1,
                   "place: d/b: " + text_of(EIO) + "\n", {a_untouched, b_absent},
                   {"d/#staged"}});
  // A copy staged at a hidden name (no unnamed files here) whose write-back
  // fails at close: reported, and the hidden name goes with it.
  const std::string no_unnamed = "openat:error=EOPNOTSUPP:" + a_staged;
  const std::string named_closed = when_first(
      two_into_d, "close", R"(/d/\.place-[A-Za-z0-9]{6}>\))", no_unnamed);
  cases.push_back({no_unnamed + " close:error=EIO:" + named_closed, "", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_untouched, a_link_old, b_placed},
                   {"d/.place-XXXXXX (deleted)"}});
  // Owner and mode: the mode is still set after a failed chown; one message,
  // with the later error; the file is placed all the same.
  // (-o and -g give the caller's own ids, which any caller may give.)
  const std::string me = std::to_string(getuid());
  cases.push_back({"fchown:error=EPERM:when=1", "", {"-o", me, "-m", "644", "a", "b", "d"}, 1,
                   "place: d/a: " + text_of(EPERM) + "\n", {a_placed, a_link_old, b_placed}});
  // (A copy is made with its final mode unless set-id bits must be set
  // after its owner: only then is there a mode to fail.)
  cases.push_back({"fchmod:error=EROFS:when=1", "", {"-m", "4644", "a", "b", "d"}, 1,
                   "place: d/a: " + text_of(EROFS) + "\n",
                   {a_private_full, a_link_old, {"d/b", true, 04644, "beta\n"}}});
  // The source's times (-p): reported; owner and mode are set all the same.
  cases.push_back({"utimensat:error=EPERM:when=1", "", {"-p", "-m", "644", "a", "b", "d"}, 1,
                   "place: d/a: " + text_of(EPERM) + "\n", {a_placed, a_link_old, b_placed}});
  // Publishing over d/a: the unnamed copy first gets a hidden name (another
  // one when that is taken), then that name is renamed over d/a.
  for (int error : {ENOSPC, EMLINK}) {
    cases.push_back({"linkat:error=" + error_name(error) + ":when=1", "", two_into_d, 1,
                     "place: d/a: " + text_of(error) + "\n", {a_untouched, a_link_old, b_placed}});
  }
  cases.push_back({"linkat:error=EEXIST:when=1..99", "", {"-m", "644", "a", "d"}, 0, "",
                   {a_placed, a_link_old}});
  cases.push_back({"linkat:error=EEXIST:when=1..100", "", {"-m", "644", "a", "d"}, 1,
                   "place: d/a: " + text_of(EEXIST) + "\n", {a_untouched, a_link_old}});
  for (int error : {EROFS, EIO, EXDEV}) {
    cases.push_back({"renameat:error=" + error_name(error), "", two_into_d, 1,
                     "place: d/a: " + text_of(error) + "\n", {a_untouched, a_link_old, b_placed}});
  }
  // A replacement the directory forbids (another user's file in a sticky
  // directory, a mount point): the file there is rewritten in place, and
  // only when it still is the file examined.
  for (const char* error : {"EPERM", "EACCES", "EBUSY"}) {
    cases.push_back({std::string("renameat:error=") + error, "", two_into_d, 0, "",
                     {a_placed, a_link_new, b_placed}});
  }
  const std::string rewritten_examined =
      when_first(two_into_d, "newfstatat", R"(/d/a>, "")", "renameat:error=EPERM");
  const std::string rewritten_moded =
      when_first(two_into_d, "fchmod", R"(^fchmod\([0-9]+<[^>]*/d/a>)", "renameat:error=EPERM");
  const std::string rewritten_closed =
      when_first(two_into_d, "close", R"(/d/a>\))", "renameat:error=EPERM");
  cases.push_back({"renameat:error=EPERM newfstatat:error=EIO:" + rewritten_examined, "",
                   two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_untouched, a_link_old, b_placed}});
  // Rewritten in place, a failed mode and then a failed close: one
  // diagnostic for the file.
  cases.push_back({"renameat:error=EPERM fchmod:error=EROFS:" + rewritten_moded +
                       " close:error=EIO:" + rewritten_closed,
                   "", two_into_d, 1, "place: d/a: " + text_of(EROFS) + "\n",
                   {{"d/a", true, 0644, "alpha\n"}, a_link_new, b_placed}, {"d/a"}});
  // The copy, named for its rename and closed, cannot be opened again to be
  // read: reported, and the file there left as it was.
  const std::string reopened = when_first(
      two_into_d, "openat", R"(\.place-[A-Za-z0-9]{6}", O_RDONLY)", "renameat:error=EPERM");
  cases.push_back({"renameat:error=EPERM openat:error=EMFILE:" + reopened, "", two_into_d, 1,
                   "place: d/a: " + text_of(EMFILE) + "\n", {a_untouched, a_link_old, b_placed}});
  // The copy's own attributes failed, the rewritten file's did not: the
  // file keeps what it was given, and nothing is reported.
  cases.push_back({"renameat:error=EPERM fchown:error=EPERM:when=1", "",
                   {"-o", me, "-m", "644", "a", "b", "d"}, 0, "", {a_placed, a_link_new, b_placed}});
  // ...and a failed close alone is reported too.
  cases.push_back({"renameat:error=EPERM close:error=EIO:" + rewritten_closed, "", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_placed, a_link_new, b_placed},
                   {"d/a"}});
  cases.push_back({"renameat:error=EPERM ftruncate:error=EIO", "", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n", {a_untouched, a_link_old, b_placed}});
  // A write that fails part-way through the rewrite in place (the copy's own
  // write being the first) is reported and counts: the file is left partial.
  cases.push_back({to_the_loop + "renameat:error=EPERM write:error=EIO:when=2", "", two_into_d, 1,
                   "place: d/a: " + text_of(EIO) + "\n",
                   {{"d/a", true, 0644, ""}, {"d/a-link", true, 0644, ""}, b_placed}});
  // The dangling link's target is worked out again while it keeps changing
  // (a readlink that finds no link any more), a hundred times at most. (The
  // first readlink is the one that finds whether DEST leads to a directory.)
  cases.push_back({"readlinkat:error=EINVAL:when=2..100", "", {"-m", "644", "a", "d/dangling"}, 0,
                   "", {{"d/target", true, 0644, "alpha\n"}}});
  cases.push_back({"readlinkat:error=EINVAL:when=2..101", "", {"-m", "644", "a", "d/dangling"}, 1,
                   "place: d/dangling: " + text_of(EEXIST) + "\n", {{"d/target", false}}});
  // A chain that cannot be read for another reason is reported at once.
  cases.push_back({"readlinkat:error=EIO:when=2", "", {"-m", "644", "a", "d/dangling"}, 1,
                   "place: d/dangling: " + text_of(EIO) + "\n", {{"d/target", false}}});
  // Publishing at the free name d/b: whatever appears there meanwhile makes
  // the name be examined again, a hundred times at most.
  const std::string b_linked = when_first(two_into_d, "linkat", R"(/d>, "b", AT_EMPTY_PATH)");
  cases.push_back({"linkat:error=EEXIST:" + run_of(b_linked, 99), "", two_into_d, 0, "",
                   {a_placed, b_placed}});
  cases.push_back({"linkat:error=EEXIST:" + run_of(b_linked, 100), "", two_into_d, 1,
                   "place: d/b: " + text_of(EEXIST) + "\n", {a_placed, b_absent}});
  // EPERM, as a kernel that lets no one link a descriptor says, is tried
  // again through /proc, where it succeeds...
  cases.push_back({"linkat:error=EPERM:" + b_linked, "", two_into_d, 0, "", {a_placed, b_placed}});
  // ...and both must fail for the failure to count.
  for (int error : {ENOSPC, EDQUOT, EPERM}) {
    std::string when = error == EPERM ? run_of(b_linked, 2) : b_linked;
    cases.push_back({"linkat:error=" + error_name(error) + ":" + when, "", two_into_d, 1,
                     "place: d/b: " + text_of(error) + "\n", {a_placed, b_absent}});
  }
  // Through a dangling link, the same bound on its target being taken.
  cases.push_back({"linkat:error=EEXIST:when=1..99", "d", {"-m", "644", "a", "d/dangling"},
                   0, "", {{"d/target", true, 0644, "alpha\n"}}});
  cases.push_back({"linkat:error=EEXIST:when=1..100", "d", {"-m", "644", "a", "d/dangling"}, 1,
                   "place: d/dangling: " + text_of(EEXIST) + "\n",
                   {{"d/target", false}}});
  // Comparing (-C): whatever cannot be compared counts as a difference, and
  // the file is placed as usual.
  const std::vector<std::string> compare_two = {"-C", "-m", "644", "a", "b", "d"};
  for (const std::string& injection :
       {"openat:error=EACCES:" + when_first(compare_two, "openat", R"(/d>, "a", O_RDONLY)"),
        "newfstatat:error=EIO:" + when_first(compare_two, "newfstatat", R"(/d/a>, "")")}) {
    cases.push_back({injection, "", compare_two, 0, "", {a_placed, b_placed}});
  }
  // So does a finished copy (given a set-id mode afresh) whose own status
  // cannot be read.
  const std::vector<std::string> compare_setid = {"-C", "-m", "4644", "a", "d"};
  cases.push_back({"newfstatat:error=EIO:" +
                       when_first(compare_setid, "newfstatat", R"(/#[0-9]+>\(deleted\), "")"),
                   "", compare_setid, 0, "", {{"d/a", true, 04644, "alpha\n"}, a_link_old}});
  // A read that fails on either file ends the comparison (of d/alpha, which
  // is already right): a difference, and the file is placed.
  for (const char* target : {"a", "d/alpha"}) {
    cases.push_back({"read:error=EIO:when=1", target, {"-C", "-m", "644", "a", "d/alpha"}, 0, "",
                     {{"d/alpha", true, 0644, "alpha\n"}}});
  }
  // Every read of both failing (from the comparison's first on) ends it
  // too, without waiting.
  const std::vector<std::string> compare_alpha = {"-C", "-m", "644", "a", "d/alpha"};
  cases.push_back({"read:error=EIO:" + when_first(compare_alpha, "read", R"(^read\([0-9]+<[^>]*/a>)") +
                       "+",
                   "", compare_alpha, 0, "", {{"d/alpha", true, 0644, "alpha\n"}}});
  for (const fault_case& row : cases) {
    check(row);
  }
}

// Both ownership and mode fail: one diagnostic, carrying the later error.
TEST_F(Faults, OfChownAndChmodTogetherGiveOneDiagnostic) {
  check({"fchown:error=EPERM:when=1 fchmod:error=EROFS:when=1", "",
         {"-g", std::to_string(getgid()), "-m", "2644", "a", "b", "d"}, 1,
         "place: d/a: " + text_of(EROFS) + "\n", {a_private_full, {"d/b", true, 02644, "beta\n"}}});
}

TEST_F(Faults, AroundStripAreReportedAndOnlyFailingToForkEndsTheRun) {
  const std::vector<std::string> strip_two = {"-s", "-m", "644", "a", "b", "d"};
  // The private directory, its opening, the copy in it, and what strip left.
  const std::string private_opened =
      when_first(strip_two, "openat", R"(/d>, "\.place-[A-Za-z0-9]{6}", .*O_DIRECTORY)");
  const std::string stripped_opened = when_first(
      strip_two, "openat", R"(^openat\([0-9]+<[^>]*/\.place-[A-Za-z0-9]{6}>, "a", O_RDONLY)");
  const std::string stripped_examined =
      when_first(strip_two, "newfstatat", R"(/\.place-[A-Za-z0-9]{6}/a>, "")");
  const fault_case cases[] = {
      // No child process: the run ends at once, with d/a as it was, nothing
      // left of the copy, and b never looked at. Only the target directory
      // is still held when the exit lets go of it.
      {"clone:error=EAGAIN", "", strip_two, 1,
       "place: cannot fork: " + text_of(EAGAIN) + "\n", {a_untouched, a_link_old, b_absent},
       {"d"}},
      // The private directory cannot be made (another name is tried when
      // one is taken), or is not what was made.
      {"mkdirat:error=ENOSPC:when=1", "", strip_two, 1, "place: d/a: " + text_of(ENOSPC) + "\n",
       {a_untouched, b_placed}},
      {"mkdirat:error=EEXIST:when=1..99", "", strip_two, 0, "", {a_placed, b_placed}},
      {"mkdirat:error=EEXIST:when=1..100", "", strip_two, 1,
       "place: d/a: " + text_of(EEXIST) + "\n", {a_untouched, b_placed}},
      {"openat:error=EACCES:" + private_opened, "", strip_two, 1,
       "place: d/a: " + text_of(EACCES) + "\n", {a_untouched, b_placed}},
      // What strip left cannot be opened or examined: nothing is published.
      {"openat:error=EACCES:" + stripped_opened, "", strip_two, 1,
       "place: d/a: " + text_of(EACCES) + "\n", {a_untouched, a_link_old, b_placed}},
      {"newfstatat:error=EIO:" + stripped_examined, "", strip_two, 1,
       "place: d/a: " + text_of(EIO) + "\n", {a_untouched, a_link_old, b_placed}},
      // strip cannot be run: each child says so, and nothing is published.
      {"execve:error=EACCES", "bin/strip", strip_two, 1,
       "place: cannot run strip: " + text_of(EACCES) + "\nplace: cannot strip `d/a'\n"
       "place: cannot run strip: " + text_of(EACCES) + "\nplace: cannot strip `d/b'\n",
       {a_untouched, a_link_old, b_absent}},
      // A wait that cannot tell strip's outcome ends, and the outcome is no
      // success: nothing is published.
      {"wait4:error=ECHILD:delay_enter=300000", "", strip_two, 1,
       "place: cannot strip `d/a'\nplace: cannot strip `d/b'\n",
       {a_untouched, a_link_old, b_absent}},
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
  const std::string me = std::to_string(getuid());
  const std::vector<std::string> build = {"-d", "-m", "755", "x/y/z", "w"};
  const expected_file w_made = {"w", true, 0755, ""};
  // Below x, which exists, directories are made through the descriptors the
  // walk holds: those calls are aimed at by their place among the run's.
  const std::string y_made = when_first(build, "mkdirat", R"(/x>, "y", )");
  const std::string z_made = when_first(build, "mkdirat", R"(/x/y>, "z", )");
  const std::string y_opened = when_first(build, "openat", R"(/x>, "y", O_RDONLY)");
  const std::string x_opened = when_first(build, "openat2", R"(AT_FDCWD[^,]*, "x", .*O_PATH)");
  // (An openat2 refused so is tried again by the walk, which must fail too
  // for the directory to be one that cannot be opened.)
  const std::string x_walked = when_first(build, "openat", R"(, "x", O_RDONLY\|O_NOFOLLOW)",
                                          "openat2:error=EACCES:" + x_opened);
  const fault_case cases[] = {
      // A directory that appears between the look for it and mkdir, as one a
      // parallel run makes does: a leading one is used as it is, a final one
      // gets the existing directory's ownership and mode.
      {"newfstatat:error=ENOENT:when=1", "x", build, 0, "",
       {{"x", true, 0700, ""}, {"x/y/z", true, 0755, ""}, w_made}},
      {"newfstatat:error=ENOENT:when=1..2", "x", {"-d", "-m", "750", "x"}, 0, "",
       {{"x", true, 0750, ""}}},
      // Something else in the way is reported as before.
      {"mkdirat:error=EEXIST:" + y_made, "", build, 1,
       "place: cannot create directory `x/y': " + text_of(EEXIST) + "\n",
       {{"x/y", false}, w_made}},
      {"mkdirat:error=EROFS:" + y_made, "", build, 1,
       "place: cannot create directory `x/y': " + text_of(EROFS) + "\n",
       {{"x/y", false}, w_made}},
      {"mkdirat:error=ENOSPC:" + z_made, "", build, 1,
       "place: cannot create directory `x/y/z': " + text_of(ENOSPC) + "\n",
       {{"x/y", true, 0755, ""}, {"x/y/z", false}, w_made}},
      {"mkdirat:error=EDQUOT", "w", build, 1,
       "place: cannot create directory `w': " + text_of(EDQUOT) + "\n",
       {{"x/y/z", true, 0755, ""}, {"w", false}}},
      // Ownership and mode failures are reported and the work goes on.
      // (-o brings the caller's group; where the walk starts in no existing
      // directory, the one made may not have it, and is given it. mkdir
      // leaves out the set-group-id bit, which is then set.)
      {"fchown:error=EPERM", "n/y/z", {"-d", "-o", me, "-m", "755", "n/y/z", "w"}, 1,
       "place: n/y/z: " + text_of(EPERM) + "\n", {{"n/y/z", true, 0755, ""}, w_made}},
      {"fchmod:error=EROFS", "x/y/z", {"-d", "-m", "2755", "x/y/z", "w"}, 1,
       "place: x/y/z: " + text_of(EROFS) + "\n",
       {{"x", true, 0700, ""}, {"x/y", true, 0755, ""}, {"x/y/z", true, 0755, ""},
        {"w", true, 02755, ""}}},
      // An existing directory is opened once and given both through that
      // descriptor: one that cannot be opened gets neither.
      {"fchmod:error=EPERM", "x", {"-d", "-m", "750", "x", "w"}, 1,
       "place: x: " + text_of(EPERM) + "\n", {{"x", true, 0700, ""}, {"w", true, 0750, ""}}},
      {"openat2:error=EMFILE:" +
           when_first({"-d", "-m", "750", "x", "w"}, "openat2",
                      R"(AT_FDCWD[^,]*, "x", \{flags=O_RDONLY\|O_CLOEXEC\|O_DIRECTORY)"),
       "", {"-d", "-m", "750", "x", "w"}, 1, "place: x: " + text_of(EMFILE) + "\n",
       {{"x", true, 0700, ""}, {"w", true, 0750, ""}}},
      // The existing x, which the walk starts in, cannot be opened: nothing
      // is made below it.
      {"openat2:error=EACCES:" + x_opened + " openat:error=EACCES:" + x_walked, "", build, 1,
       "place: x: " + text_of(EACCES) + "\n",
       {{"x/y", false}, w_made}},
      // A directory just made cannot be opened or examined: the path is not
      // built further, the next operand is.
      {"openat:error=EACCES:" + y_opened, "", build, 1, "place: x/y: " + text_of(EACCES) + "\n",
       {{"x/y", true, 0755, ""}, {"x/y/z", false}, w_made}},
      // The working directory, where nothing of the path exists, cannot be
      // examined: it counts as one others may write, so w is made apart and
      // renamed in, and all is built as asked.
      {"newfstatat:error=EIO:when=1", ".", {"-d", "-m", "755", "w/v", "x/y/z"}, 0, "",
       {{"w", true, 0755, ""}, {"w/v", true, 0755, ""}, {"x/y/z", true, 0755, ""}}},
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
      // In d, through the descriptor held for it: big, then a.
      {"newfstatat", "d", {"1", "2", "1..2"}, copy_big},
      {"read", "big", {"1", "2", "3", "4", "5", "2..4"}, copy_big},
      {"write", "", {"1", "2", "3", "4", "1..4"}, copy_big},
      // x/y is looked for, then made and checked; z is made in it at once.
      {"newfstatat", "x/y", {"1"}, {"-d", "x/y/z"}},
      {"newfstatat", ".", {"1"}, {"-d", "w/v"}},
      {"newfstatat", "x/y/z", {"1"}, {"-d", "x/y/z"}},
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
  check({to_the_loop + "write:retval=100:when=1", "", copy_big, 0, "",
         {{"d/big", true, 0755, big_contents().substr(100)}}});
  check({to_the_loop + "write:retval=0:when=2", "", copy_big, 1,
         "place: d/big: " + text_of(ENOSPC) + "\n", {{"d/big", true, 0444, "old\n"}}});
}

}  // namespace
