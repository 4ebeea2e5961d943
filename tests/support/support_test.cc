// Diagnostics, allocation, retrying system calls and path helpers.
#include "support/support.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/failing_malloc.h"
#include "common/files.h"
#include "common/run_command.h"
#include "support/run_settings.h"

namespace {

// Runs `body` in a child whose standard output and standard error share one
// pipe, as on a terminal, and returns what appeared there.
template <typename Body>
std::string shared_output_of(Body body, int* exit_status) {
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  // Flush before forking, since text still buffered here would be copied into the child and its
  // own flush would send that text into the pipe.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    dup2(channel[1], 1);
    dup2(channel[1], 2);
    close(channel[0]);
    settings.invocation_name = "prog";
    body();
    // `_exit` does not flush stdio, so buffered output must go out first. This point is reached
    // only when `body` returns; a body that ends the process supplies its own status.
    fflush(stdout);
    _exit(0);
  }
  // The loop below stops at end of file, which comes only once every write end is closed. With the
  // parent's copy open it would block forever. Draining before `waitpid` also keeps the child from
  // stalling on a full pipe.
  close(channel[1]);
  std::string output;
  char chunk[512];
  for (ssize_t got; (got = read(channel[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(Report, PrintsOneLineAfterPendingOutputAndEndsOnNonZeroStatus) {
  int status = -1;
  std::string output = shared_output_of(
      [] {
        // Standard output is a pipe here and therefore fully buffered, so without a flush inside
        // `report` this text would land after the message on standard error.
        printf("pending");  // no newline: only a flush puts it out first
        // The `%s` inside the argument must come out literally. The first two calls pass status 0
        // and return; the third passes 3 and ends the child, so "never" is not printed.
        report(0, ENOENT, "%s", "dir/a%sb");
        report(0, 0, "plain `%s'", "x");
        report(3, EACCES, "last");
        printf("never");
      },
      &status);
  EXPECT_EQ(output, std::string("pendingprog: dir/a%sb: ") + strerror(ENOENT) +
                        "\nprog: plain `x'\nprog: last: " + strerror(EACCES) + "\n");
  EXPECT_EQ(status, 3);
}

TEST(AllocOrDie, ReturnsBlocksAndEndsTheRunWhenMemoryIsExhausted) {
  // `malloc(0)` may return null, so a zero size must not be mistaken for exhaustion.
  void* empty = alloc_or_die(0);
  EXPECT_NE(empty, nullptr);
  free(empty);

  int status = -1;
  std::string output = shared_output_of(
      [] {
        arm_failing_malloc(0);
        alloc_or_die(64);
        disarm_failing_malloc();
        // Reached only if the failed allocation returns, in which case this word would spoil the
        // expected output.
        printf("returned");
      },
      &status);
  EXPECT_EQ(output, "prog: memory exhausted\n");
  EXPECT_EQ(status, 1);
}

volatile sig_atomic_t signals_caught = 0;

// A handler installed without SA_RESTART, so a blocked call fails with EINTR.
void install_interrupting_handler() {
  struct sigaction action = {};
  action.sa_handler = [](int) { signals_caught = signals_caught + 1; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
  signals_caught = 0;
}

TEST(ReadRetrying, IsRepeatedWhenASignalInterruptsIt) {
  install_interrupting_handler();
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    // The parent has time to block on the empty pipe before the signal comes at about 100 ms. The
    // data follows at about 200 ms, so a read that is not repeated would return -1 instead of 5.
    usleep(100000);
    kill(parent, SIGUSR1);
    usleep(100000);
    _exit(write(channel[1], "whole", 5) == 5 ? 0 : 1);
  }
  close(channel[1]);
  char buffer[64];
  ssize_t got = read_retrying(channel[0], buffer, sizeof buffer);
  int status = 0;
  waitpid(child, &status, 0);
  close(channel[0]);
  EXPECT_GE(signals_caught, 1);
  ASSERT_EQ(got, 5);
  EXPECT_EQ(std::string(buffer, 5), "whole");
  // Reading from descriptor -1 would fail, so a result of 0 shows that no read was attempted.
  EXPECT_EQ(read_retrying(-1, buffer, 0), 0) << "a zero count must not read";
}

TEST(WriteAll, ResumesAfterInterruptedAndPartialWrites) {
  install_interrupting_handler();
  constexpr size_t size = 1 << 20;  // far more than a pipe holds
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; ++i) {
    // `i * 7` alone repeats every 256 bytes; the second term shifts the pattern so that lost or
    // repeated blocks show. Index 0 gives 0, while index 256 gives 1792 + 1, which is 1 modulo
    // 256.
    data[i] = static_cast<unsigned char>(i * 7 + i / 251);
  }
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    close(channel[1]);
    // Nothing is read while the signals are sent, so the parent fills the pipe and blocks. An
    // interrupted write then returns a short count if some bytes went through, or EINTR if none
    // did.
    for (int i = 0; i < 3; ++i) {
      usleep(50000);
      kill(parent, SIGUSR1);
    }
    std::vector<unsigned char> received;
    unsigned char chunk[65536];
    for (ssize_t got; (got = read(channel[0], chunk, sizeof chunk)) > 0;) {
      received.insert(received.end(), chunk, chunk + got);
    }
    _exit(received == data ? 0 : 1);
  }
  close(channel[0]);
  ssize_t written = write_all(channel[1], data.data(), size);
  // The child reads until end of file, so this must come before `waitpid` or both processes would
  // wait for each other.
  close(channel[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_GE(signals_caught, 1);
  EXPECT_EQ(written, static_cast<ssize_t>(size));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw other bytes";
}

// Faults injected with strace into the calls on one file only, so that the
// dynamic loader's own calls are never hit.
class InjectedFaults : public temp_dir_test {};

TEST_F(InjectedFaults, AreRetriedOrReportedAsTheHelpersPromise) {
  struct injection_case {
    std::vector<std::string> probe;  // after the probe's path; FILE is replaced
    std::string injection;
    std::string expected_out;
    std::string expected_contents;  // of FILE afterwards
    int injected;                   // calls strace must have tampered with
  };
  // With `when=1..3` the first three calls fail and the fourth succeeds, giving the size 5. With
  // `retval=0` the write is not carried out, so the truncated file stays empty and the helper must
  // report ENOSPC.
  const injection_case cases[] = {
      {{"stat", "FILE"}, "%%stat:error=EINTR:when=1..3", "stat 5\n", "hello", 3},
      {{"read", "FILE"}, "read:error=EINTR:when=1..2", "read 5\n", "hello", 2},
      {{"write", "FILE", "fresh"}, "write:error=EINTR:when=1..2", "write 5\n", "fresh", 2},
      {{"write", "FILE", "fresh"}, "write:retval=0:when=1",
       std::string("write -1 ") + strerror(ENOSPC) + "\n", "", 1},
  };
  for (const injection_case& row : cases) {
    SCOPED_TRACE(row.injection);
    std::string file = path("file");
    // Restored for each row because the write probes truncate the file.
    write_file(file, "hello");
    std::string log = path("strace.log");
    std::vector<std::string> command = {"strace", "-f", "-qq", "-o", log, "-P", file,
                                        "-e", "inject=" + row.injection, SYSCALL_PROBE};
    for (const std::string& word : row.probe) {
      command.push_back(word == "FILE" ? file : word);
    }
    command_options options;
    options.environment = {untraceable_leak_check_off()};
    command_result result = run_command(command, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, row.expected_out);
    EXPECT_EQ(read_file(file), row.expected_contents);
    std::string trace = read_file(log);
    // Output alone cannot prove that a fault fired: the read row prints "read 5" with or without
    // one. Counting the marks in the log does.
    int injected = 0;
    for (size_t at = trace.find("(INJECTED)"); at != std::string::npos;
         at = trace.find("(INJECTED)", at + 1)) {
      ++injected;
    }
    EXPECT_EQ(injected, row.injected) << trace;
  }
}

class Paths : public temp_dir_test {};

TEST_F(Paths, IsExistingDirectoryFollowsLinksAndFailsClosed) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  write_file(path("file"), "x");
  // A relative target is resolved from the link's own directory, so this works whatever the
  // current directory is.
  ASSERT_EQ(symlink("dir", path("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  EXPECT_TRUE(is_existing_directory(path("dir").c_str()));
  EXPECT_TRUE(is_existing_directory(path("link-to-dir").c_str()));
  EXPECT_FALSE(is_existing_directory(path("file").c_str()));
  EXPECT_FALSE(is_existing_directory(path("dangling").c_str()));
  EXPECT_FALSE(is_existing_directory(path("missing").c_str()));
  EXPECT_FALSE(is_existing_directory(path("file/below").c_str()));
}

TEST(LastComponent, IsTheTextAfterTheLastSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"dir/", ""}, {"a", "a"}, {"/x/y", "y"}, {"a//b", "b"}, {"/", ""}, {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const char* result = last_component(input);
    EXPECT_STREQ(result, expected);
    // The upper bound includes the terminator: "dir/" must give `input + 4`. A separate empty
    // literal would pass the text comparison but fail here.
    EXPECT_TRUE(result >= input && result <= input + strlen(input)) << "must point into the path";
  }
}

}  // namespace
