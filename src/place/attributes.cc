// Giving a copy its owner, group, mode and times, through its descriptor:
// the same for every route a file takes.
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

bool times_kept(const struct stat& source) {
  return settings.preserve_timestamps && S_ISREG(source.st_mode);
}

int give_attributes(int fd, bool created, const struct stat& source, bool mode_given) {
  bool skip_chown = created && settings.owner_text == nullptr && settings.group_text == nullptr;
  int error = set_attributes(fd, skip_chown, mode_given);
  // Only a regular file has times of its own: the null device's, or a
  // pipe's, say when the device or pipe was made, not when the bytes were.
  if (times_kept(source)) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(fd, times) != 0) {
      error = errno;
    }
  }
  return error;
}

int reported(int error, const char* dest) {
  if (error != 0) {
    report(0, error, "%s", dest);
    return 1;
  }
  return 0;
}
