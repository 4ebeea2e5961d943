// Child processes for tests.
#include "common/run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// When the running test started, on the monotonic clock.
timespec test_started;

struct deadline_listener : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    clock_gettime(CLOCK_MONOTONIC, &test_started);
  }
};

// Registered before main runs, so that every test program that runs
// commands times each of its tests.
[[maybe_unused]] const bool deadline_registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new deadline_listener);
  return true;
}();

// Milliseconds left before the running test's deadline, 0 once it passed.
int milliseconds_left() {
  if (test_started.tv_sec == 0 && test_started.tv_nsec == 0) {
    clock_gettime(CLOCK_MONOTONIC, &test_started);
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long used =
      (now.tv_sec - test_started.tv_sec) * 1000LL + (now.tv_nsec - test_started.tv_nsec) / 1000000;
  long long left = test_deadline_seconds * 1000LL - used;
  return left > 0 ? static_cast<int>(left) : 0;
}

// The command as a test's failure names it: its words, cut short.
std::string described(const std::vector<std::string>& argv, const command_options& options) {
  std::string text = argv.empty() ? options.program : std::string();
  for (const std::string& word : argv) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

[[noreturn]] void start_child(const std::vector<std::string>& argv, const command_options& options,
                              int out, int err) {
  // A group of its own, so that what it leaves running can be ended.
  setpgid(0, 0);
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
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  if (options.unprivileged && (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 ||
                               setuid(unprivileged_id) != 0)) {
    _exit(126);
  }
  if (options.ignore_sigchld) {
    signal(SIGCHLD, SIG_IGN);
  }
  std::vector<char*> words;
  for (const std::string& word : argv) {
    words.push_back(const_cast<char*>(word.c_str()));
  }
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
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  pid_t child = fork();
  if (child == 0) {
    start_child(argv, options, out[1], err[1]);
  }
  close(out[1]);
  close(err[1]);
  if (child < 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "could not run " << described(argv, options);
    return result;
  }
  // Set from both sides: whichever runs first, the group exists before
  // anything is killed through it.
  setpgid(child, child);
  // Readable once the child has ended (where the system has pidfds; else
  // its end is looked for every 100 ms).
  int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));

  pollfd watched[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {ended, POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_streams = 2;
  int status = 0;
  bool reaped = false;
  bool killed = false;
  while (open_streams > 0 || !reaped) {
    int wait_for = killed ? 5000 : milliseconds_left();
    if (!reaped && ended < 0 && wait_for > 100) {
      wait_for = 100;
    }
    int ready = poll(watched, 3, wait_for);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready == 0 && killed) {
      ADD_FAILURE() << "what " << described(argv, options) << " started outlived its group";
      break;
    }
    siginfo_t info;
    info.si_pid = 0;
    if (!reaped &&
        waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      // Whatever it left running would hold its streams open, or act
      // after the test has moved on. Killed while the child is not yet
      // waited for, so that its number (the group's) is no one else's.
      kill(-child, SIGKILL);
      reaped = waitpid(child, &status, 0) == child;
      watched[2].fd = -1;
    }
    if (!killed && milliseconds_left() == 0) {
      ADD_FAILURE() << "still running " << test_deadline_seconds
                    << " s after the test started, killed with all it started: "
                    << described(argv, options);
      kill(-child, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      ssize_t got = read(watched[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(watched[i].fd);
        watched[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (watched[i].fd >= 0) {
      close(watched[i].fd);
    }
  }
  if (ended >= 0) {
    close(ended);
  }
  if (!reaped && waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "could not run " << described(argv, options);
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.status == 126 || result.status == 127) {
    ADD_FAILURE() << "could not start " << described(argv, options) << " (status " << result.status
                  << ")";
  }
  return result;
}
