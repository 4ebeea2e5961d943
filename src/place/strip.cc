// Running strip on a staged copy.
#include "place/place.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "place/steps.h"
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

// Writes `directory`, a '/', and `name` into `room` (an empty directory
// meaning the working directory itself), with the text `cwd` of the
// caller's working directory in front of a relative directory where the
// child no longer works there. False when it does not fit.
bool join_program(char* room, const char* cwd, const char* directory, size_t directory_length,
                  const char* name) {
  size_t at = 0;
  size_t name_length = strlen(name);
  if ((directory_length == 0 || directory[0] != '/') && cwd != nullptr) {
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

// In the child: runs the program the caller named, found as the caller
// would find it: by its path when the name holds a '/', otherwise on the
// PATH, whose relative and empty entries are relative to the working
// directory. That is the child's own, the caller's, unless `cwd` gives the
// text of the caller's one for a child that works elsewhere. Returns only on
// failure, with errno set.
void run_program(const char* program, const char* cwd, char* const argv[]) {
  static char room[program_room];
  if (strchr(program, '/') != nullptr) {
    if (program[0] == '/' || cwd == nullptr) {
      execute(program, argv);
    } else if (join_program(room, cwd, ".", 1, program)) {
      execute(room, argv);
    } else {
      errno = ENAMETOOLONG;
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
    // strip stays in the caller's working directory, so that the program
    // is found there as the caller would find it, through the directory
    // itself and never through the text of its name, which someone who may
    // rename a directory on the way could make lead elsewhere. The copy is
    // named through the private directory's descriptor, which strip
    // inherits: no name on the way to it can be changed under strip either.
    const char* program = settings.strip_program;
    size_t length = strlen(name);
    char* argument = static_cast<char*>(alloc_or_die(length + 32));
    snprintf(argument, length + 32, "/proc/self/fd/%d", directory);
    const char* cwd = nullptr;
    bool inherited =
        faccessat(AT_FDCWD, argument, X_OK, 0) == 0 && fcntl(directory, F_SETFD, 0) == 0;
    if (inherited) {
      size_t at = strlen(argument);
      argument[at] = '/';
      memcpy(argument + at + 1, name, length + 1);
    } else {
      // Without /proc: strip works inside the private directory, and the
      // program is found from the text of the caller's working directory.
      // "./" in front keeps a name that starts with '-' from being read as
      // an option.
      static char cwd_room[PATH_MAX];
      cwd = getcwd(cwd_room, sizeof cwd_room);
      memcpy(argument, "./", 2);
      memcpy(argument + 2, name, length + 1);
    }
    char* const argv[] = {const_cast<char*>(program), argument, nullptr};
    if (inherited || (cwd != nullptr && fchdir(directory) == 0)) {
      run_program(program, cwd, argv);
    } else if (cwd == nullptr) {
      errno = ENOENT;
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

int strip_copy(staged_copy* staged, const char* dest) {
  int stripped = run_strip(staged->private_fd, staged->name);
  int error = errno;
  if (stripped == 0 && open_stripped(staged, dest) == 0) {
    return 0;
  }
  // An unstripped copy is never published; without a child for strip the
  // run ends, and leaves nothing of its own.
  discard_copy(staged);
  if (stripped == 1) {
    report(1, error, "cannot fork");
  }
  if (stripped == 2) {
    report(0, 0, "cannot strip `%s'", dest);
  }
  return 1;
}
