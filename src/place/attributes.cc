// Giving a copy its owner, group, mode and times, through its descriptor.
#include "place/place.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/steps.h"
#include "support/run_settings.h"
#include "support/support.h"

int set_attributes(int fd, bool skip_chown, bool skip_mode) {
  int error_number = 0;
  mode_t mode = settings.file_mode;
  // Ownership first: chown may clear set-id bits that chmod is about to set.
  // Set-id bits were asked for the owner and group named, not for whoever
  // the file belongs to when they could not be given.
  if (!skip_chown && fchown(fd, settings.owner_uid, settings.group_gid) != 0) {
    error_number = errno;
    mode &= ~static_cast<mode_t>(06000);
  }
  if (!skip_mode && fchmod(fd, mode) != 0) {
    error_number = errno;
  }
  return error_number;
}

int set_times(int fd, const struct timespec times[2]) {
  return futimens(fd, times) != 0 ? errno : 0;
}
