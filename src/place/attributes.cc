// Giving a copy its owner, group, mode and times, through its descriptor.
#include "place/place.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/steps.h"
#include "support/run_settings.h"
#include "support/support.h"

int set_attributes(int fd, const char* path, bool skip_chown) {
  int error_number = 0;
  // Ownership first: chown may clear set-id bits that chmod is about to set.
  if (!skip_chown && fchown(fd, settings.owner_uid, settings.group_gid) != 0) {
    error_number = errno;
  }
  if (fchmod(fd, settings.file_mode) != 0) {
    error_number = errno;
  }
  if (error_number != 0) {
    report(0, error_number, "%s", path);
    return 1;
  }
  return 0;
}

int set_times(int fd, const char* path, const struct timespec times[2]) {
  if (futimens(fd, times) != 0) {
    report(0, errno, "%s", path);
    return 1;
  }
  return 0;
}
