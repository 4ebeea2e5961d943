// System calls that are repeated when a signal interrupts them.
#include "support/support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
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

void fill_random(void* buffer, size_t size) {
  unsigned char* next = static_cast<unsigned char*>(buffer);
  size_t left = size;
  while (left > 0) {
    ssize_t got = getrandom(next, left, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    next += got;
    left -= static_cast<size_t>(got);
  }
  if (left == 0) {
    return;
  }
  // A kernel without getrandom still has its random device.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got;
    while (left > 0 && (got = read_retrying(fd, next, left)) > 0) {
      next += got;
      left -= static_cast<size_t>(got);
    }
    close(fd);
  }
  // Without either, the clock at least makes the names differ between runs.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t state = (static_cast<uint64_t>(now.tv_sec) << 30) ^ static_cast<uint64_t>(now.tv_nsec) ^
                   static_cast<uint64_t>(getpid()) ^ 0x9e3779b97f4a7c15u;
  while (left > 0) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    *next++ = static_cast<unsigned char>(state);
    --left;
  }
}

uid_t effective_user() {
  static bool known = false;
  static uid_t user = 0;
  if (!known) {
    // Asked of the system itself: a preloaded library that fakes ids (as
    // fakeroot does) would make every owner look like this user.
#if defined(SYS_geteuid32)
    // (On 32-bit x86 the plain call has 16-bit ids.)
    user = static_cast<uid_t>(syscall(SYS_geteuid32));
#else
    user = static_cast<uid_t>(syscall(SYS_geteuid));
#endif
    known = true;
  }
  return user;
}

gid_t effective_group() {
  static bool known = false;
  static gid_t group = 0;
  if (!known) {
    group = getegid();
    known = true;
  }
  return group;
}

int statx_retrying([[maybe_unused]] int at, [[maybe_unused]] const char* name,
                   [[maybe_unused]] int flags, [[maybe_unused]] unsigned mask,
                   [[maybe_unused]] kernel_statx* record) {
#if defined(SYS_statx)
  int result;
  do {
    result = static_cast<int>(syscall(SYS_statx, at, name, flags, mask, record));
  } while (result != 0 && errno == EINTR);
  return result;
#else
  errno = ENOSYS;
  return -1;
#endif
}

int real_status(int at, const char* name, int flags, struct stat* status, uint64_t* mount) {
  const unsigned basic = 0x7ff;          // STATX_BASIC_STATS
  const unsigned mount_wanted = 0x1000;  // STATX_MNT_ID
  kernel_statx record;
  if (statx_retrying(at, name, flags, basic | (mount != nullptr ? mount_wanted : 0), &record) ==
      0) {
    if (mount != nullptr) {
      *mount = (record.mask & mount_wanted) != 0 ? record.mount_id : no_mount_id;
    }
    memset(status, 0, sizeof *status);
    status->st_mode = record.mode;
    status->st_uid = record.uid;
    status->st_gid = record.gid;
    status->st_nlink = record.links;
    status->st_ino = record.inode;
    status->st_size = static_cast<off_t>(record.size);
    status->st_dev = makedev(record.dev_major, record.dev_minor);
    status->st_rdev = makedev(record.rdev_major, record.rdev_minor);
    return 0;
  }
  if (errno != ENOSYS) {
    return -1;
  }
  if (mount != nullptr) {
    *mount = no_mount_id;
  }
  int fallback;
  do {
    fallback = fstatat(at, name, status, flags);
  } while (fallback != 0 && errno == EINTR);
  return fallback;
}
