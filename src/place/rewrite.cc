// Rewriting a file in place: where the destination's name cannot be given
// to a new file but the file there may be written, that very file gets the
// finished bytes and then its attributes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/contents.h"
#include "place/steps.h"
#include "support/support.h"

namespace {

// Takes the set-user-id and set-group-id bits from the file open as `fd`
// (described by `status`) before its bytes change: no one may run a set-id
// program that is half old and half new, or new with bits it was not given.
// False, with errno set, when they cannot be taken.
bool loses_set_id_bits(int fd, const struct stat& status) {
  return (status.st_mode & 06000) == 0 || fchmod(fd, status.st_mode & 01777) == 0;
}

}  // namespace

int rewrite_in_place(int in, const char* from, bool rewind, const target& dest,
                     const struct stat& found, const struct stat& source) {
  // Whoever changed the name meanwhile may write where this caller may not:
  // what stands there now is never followed, waited on or written.
  int fd = openat(dest.directory, dest.name, O_WRONLY | O_NOFOLLOW | open_flags);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      report(0, 0, "`%s' was replaced by another file", dest.path);
    } else {
      report(0, errno, "%s", dest.path);
    }
    return 1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    report(0, errno, "%s", dest.path);
  } else if (!S_ISREG(status.st_mode) || !same_file(status, found)) {
    report(0, 0, "`%s' was replaced by another file", dest.path);
  } else if (!loses_set_id_bits(fd, status) || ftruncate(fd, 0) != 0 ||
             (rewind && lseek(in, 0, SEEK_SET) < 0)) {
    report(0, errno, "%s", dest.path);
  } else if (copy_contents(in, fd, from, dest.path, nullptr, nullptr) == 0) {
    int result = reported(give_attributes(fd, false, source), dest.path);
    if (close(fd) != 0 && result == 0) {
      report(0, errno, "%s", dest.path);
      result = 1;
    }
    return result;
  }
  close(fd);
  return 1;
}
