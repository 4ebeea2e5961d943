// Examining the source and the destination before anything is made.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/steps.h"
#include "support/links.h"
#include "support/support.h"

namespace {

// Links followed from a dangling destination to the name its target is
// created at, as many as the system itself follows.
constexpr int link_hops = 40;

// The number N when `name` is "/dev/stdin" (0), "/dev/fd/N" or
// "/proc/self/fd/N"; -1 otherwise.
int descriptor_number(const char* name) {
  if (strcmp(name, "/dev/stdin") == 0) {
    return 0;
  }
  static const char* const prefixes[] = {"/dev/fd/", "/proc/self/fd/"};
  for (const char* prefix : prefixes) {
    size_t length = strlen(prefix);
    if (strncmp(name, prefix, length) != 0) {
      continue;
    }
    // Digits alone, of a descriptor's size.
    const char* digits = name + length;
    char* end;
    long number = strtol(digits, &end, 10);
    return *digits >= '0' && *digits <= '9' && *end == '\0' && number < (1 << 20)
               ? static_cast<int>(number)
               : -1;
  }
  return -1;
}

// The descriptor of the caller's that `source` names: directly, or through
// symbolic links that lead to such a name. -1 when it names none.
int handed_descriptor(const char* source) {
  char text[PATH_MAX];
  char joined[PATH_MAX];
  const char* name = source;
  for (int hop = 0; hop <= link_hops; ++hop) {
    int number = descriptor_number(name);
    if (number >= 0) {
      return number;
    }
    // Only links no one but the caller or root could have put where they
    // are lead to a descriptor the caller handed in: another user's cannot
    // make the run read it.
    ssize_t length = read_own_link(AT_FDCWD, name, text, sizeof text);
    if (length < 0) {
      return -1;
    }
    size_t directory = text[0] == '/' ? 0 : static_cast<size_t>(last_component(name) - name);
    if (directory + static_cast<size_t>(length) + 1 > sizeof joined) {
      return -1;
    }
    memmove(joined, name, directory);
    memcpy(joined + directory, text, static_cast<size_t>(length) + 1);
    name = joined;
  }
  return -1;
}

// A duplicate of the caller's descriptor that `source` names, when that is
// a pipe, FIFO or socket (and, with `opened`, the very one `opened` says
// the name led to): a recipe's `... | place /dev/stdin DEST`. It is read
// where the caller left it, never reopened: reopening a pipe by its name
// under /proc needs permission that one made by another user's process
// does not give, and a socket cannot be reopened at all. Fills *status.
// Returns -1 (errno unchanged) when `source` names no such descriptor.
int handed_stream(const char* source, const struct stat* opened, struct stat* status) {
  int error = errno;
  int number = handed_descriptor(source);
  struct stat handed;
  int fd = -1;
  if (number >= 0 && fstat_retrying(number, &handed) == 0 &&
      (S_ISFIFO(handed.st_mode) || S_ISSOCK(handed.st_mode)) &&
      (opened == nullptr || same_file(handed, *opened))) {
    fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
    error = fd < 0 ? errno : error;
    *status = handed;
  }
  errno = error;
  return fd;
}

}  // namespace

int open_source(const char* source, struct stat* status) {
  // Without blocking, and without becoming the controlling terminal: a FIFO
  // or a device is only opened to be refused, unless it is a stream the
  // caller handed the run.
  link_refusal refused;
  int fd =
      open_resolved(AT_FDCWD, source, O_RDONLY | O_NOCTTY | open_flags, resolve_source, &refused);
  if (fd < 0 && refused.shown > 0) {
    report_refused_link(source, refused.shown, refused);
    return -1;
  }
  if (fd < 0 && (errno == ENXIO || errno == EACCES)) {
    fd = handed_stream(source, nullptr, status);
    if (fd >= 0) {
      return fd;
    }
  }
  if (fd < 0) {
    report(0, errno, "%s", source);
    return -1;
  }
  if (fstat_retrying(fd, status) != 0) {
    report(0, errno, "%s", source);
  } else if (S_ISREG(status->st_mode) || is_null_device(*status)) {
    return fd;
  } else {
    // The stream's flags are the caller's, shared with it: a copy that
    // finds nothing to read yet waits for it, and leaves them as they were.
    struct stat opened = *status;
    int handed = S_ISFIFO(opened.st_mode) || S_ISSOCK(opened.st_mode)
                     ? handed_stream(source, &opened, status)
                     : -1;
    if (handed >= 0) {
      close(fd);
      return handed;
    }
    report(0, 0, "`%s' is not a regular file", source);
  }
  close(fd);
  return -1;
}

int examine_destination(const char* source, const struct stat& source_status, const target& dest,
                        destination* found) {
  found->regular = false;
  struct stat status;
  if (stat_at_retrying(dest.directory, dest.name, &status, false) != 0) {
    // A name too long to examine is too long to be given to the copy.
    if (errno == ENAMETOOLONG) {
      report(0, errno, "%s", dest.path);
      return 1;
    }
    // Absent, or not to be examined: the staging or the publication says
    // why, if anything.
    found->how = publishing::fresh;
    return 0;
  }
  bool link = S_ISLNK(status.st_mode);
  if (link && stat_at_retrying(dest.directory, dest.name, &status, true) != 0) {
    // A link to nothing is followed, and its target created; one that cannot
    // be resolved (a loop, a file as a directory, no search permission) is
    // replaced like a link to a file, never followed.
    found->how = errno == ENOENT ? publishing::through_link : publishing::replacing;
    return 0;
  }
  if (!S_ISREG(status.st_mode)) {
    report(0, 0, "`%s' is not a regular file", dest.path);
    return 1;
  }
  if (same_file(status, source_status)) {
    report(0, 0, "`%s' and `%s' are the same file", source, dest.path);
    return 1;
  }
  found->how = publishing::replacing;
  found->regular = !link;
  found->found = status;
  return 0;
}

int examine_for_staging(const char* source, const struct stat& source_status, const target& dest,
                        destination* found, char** free_name) {
  *free_name = nullptr;
  for (int attempt = 0; attempt < publish_attempts; ++attempt) {
    if (examine_destination(source, source_status, dest, found) != 0) {
      return 1;
    }
    link_refusal refused;
    if (found->how != publishing::through_link ||
        (*free_name = dangling_target_of(dest.directory, dest.name, &refused)) != nullptr) {
      return 0;
    }
    if (refused.shown > 0) {
      report_refused_link(dest.path, strlen(dest.path), refused);
      return 1;
    }
    if (errno != EEXIST) {
      report(0, errno, "%s", dest.path);
      return 1;
    }
  }
  report(0, EEXIST, "%s", dest.path);
  return 1;
}
