// Running strip on a staged copy.
#include "place/place.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_settings.h"
#include "support/support.h"

int run_strip(const char* path) {
  // strip would read a path that starts with '-' as an option; "./" in front
  // names the same file.
  char* guarded = nullptr;
  const char* argument = path;
  if (path[0] == '-') {
    size_t length = strlen(path);
    guarded = static_cast<char*>(alloc_or_die(length + 3));
    memcpy(guarded, "./", 2);
    memcpy(guarded + 2, path, length + 1);
    argument = guarded;
  }

  // The child inherits the stdio buffers; keep them empty so that nothing the
  // parent printed can be written twice.
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    free(guarded);
    errno = error;
    return 1;
  }
  if (child == 0) {
    // The run ignores SIGXFSZ to see a file-size limit as an error; strip
    // gets the signal's default behaviour back.
    signal(SIGXFSZ, SIG_DFL);
    // Found on the PATH, unless the program is named with a '/'.
    execlp(settings.strip_program, settings.strip_program, argument, static_cast<char*>(nullptr));
    report(0, errno, "cannot run strip");
    _exit(1);
  }

  // Wait for strip alone: the run may have inherited other children. With
  // SIGCHLD ignored by the caller there is no child left to wait for once it
  // has ended (ECHILD), which ends the wait too, and its outcome cannot be
  // told: only what strip did to the file then shows it.
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  free(guarded);
  return waited == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 2 : 0;
}
