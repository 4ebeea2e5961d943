// Path helpers.
#include "support/support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

bool is_existing_directory(const char* path) {
  struct stat status;
  return stat_retrying(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_dots(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

struct timespec before_making() {
  struct timespec now = {0, 0};
#ifdef CLOCK_REALTIME_COARSE
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= 1;  // file times may come from a coarser clock
#endif
  return now;
}

namespace {

// True when the directory open as `fd` holds nothing but "." and "..".
bool is_empty_directory(int fd) {
  int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) {
      close(listing);
    }
    return false;
  }
  bool empty = true;
  while (const dirent* entry = readdir(entries)) {
    if (!is_dots(entry->d_name)) {
      empty = false;
      break;
    }
  }
  closedir(entries);
  return empty;
}

// What tells a directory just made from one moved to its name: its owner
// and, where the file system keeps one, its birth time.
struct made_status {
  uid_t owner = 0;
  bool born_known = false;
  long long born = 0;  // seconds
  long born_nanoseconds = 0;
};

// True when a directory born as `made` says is older than `made_after`.
// A file system that keeps birth times to the second only (no nanoseconds)
// is compared to the second.
bool born_before(const made_status& made, const struct timespec& made_after) {
  return made.born < made_after.tv_sec ||
         (made.born == made_after.tv_sec && made.born_nanoseconds != 0 &&
          made.born_nanoseconds < made_after.tv_nsec);
}

// Fills *made for the directory open as `fd`. Returns 0, or -1 with errno
// set.
int examine_made(int fd, made_status* made) {
  int result;
#if defined(STATX_BTIME)
  struct statx status;
  do {
    result = statx(fd, "", AT_EMPTY_PATH, STATX_UID | STATX_BTIME, &status);
  } while (result != 0 && errno == EINTR);
  made->owner = status.stx_uid;
  made->born_known = (status.stx_mask & STATX_BTIME) != 0;
  made->born = status.stx_btime.tv_sec;
  made->born_nanoseconds = status.stx_btime.tv_nsec;
#elif defined(SYS_statx)
  // A C library without the call's wrapper: the kernel's own record.
  struct {
    uint32_t mask, block_size;
    uint64_t attributes;
    uint32_t links, uid, gid;
    uint16_t mode, pad;
    uint64_t inode, size, blocks, attributes_mask;
    struct {
      int64_t seconds;
      uint32_t nanoseconds;
      int32_t reserved;
    } access, birth, change, modification;
    uint32_t devices[4];
    uint64_t spare[14];
  } status;
  const unsigned uid_wanted = 0x8, birth_wanted = 0x800;
  do {
    result = static_cast<int>(
        syscall(SYS_statx, fd, "", AT_EMPTY_PATH, uid_wanted | birth_wanted, &status));
  } while (result != 0 && errno == EINTR);
  made->owner = status.uid;
  made->born_known = (status.mask & birth_wanted) != 0;
  made->born = status.birth.seconds;
  made->born_nanoseconds = status.birth.nanoseconds;
#else
  struct stat status;
  result = fstat_retrying(fd, &status);
  made->owner = status.st_uid;
#endif
  return result;
}

}  // namespace

int open_just_made(int at, const char* name, bool exposed, const struct timespec& made_after) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !exposed) {
    return fd;
  }
  // Someone who may rename names in `at` may have moved another directory
  // of this user's to the name since it was made: the one made was born
  // after `made_after`. Where the file system keeps no birth time, it must
  // hold nothing (a parallel run building below it may then be refused).
  made_status made;
  if (examine_made(fd, &made) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (made.owner != effective_user() ||
      (made.born_known ? born_before(made, made_after) : !is_empty_directory(fd))) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}
