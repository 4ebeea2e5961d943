// Examining the source and the destination before anything is made.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/steps.h"
#include "support/support.h"

namespace {

// Links followed from a dangling destination to the name its target is
// created at, as many as the system itself follows.
constexpr int link_hops = 40;

// True for the null device, which packaging recipes copy as an empty file.
bool is_null_device(const struct stat& status) {
  struct stat null_device;
  return S_ISCHR(status.st_mode) && stat_retrying("/dev/null", &null_device) == 0 &&
         S_ISCHR(null_device.st_mode) && status.st_rdev == null_device.st_rdev;
}

}  // namespace

int open_source(const char* source, struct stat* status) {
  // Without blocking, and without becoming the controlling terminal: a FIFO
  // or a device is only opened to be refused.
  int fd = open(source, O_RDONLY | O_NOCTTY | open_flags);
  if (fd < 0) {
    report(0, errno, "%s", source);
    return -1;
  }
  if (fstat_retrying(fd, status) != 0) {
    report(0, errno, "%s", source);
  } else if (!S_ISREG(status->st_mode) && !is_null_device(*status)) {
    report(0, 0, "`%s' is not a regular file", source);
  } else {
    return fd;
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

char* dangling_target(const target& link) {
  char* resolved = nullptr;
  const char* name = link.name;
  for (int hop = 0; hop < link_hops; ++hop) {
    char text[PATH_MAX];
    ssize_t length = readlinkat(link.directory, name, text, sizeof text);
    if (length < 0 || length == static_cast<ssize_t>(sizeof text)) {
      // No longer a link, or gone: something else stands there now.
      int error = length < 0 ? errno : ENAMETOOLONG;
      free(resolved);
      errno = error == EINVAL || error == ENOENT ? EEXIST : error;
      return nullptr;
    }
    size_t directory = text[0] == '/' ? 0 : static_cast<size_t>(last_component(name) - name);
    char* next = static_cast<char*>(alloc_or_die(directory + static_cast<size_t>(length) + 1));
    memcpy(next, name, directory);
    memcpy(next + directory, text, static_cast<size_t>(length));
    next[directory + static_cast<size_t>(length)] = '\0';
    free(resolved);
    name = resolved = next;

    struct stat status;
    if (stat_at_retrying(link.directory, resolved, &status, false) != 0) {
      return resolved;  // free, or the publication will say why not
    }
    if (!S_ISLNK(status.st_mode)) {
      free(resolved);
      errno = EEXIST;
      return nullptr;
    }
  }
  free(resolved);
  errno = ELOOP;
  return nullptr;
}
