// Copying and placing one file.
#include "place/place.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_settings.h"
#include "support/support.h"

namespace {

// How often a new destination is created before something that keeps
// appearing at its name is reported.
constexpr int creation_attempts = 4;

// Every copy goes through this one buffer; it lives as long as the process.
char copy_buffer[copy_buffer_size];

// Moves the contents from `in` to `out`. Returns 0, or 1 after reporting the
// side that failed.
int copy_contents(int in, int out, const char* source, const char* dest) {
  for (;;) {
    ssize_t got = read_retrying(in, copy_buffer, sizeof copy_buffer);
    if (got == 0) {
      return 0;
    }
    if (got < 0) {
      report(0, errno, "%s", source);
      return 1;
    }
    if (write_all(out, copy_buffer, static_cast<size_t>(got)) < 0) {
      report(0, errno, "%s", dest);
      return 1;
    }
  }
}

// Creates `dest`, whose name was found free or has just been freed, as a new
// file of this process's own: O_EXCL never opens an existing file and never
// follows a link. Whatever appears at the name meanwhile (the same file placed
// by a parallel run, a link or FIFO planted there) is removed and the creation
// tried again, a bounded number of times. Returns the descriptor, or -1 with
// errno set.
int create_exclusively(const char* dest) {
  for (int attempt = 1;; ++attempt) {
    int fd = open(dest, O_WRONLY | O_CREAT | O_EXCL | binary_open_flag, 0600);
    if (fd >= 0 || errno != EEXIST || attempt == creation_attempts) {
      return fd;
    }
    if (unlink(dest) != 0 && errno != ENOENT) {
      return -1;
    }
  }
}

}  // namespace

int copy_regular_file(const char* source, const char* dest, bool* created) {
  struct stat source_status;
  if (stat_retrying(source, &source_status) != 0) {
    report(0, errno, "%s", source);
    return 1;
  }
  if (!S_ISREG(source_status.st_mode)) {
    report(0, 0, "`%s' is not a regular file", source);
    return 1;
  }

  // The destination is examined without following a link. A link to a
  // file is removed like the file; a dangling link is followed on purpose, so
  // the copy is created where it points. A destination that cannot be
  // examined counts as absent.
  bool exclusive = false;
  bool is_new = true;
  struct stat dest_status;
  if (lstat_retrying(dest, &dest_status) != 0) {
    exclusive = errno == ENOENT;
  } else if (!S_ISLNK(dest_status.st_mode) || stat_retrying(dest, &dest_status) == 0) {
    if (!S_ISREG(dest_status.st_mode)) {
      report(0, 0, "`%s' is not a regular file", dest);
      return 1;
    }
    if (dest_status.st_dev == source_status.st_dev && dest_status.st_ino == source_status.st_ino) {
      report(0, 0, "`%s' and `%s' are the same file", source, dest);
      return 1;
    }
    // A name that is already gone was removed by someone else: it is free.
    if (unlink(dest) == 0 || errno == ENOENT) {
      exclusive = true;
    } else {
      is_new = false;
    }
  }

  int in = open(source, O_RDONLY | binary_open_flag);
  if (in < 0) {
    report(0, errno, "%s", source);
    return 1;
  }
  int out = exclusive ? create_exclusively(dest)
                      : open(dest, O_WRONLY | O_CREAT | O_TRUNC | binary_open_flag, 0600);
  if (out < 0) {
    report(0, errno, "%s", dest);
    close(in);
    return 1;
  }
  if (copy_contents(in, out, source, dest) != 0) {
    close(in);
    close(out);
    return 1;
  }

  int result = 0;
  if (close(in) != 0) {
    report(0, errno, "%s", source);
    result = 1;
  }
  if (close(out) != 0) {
    report(0, errno, "%s", dest);
    result = 1;
  }
  if (result == 0) {
    *created = is_new;
  }
  return result;
}

void run_strip(const char* path) {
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
    report(1, errno, "cannot fork");
  }
  if (child == 0) {
    // The run ignores SIGXFSZ to see a file-size limit as an error; strip
    // gets the signal's default behaviour back.
    signal(SIGXFSZ, SIG_DFL);
    execlp("strip", "strip", argument, static_cast<char*>(nullptr));
    report(0, errno, "cannot run strip");
    _exit(1);
  }

  // Stop at this child, or when there is no child left to wait for.
  for (;;) {
    pid_t ended = wait(nullptr);
    if (ended == child || (ended < 0 && errno != EINTR)) {
      break;
    }
  }
  free(guarded);
}

int set_attributes(const char* path, bool skip_chown) {
  int error_number = 0;
  // Ownership first: chown may clear set-id bits that chmod is about to set.
  if (!skip_chown && chown(path, settings.owner_uid, settings.group_gid) != 0) {
    error_number = errno;
  }
  if (chmod(path, settings.file_mode) != 0) {
    error_number = errno;
  }
  if (error_number != 0) {
    report(0, error_number, "%s", path);
    return 1;
  }
  return 0;
}

int place_at_path(const char* source, const char* dest) {
  bool created = false;
  if (copy_regular_file(source, dest, &created) != 0) {
    return 1;
  }
  if (settings.strip_requested) {
    run_strip(dest);
  }
  // A file this run created already belongs to the caller.
  bool skip_chown = created && settings.owner_text == nullptr && settings.group_text == nullptr;
  return set_attributes(dest, skip_chown);
}

int place_into_directory(const char* source, const char* directory) {
  const char* base = last_component(source);
  size_t directory_length = strlen(directory);
  size_t base_length = strlen(base);
  char* joined = static_cast<char*>(alloc_or_die(directory_length + base_length + 2));
  memcpy(joined, directory, directory_length);
  joined[directory_length] = '/';
  memcpy(joined + directory_length + 1, base, base_length + 1);
  int result = place_at_path(source, joined);
  free(joined);
  return result;
}
