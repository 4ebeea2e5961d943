// Running strip on a staged copy.
#include "place/place.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_settings.h"
#include "support/support.h"

extern char** environ;

namespace {

// Where execvp looks when there is no PATH at all.
constexpr char default_search[] = "/bin:/usr/bin";

// Room for a program's path: a directory of the PATH, or the caller's
// working directory and a relative one, then the program's name.
constexpr size_t program_room = 3 * PATH_MAX;

// Executes the file `file` with `argv`, as execvp does: a file without the
// header of a binary or a script is given to the shell. Returns only on
// failure, with errno set.
void execute(const char* file, char* const argv[]) {
  execve(file, argv, environ);
  if (errno == ENOEXEC) {
    char shell[] = "/bin/sh";
    char* const shell_argv[] = {shell, const_cast<char*>(file), argv[1], nullptr};
    execve(shell, shell_argv, environ);
    errno = ENOEXEC;
  }
}

// Writes `directory`, a '/', and `name` into `room`, with the caller's
// working directory `cwd` in front of a relative directory (an empty one
// meaning the working directory itself). False when it does not fit, or
// when a working directory is needed and `cwd` is null.
bool join_program(char* room, const char* cwd, const char* directory, size_t directory_length,
                  const char* name) {
  size_t at = 0;
  size_t name_length = strlen(name);
  if (directory_length == 0 || directory[0] != '/') {
    if (cwd == nullptr) {
      return false;
    }
    size_t cwd_length = strlen(cwd);
    if (cwd_length + directory_length + name_length + 3 > program_room) {
      return false;
    }
    memcpy(room, cwd, cwd_length);
    at = cwd_length;
    room[at++] = '/';
  } else if (directory_length + name_length + 2 > program_room) {
    return false;
  }
  memcpy(room + at, directory, directory_length);
  at += directory_length;
  if (directory_length > 0) {
    room[at++] = '/';
  }
  memcpy(room + at, name, name_length + 1);
  return true;
}

// In the child, once it works inside strip's private directory: runs the
// program the caller named, found as it would be from the caller's working
// directory `cwd` (null where it cannot be told): by its path when the name
// holds a '/', otherwise on the PATH, whose relative and empty entries are
// relative to `cwd`. Returns only on failure, with errno set.
void run_program(const char* program, const char* cwd, char* const argv[]) {
  static char room[program_room];
  if (strchr(program, '/') != nullptr) {
    if (program[0] == '/') {
      execute(program, argv);
    } else if (join_program(room, cwd, ".", 1, program)) {
      execute(room, argv);
    } else {
      errno = cwd == nullptr ? ENOENT : ENAMETOOLONG;
    }
    return;
  }
  const char* search = getenv("PATH");
  if (search == nullptr) {
    search = default_search;
  }
  bool denied = false;
  for (const char* entry = search;; ++entry) {
    const char* end = strchr(entry, ':');
    if (end == nullptr) {
      end = entry + strlen(entry);
    }
    if (join_program(room, cwd, entry, static_cast<size_t>(end - entry), program)) {
      execute(room, argv);
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
        return;  // found, and not runnable: no other is tried
      }
    }
    if (*end == '\0') {
      break;
    }
    entry = end;
  }
  errno = denied ? EACCES : ENOENT;
}

}  // namespace

int run_strip(int directory, const char* name) {
  // The child inherits the stdio buffers; keep them empty so that nothing the
  // parent printed can be written twice.
  fflush(stdout);
  // A caller that ignores SIGCHLD would have the child reaped unseen, and a
  // strip that failed would pass for one that succeeded: the run takes the
  // default back for itself (and strip inherits it).
  static bool default_taken = false;
  if (!default_taken) {
    signal(SIGCHLD, SIG_DFL);
    default_taken = true;
  }
  pid_t child = fork();
  if (child < 0) {
    return 1;
  }
  if (child == 0) {
    // The run ignores SIGXFSZ to see a file-size limit as an error; strip
    // gets the signal's default behaviour back.
    signal(SIGXFSZ, SIG_DFL);
    // The program is found from the caller's working directory; strip then
    // works inside the private directory, which only this user can write,
    // so no name on the way to the copy can be changed under it.
    static char cwd_room[PATH_MAX];
    const char* cwd = getcwd(cwd_room, sizeof cwd_room);
    // strip would read a name that starts with '-' as an option; "./" in
    // front names the same file, in strip's working directory.
    size_t length = strlen(name);
    char* argument = static_cast<char*>(alloc_or_die(length + 3));
    memcpy(argument, "./", 2);
    memcpy(argument + 2, name, length + 1);
    const char* program = settings.strip_program;
    char* const argv[] = {const_cast<char*>(program), argument, nullptr};
    if (fchdir(directory) == 0) {
      run_program(program, cwd, argv);
    }
    if (strcmp(program, "strip") == 0) {
      report(0, errno, "cannot run strip");
    } else {
      report(0, errno, "cannot run `%s'", program);
    }
    _exit(1);
  }

  // Wait for strip alone: the run may have inherited other children. A wait
  // that fails otherwise leaves the outcome unknown, which is no success.
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}
