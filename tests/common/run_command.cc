// Child processes for tests.
#include "common/run_command.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Runs in the forked child and never returns: a failed set-up step exits with 126, a failed exec
// with 127, and run_command reports both as a failure to start. The input is opened before the
// change of directory, so a relative path is resolved against the caller's directory.
[[noreturn]] void start_child(const std::vector<std::string>& argv,
                              const command_options& options, int out, int err) {
  int input = open(options.input.c_str(), options.input_path_only ? O_PATH : O_RDONLY);
  if (input < 0 || dup2(input, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    _exit(126);
  }
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    _exit(126);
  }
  for (const std::string& entry : options.environment) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      unsetenv(entry.c_str());
    } else {
      // Splits at the first '=', so "A=b=c" sets A to "b=c".
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  // The groups and gid must change before the uid, because giving up root also gives up the right
  // to change them.
  if (options.unprivileged &&
      (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0)) {
    _exit(126);
  }
  if (options.ignore_sigchld) {
    // An ignored signal stays ignored across exec, so the program starts with this setting.
    signal(SIGCHLD, SIG_IGN);
  }
  std::vector<char*> words;
  for (const std::string& word : argv) {
    words.push_back(const_cast<char*>(word.c_str()));
  }
  // exec needs the argument array to end in a null pointer.
  words.push_back(nullptr);
  if (!options.program.empty()) {
    execv(options.program.c_str(), words.data());
  } else if (!argv.empty()) {
    execvp(words[0], words.data());
  }
  _exit(127);
}

}  // namespace

std::string untraceable_leak_check_off() {
  const char* current = getenv("ASAN_OPTIONS");
  std::string entry = "ASAN_OPTIONS=";
  if (current != nullptr && *current != '\0') {
    entry += current;
    entry += ':';
  }
  // Placed last so that it overrides an earlier detect_leaks in the same list.
  return entry + "detect_leaks=0";
}

command_result run_command(const std::vector<std::string>& argv, const command_options& options) {
  command_result result;
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes on 1 and 2 do
  // not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  pid_t child = fork();
  if (child == 0) {
    start_child(argv, options, out[1], err[1]);
  }
  // While the parent held a write end, the loop below would never see end of file.
  close(out[1]);
  close(err[1]);

  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_streams = 2;
  // Both pipes are drained together, since a child blocked on one full pipe could never finish the
  // other.
  while (open_streams > 0 && poll(streams, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else {
        close(streams[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "could not run " << (argv.empty() ? options.program : argv[0]);
    return result;
  }
  // A run ended by SIGKILL (9) gives 137, as a shell would report it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.status == 126 || result.status == 127) {
    ADD_FAILURE() << "could not start " << (argv.empty() ? options.program : argv[0])
                  << " (status " << result.status << ")";
  }
  return result;
}
