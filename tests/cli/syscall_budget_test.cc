// The system calls place makes, counted under strace: nothing beyond what
// placing a file or building a path needs.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

struct call_log {
  int before_own = 0;  // the dynamic loader's share
  std::string calls;   // names from the program's own first call on, space-separated
};

// Runs `program` under strace (not following children) and splits its calls
// where the program's own begin: at the first of the calls that place and
// the loader's minimum start with.
call_log count_calls(const std::string& program, const std::vector<std::string>& args,
                     const std::string& directory, std::vector<std::string> environment = {}) {
  std::string log = directory + "/calls.log";
  // Clones are refused, so that the calls are the same on every file system.
  std::vector<std::string> argv = {
      "strace", "-qq", "-o", log, "-e", "inject=ioctl:error=EOPNOTSUPP", program};
  argv.insert(argv.end(), args.begin(), args.end());
  command_options options;
  options.directory = directory;
  options.environment = environment;
  command_result result = run_command(argv, options);
  EXPECT_EQ(result.status, 0) << result.err;

  call_log counted;
  bool started = false;
  std::istringstream trace(read_file(log));
  unlink(log.c_str());
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) {
      continue;  // signals and the exit, not calls
    }
    std::string name = line.substr(0, line.find('('));
    started = started || name == "umask" || name == "rt_sigaction" || name == "poll";
    if (!started) {
      ++counted.before_own;
    } else {
      counted.calls += (counted.calls.empty() ? "" : " ") + name;
    }
  }
  return counted;
}

class SystemCalls : public cli_test {};

// The start-up is the loader's minimum, then ignoring SIGXFSZ, one poll that
// finds any closed standard descriptor, umask and the real ids. The
// destination opened as a directory (it is held open when it is one, and
// closed at the end). The opens of the paths given are openat2, which
// refuses a link on the way, so that only a path with links is resolved
// further. Once for the directory placed into: whether others
// may change names in it (not here). For each file: the source opened and
// examined on its descriptor, status of the destination, the copy staged as
// an unnamed file beside the destination with its final mode, read and
// written through one descriptor, a clone (refused, and not tried again for
// the same file systems), one copy inside the kernel of the size the source
// has, the source closed, [fchown], the copy linked at the free name through
// its descriptor and then closed (or given a hidden name, closed, and then
// renamed over the existing file, so that nothing is open for writing when
// a file is replaced). With -s: a private directory made and opened, the
// copy made in it, fork and wait for strip, what strip left opened and
// checked, fchmod, renamed over the destination, closed, the directory
// removed and closed; SIGCHLD's default taken back once, before the first
// fork, so that strip's outcome is known. For a path to build: its status,
// then that of each leading path from the deepest up until one exists (none
// here), and that of the working directory, where the walk starts, which
// only its owner may write (otherwise what is made there would be made apart
// and renamed in); for each leading directory made: mkdirat in the
// directory the walk holds (below one just made, without a look first: it
// holds nothing yet), open, and the directory above closed once the walk has
// left it. Leading directories are the caller's as made, and so is the
// final one without -o and -g (the caller's real group being its effective
// one): none is given an owner, and the final one is not even opened.
TEST_F(SystemCalls, AreWhatTheWorkNeedsAndNoMore) {
  const std::string start = "rt_sigaction poll umask getuid getgid";
  // The first allocation of a run sets up the allocator: a random seed and
  // the heap.
  const std::string first_allocation = "getrandom brk brk";
  const std::string copy = " openat2 newfstatat newfstatat openat";
  // Once per directory: whether others may change names in it.
  const std::string exposure = " newfstatat geteuid";
  const std::string moved = " copy_file_range close";
  // What strip left opened and checked, given its mode, renamed over the
  // existing file, and its private directory removed.
  const std::string stripped = " openat newfstatat fchmod renameat close unlinkat close";
  struct budget_case {
    std::string name;
    std::vector<std::string> args;
    std::string calls;
  };
  const budget_case cases[] = {
      {"new file of 100,000 bytes",
       {"big", "new"},
       start + " openat2 openat2 newfstatat newfstatat" + exposure + " openat ioctl" + moved +
           " linkat close exit_group"},
      // The hidden name's letters come from the kernel's random source, a
      // pool at a time.
      {"existing destination",
       {"small", "old"},
       start + " openat2 openat2 newfstatat newfstatat" + exposure + " openat ioctl" + moved +
           " getrandom linkat close renameat exit_group"},
      // (-o and -g would add the user and group databases' own calls, which
      // depend on the system's name-service set-up.)
      {"with -s",
       {"-s", "small", "old"},
       start + " openat2 openat2 newfstatat newfstatat" + exposure +
           " getrandom mkdirat openat openat ioctl copy_file_range close close rt_sigaction clone"
           " wait4 openat"
           " newfstatat fchmod renameat close unlinkat close exit_group"},
      {"two files into a directory",
       {"small", "big", "d"},
       start + " openat2 " + first_allocation + " openat2 newfstatat newfstatat" + exposure +
           " openat ioctl" + moved + " linkat close" + copy + moved +
           " linkat close close exit_group"},
      {"-d a/b/c",
       {"-d", "a/b/c"},
       start + " umask " + first_allocation +
           " newfstatat newfstatat newfstatat geteuid getegid newfstatat mkdirat openat mkdirat"
           " openat close mkdirat close umask exit_group"},
      // Below an existing directory of the caller's own, not set-group-id
      // and that only it may write, what is made already has the caller's
      // owner and group and needs no check: no fchown, and the final
      // directory, given nothing, is not even opened.
      {"-d d/a/b",
       {"-d", "d/a/b"},
       start + " umask " + first_allocation +
           " newfstatat newfstatat newfstatat geteuid getegid openat2 mkdirat openat close mkdirat"
           " close umask exit_group"},
      // SIGCHLD's default is taken back once, before the first strip alone;
      // each copy to strip gets a private directory of its own. (The two
      // files placed above are replaced.)
      {"with -s, two files into a directory",
       {"-s", "small", "big", "d"},
       start + " openat2 " + first_allocation + " openat2 newfstatat newfstatat" + exposure +
           " getrandom mkdirat openat openat ioctl" + moved + " close rt_sigaction clone wait4" +
           stripped + " openat2 newfstatat newfstatat newfstatat mkdirat openat openat" + moved +
           " close clone wait4" + stripped + " close exit_group"},
  };

  // The work is done in a directory only its owner may write, as install
  // steps mostly place into.
  const std::string work = path("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  write_file(work + "/small", "small\n");
  write_file(work + "/big", std::string(100000, 'b'));
  write_file(work + "/old", "old\n");
  ASSERT_EQ(mkdir((work + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  write_file(path("bin/strip"), "#!/bin/sh\n", 0755);

  int loader_minimum = count_calls(LOADER_MINIMUM, {}, work).before_own;
  EXPECT_GT(loader_minimum, 0);
  for (const budget_case& row : cases) {
    SCOPED_TRACE(row.name);
    call_log counted =
        count_calls(place_binary(), row.args, work, {"PATH=" + path("bin") + ":/usr/bin:/bin"});
    EXPECT_EQ(counted.before_own, loader_minimum) << "start-up beyond the loader's minimum";
    EXPECT_EQ(counted.calls, row.calls);
  }
}

}  // namespace
