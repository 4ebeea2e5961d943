// Running the built `place` binary in a test's own directory.
#pragma once

#include <string>
#include <vector>

#include "common/files.h"
#include "common/run_command.h"

// The binary under test: $PLACE_BINARY when set, so that the command-line
// suite can check any build of place; otherwise the one built beside it.
const char* place_binary();

// The system's text for `error` as the binary under test words it: C
// libraries differ ("File name too long", "Filename too long"), so it comes
// from the error_text program built beside the binary.
std::string text_of(int error);

// The hint line that ends every usage error.
inline const std::string hint = "Try `place --help' for more information.\n";

// `text` with the names that differ from run to run made constant: a hidden
// name ".place-" + six letters or digits as ".place-XXXXXX", a descriptor
// under /proc as "/proc/self/fd/N", and an unnamed staged file as strace
// shows it ("<T/#123 (deleted)>") as "<staged>".
std::string staged_names(const std::string& text);

// Shell functions for scripts that hold a run at a chosen call. Each wait
// has a deadline of its own (30 s), says on standard error what it was
// waiting for when it runs out, and ends everything below the run; every
// held run still going when the script ends is ended too (by end_held,
// which a script's own EXIT trap calls first).
//   hold LOG INJECTION ARGS...  runs ARGS (place, with any -P aims first)
//                               under strace in the background, stopping it
//                               right after the call INJECTION names
//                               (CALL[:when=N]); $! is strace's pid
//   held LOG RUN                waits until that run has stopped, prints its
//                               pid; fails if the run ends first or never
//                               stops
//   as_user SCRIPT              runs SCRIPT as uid and gid 65534
//   finish RUN PID              waits for the strace RUN to end and prints
//                               its status, or "hung"
//   await FILE                  waits until FILE exists
extern const std::string hold_functions;

// Each command-line test runs in a fresh directory, which is also the working
// directory of the command.
class cli_test : public temp_dir_test {
 protected:
  // Runs place with `args`, argv[0] being "place", in the test's directory.
  command_result place(const std::vector<std::string>& args, command_options options = {});

  // Runs place under strace and returns the calls of `calls` (a comma-separated
  // list of system calls) that named files, as "name(arguments) = result",
  // with the test's directory written as "T" and a descriptor as the file it
  // names ("<T/name>"). The variants other C libraries
  // and 32-bit builds use (open, chown32, fchownat with AT_FDCWD, ...) are
  // traced too and written as the calls named, without O_LARGEFILE. The
  // command's result goes to *result when asked for.
  std::vector<std::string> traced(const std::vector<std::string>& args, const std::string& calls,
                                  command_options options = {}, command_result* result = nullptr);

  // Runs a bash script in the test's directory, with $PLACE naming a copy of
  // the binary that every user can reach, by a path with nothing a shell or
  // make would split at: for redirections, limits and processes running
  // side by side.
  command_result script(const std::string& text, command_options options = {});

  // Every entry below the test's directory with its type and mode, to show
  // that a command touched nothing.
  std::string snapshot() const;
};
