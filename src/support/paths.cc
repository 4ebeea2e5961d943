// Path helpers: hidden names and the directories made under them, the walk
// up to a directory that keeps this process's names, and the check that a
// directory just made is the one opened.
#include "support/support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

bool is_existing_directory(const char* path) {
  struct stat status;
  return stat_retrying(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_null_device(const struct stat& status) {
  struct stat null_device;
  return S_ISCHR(status.st_mode) && stat_retrying("/dev/null", &null_device) == 0 &&
         S_ISCHR(null_device.st_mode) && status.st_rdev == null_device.st_rdev;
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

constexpr char hidden_prefix[] = ".place-";
static_assert(sizeof hidden_prefix - 1 + 6 == hidden_length);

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
  const unsigned uid_wanted = 0x8, birth_wanted = 0x800;  // STATX_UID, STATX_BTIME
  kernel_statx status;
  int result = statx_retrying(fd, "", AT_EMPTY_PATH, uid_wanted | birth_wanted, &status);
  if (result == 0) {
    made->owner = status.uid;
    made->born_known = (status.mask & birth_wanted) != 0;
    made->born = status.birth.seconds;
    made->born_nanoseconds = static_cast<long>(status.birth.nanoseconds);
    return 0;
  }
  if (errno != ENOSYS) {
    return -1;
  }
  struct stat fallback;
  result = fstat_retrying(fd, &fallback);
  made->owner = fallback.st_uid;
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
  // after `made_after`. Where the file system keeps no birth time, nothing
  // tells them apart: an empty directory of this user's would pass.
  made_status made;
  if (examine_made(fd, &made) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (made.owner != effective_user() || !made.born_known || born_before(made, made_after)) {
    close(fd);
    errno = made.owner == effective_user() && !made.born_known ? EOPNOTSUPP : EEXIST;
    return -1;
  }
  return fd;
}

void fill_hidden_name(char* at) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned char pool[96];
  static size_t used = sizeof pool;
  memcpy(at, hidden_prefix, sizeof hidden_prefix - 1);
  char* x = at + sizeof hidden_prefix - 1;
  for (int i = 0; i < 6;) {
    if (used == sizeof pool) {
      fill_random(pool, sizeof pool);
      used = 0;
    }
    // 248 is the largest multiple of 62 below 256: taking only bytes below
    // it keeps every letter equally likely.
    unsigned char byte = pool[used++];
    if (byte < 248) {
      x[i++] = letters[byte % (sizeof letters - 1)];
    }
  }
  x[6] = '\0';
}

int make_hidden_directory(int at, char* hidden, mode_t mode) {
  // A name taken is another's: each try takes a fresh one, a hundred at most.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_hidden_name(hidden);
    if (mkdirat(at, hidden, mode) == 0) {
      return 0;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return -1;
}

bool keeps_names(const struct stat& status) {
  return (status.st_uid == effective_user() || status.st_uid == 0) &&
         ((status.st_mode & 022) == 0 || (status.st_mode & S_ISVTX) != 0);
}

int names_kept_above(int at, const char* name, bool keep) {
  static int known_at = -2;
  static int known = -1;
  bool held = keep && name[0] == '.' && name[1] == '\0';
  if (held && at == known_at) {
    return known >= 0 ? fcntl(known, F_DUPFD_CLOEXEC, 3) : -1;
  }
  // Each step up is the ".." of the directory below, held by descriptor;
  // the top is the directory that is its own "..". The walk stays on the
  // mount it starts on: a name made above a bind mount's top could not be
  // renamed back into it.
  struct stat below;
  int current = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int found = -1;
  dev_t device = 0;
  uint64_t mount = no_mount_id;
  bool walking = current >= 0 && real_status(current, "", AT_EMPTY_PATH, &below, &mount) == 0;
  if (walking) {
    device = below.st_dev;
  }
  for (int level = 0; walking && level < 4096; ++level) {
    int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    uint64_t parent_mount = no_mount_id;
    walking = parent >= 0 && real_status(parent, "", AT_EMPTY_PATH, &status, &parent_mount) == 0 &&
              status.st_dev == device &&
              !(status.st_ino == below.st_ino && status.st_dev == below.st_dev) &&
              parent_mount == mount;
    close(current);
    current = parent;
    // (One where this process may make names, too.)
    if (walking && keeps_names(status) &&
        (effective_user() == 0 || faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) == 0)) {
      found = parent;
      current = -1;
      break;
    }
    below = status;
  }
  if (current >= 0) {
    close(current);
  }
  if (held) {
    if (known >= 0) {
      close(known);
    }
    known_at = at;
    known = found >= 0 ? fcntl(found, F_DUPFD_CLOEXEC, 3) : -1;
  }
  return found;
}

int stat_holding_directory(int at, const char* name, struct stat* status) {
  size_t length = static_cast<size_t>(last_component(name) - name);
  if (length == 0) {
    return stat_at_retrying(at, ".", status, true);
  }
  char* directory = static_cast<char*>(alloc_or_die(length + 1));
  memcpy(directory, name, length);
  directory[length] = '\0';
  int result = stat_at_retrying(at, directory, status, true);
  int error = errno;
  free(directory);
  errno = error;
  return result;
}

bool take_group_of(int directory, mode_t mode, const struct stat& holder) {
  struct stat made;
  if (fstat(directory, &made) != 0) {
    return false;
  }
  bool inherits = (holder.st_mode & S_ISGID) != 0;
  gid_t group = inherits ? holder.st_gid : effective_group();
  mode_t wanted = (mode & 07777 & ~static_cast<mode_t>(S_ISGID)) | (inherits ? S_ISGID : 0);
  return (made.st_gid == group || fchown(directory, static_cast<uid_t>(-1), group) == 0) &&
         (inherits == ((made.st_mode & S_ISGID) != 0) || fchmod(directory, wanted) == 0);
}
