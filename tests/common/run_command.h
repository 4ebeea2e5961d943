// Runs a program in a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct command_options {
  std::string program;                   // file to execute; argv[0] looked up on the PATH when empty
  std::string directory;                 // working directory, when not empty
  std::vector<std::string> environment;  // "NAME=value" to set, "NAME" alone to unset
  bool unprivileged = false;             // drop to uid and gid 65534 first
  std::string input = "/dev/null";       // standard input
  bool input_path_only = false;          // open it with O_PATH, as no shell can
  bool ignore_sigchld = false;           // start it with SIGCHLD ignored, as some callers do
};

struct command_result {
  int status = -1;  // exit status, or 128 plus the signal that ended it
  std::string out;
  std::string err;
};

// The uid and gid that unprivileged runs use.
inline constexpr unsigned unprivileged_id = 65534;

// An environment entry that keeps the sanitizers' other settings but turns
// off leak checking, which cannot work in a process traced by strace.
std::string untraceable_leak_check_off();

// Every test has a deadline of its own, this long after it started and well
// under CTest's limit: a command still running then is killed, with all it
// started, and fails the test, so a hang is reported as the test's own
// failure, naming the command, instead of as CTest's timeout.
inline constexpr int test_deadline_seconds = 80;

// Runs `options.program` (or argv[0], looked up on the PATH) with `argv`,
// which may be empty when a program is given, in a process group of its
// own: when it ends (or at the test's deadline), whatever it started and
// left running is killed. Fails the calling test (and returns status -1)
// when the program cannot be started, and when the deadline ends it.
command_result run_command(const std::vector<std::string>& argv,
                           const command_options& options = {});
