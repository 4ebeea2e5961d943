// System calls that are repeated when a signal interrupts them.
#include "support/support.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int stat_at_retrying(int at, const char* name, struct stat* status, bool follow) {
  int result;
  do {
    result = fstatat(at, name, status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  } while (result != 0 && errno == EINTR);
  return result;
}

int stat_retrying(const char* path, struct stat* status) {
  return stat_at_retrying(AT_FDCWD, path, status, true);
}

int lstat_retrying(const char* path, struct stat* status) {
  return stat_at_retrying(AT_FDCWD, path, status, false);
}

int fstat_retrying(int fd, struct stat* status) {
  int result;
  do {
    result = fstat(fd, status);
  } while (result != 0 && errno == EINTR);
  return result;
}

ssize_t read_retrying(int fd, void* buffer, size_t count) {
  if (count == 0) {
    return 0;
  }
  ssize_t result;
  do {
    result = read(fd, buffer, count);
  } while (result < 0 && errno == EINTR);
  return result;
}

ssize_t write_all(int fd, const void* buffer, size_t count) {
  const char* next = static_cast<const char*>(buffer);
  ssize_t total = 0;
  while (count != 0) {
    ssize_t written = write(fd, next, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (written == 0) {
      // The file took no byte although some were offered: repeating the call
      // would spin for ever. The likeliest cause is a full device, and ENOSPC
      // tells the user exactly that.
      errno = ENOSPC;
      return -1;
    }
    total += written;
    next += written;
    count -= static_cast<size_t>(written);
  }
  return total;
}
