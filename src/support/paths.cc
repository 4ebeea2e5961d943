// Path helpers.
#include "support/support.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

namespace {

// Links followed in one resolution, as many as the system itself follows.
constexpr int resolution_hops = 40;

// The one call that opens a path only when no link is on it; -1 with errno
// ENOSYS where the system lacks it, ELOOP where a link is on the way.
int open_without_links([[maybe_unused]] int at, [[maybe_unused]] const char* path,
                       [[maybe_unused]] int flags) {
#if defined(SYS_openat2)
  struct {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
  } how = {static_cast<uint64_t>(static_cast<unsigned>(flags)), 0, 0x04 /* RESOLVE_NO_SYMLINKS */};
  return static_cast<int>(syscall(SYS_openat2, at, path, &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A path being resolved: `text` holds what is left of it (the original's
// rest behind whatever links it has led through so far), from `next`.
// `tail` is where the original's own rest begins in `text`, at `tail_offset`
// in the original, so that a link can be named as the path given reaches it.
struct resolution {
  char* text = nullptr;
  size_t next = 0;
  size_t tail = 0;
  size_t tail_offset = 0;
  size_t shown = 0;  // the original's part that led to the component worked on
  int at = -1;       // the directory reached so far
};

void move_to(resolution* r, int fd) {
  if (r->at >= 0) {
    close(r->at);
  }
  r->at = fd;
}

// Puts the link text `target` in place of the component ending at `end`.
void expand(resolution* r, size_t end, const char* target, size_t length) {
  size_t rest = strlen(r->text + end);
  char* text = static_cast<char*>(alloc_or_die(length + rest + 1));
  memcpy(text, target, length);
  memcpy(text + length, r->text + end, rest + 1);
  if (end >= r->tail) {
    r->tail_offset += end - r->tail;
    r->tail = length;
  } else {
    r->tail = r->tail - end + length;
  }
  free(r->text);
  r->text = text;
  r->next = 0;
}

// True when what `link` (another user's) led to, described by `reached`,
// is something that link may lead to.
bool may_lead_to(const struct stat& link, const struct stat& reached, link_trust trust) {
  return reached.st_uid == link.st_uid ||
         (trust == link_trust::readable_files && (reached.st_mode & S_IROTH) != 0);
}

// Resolves r->text component by component from r->at. Returns the
// descriptor of the whole, opened with `flags`, or -1 with errno set.
int resolve(resolution* r, int flags, link_trust trust, size_t* refused) {
  const int walk_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  int hops = 0;
  for (;;) {
    char* text = r->text;
    size_t start = r->next;
    while (text[start] == '/') {
      ++start;
    }
    size_t end = start;
    while (text[end] != '\0' && text[end] != '/') {
      ++end;
    }
    size_t after = end;
    while (text[after] == '/') {
      ++after;
    }
    bool last = text[after] == '\0';
    bool directory = last && after != end;  // a '/' ends the path
    if (start >= r->tail) {
      r->shown = r->tail_offset + (end - r->tail);
    }
    if (start == end) {
      // The path ends at the directory reached ("/", "a/", "").
      return openat(r->at, ".", flags);
    }
    char saved = text[end];
    text[end] = '\0';
    const char* name = text + start;
    bool whole = last && !directory;
    int fd = openat(r->at, name, whole ? flags | O_NOFOLLOW : walk_flags);
    int error = errno;
    // A link at the end is refused by O_NOFOLLOW (ELOOP, or ENOTDIR where
    // a directory is asked for); on the way, it is opened as itself.
    struct stat status;
    bool link = fd < 0 ? (error == ELOOP || error == ENOTDIR) &&
                             fstatat(r->at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(status.st_mode)
                       : (!whole || (flags & O_PATH) != 0) && fstat(fd, &status) == 0 &&
                             S_ISLNK(status.st_mode);
    if (!link) {
      text[end] = saved;
      if (fd < 0) {
        errno = error;
        return -1;
      }
      if (whole) {
        return fd;
      }
      if (!S_ISDIR(status.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return -1;
      }
      move_to(r, fd);
      r->next = end;
      if (last) {
        return openat(r->at, ".", flags);
      }
      continue;
    }
    if (fd >= 0) {
      close(fd);
    }
    if (++hops > resolution_hops || fstatat(r->at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      text[end] = saved;
      errno = hops > resolution_hops ? ELOOP : errno;
      return -1;
    }
    bool trusted = status.st_uid == effective_user() || status.st_uid == 0;
    // A link of /proc's own (a descriptor's) has no text to follow: the
    // system follows it.
    bool magic = (status.st_mode & 0777) != 0777;
    if (!trusted || magic) {
      // Followed as the system follows it, and then judged by what it led to.
      int next_flags = whole ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC;
      fd = openat(r->at, name, next_flags);
      error = errno;
      text[end] = saved;
      struct stat reached;
      if (fd >= 0 && !trusted && (fstat(fd, &reached) != 0 || !may_lead_to(status, reached, trust))) {
        close(fd);
        *refused = r->shown;
        errno = EPERM;
        return -1;
      }
      if (fd < 0 || whole) {
        errno = error;
        return fd;
      }
      move_to(r, fd);
      r->next = end;
      if (last) {
        return openat(r->at, ".", flags);
      }
      continue;
    }
    // The caller's and root's links are followed by their text, so that
    // every link on the way there is judged as well.
    char target[PATH_MAX];
    ssize_t length = readlinkat(r->at, name, target, sizeof target);
    text[end] = saved;
    if (length < 0 || length == static_cast<ssize_t>(sizeof target)) {
      errno = length < 0 ? errno : ENAMETOOLONG;
      return -1;
    }
    if (target[0] == '/') {
      int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) {
        return -1;
      }
      move_to(r, root);
    }
    expand(r, end, target, static_cast<size_t>(length));
  }
}

}  // namespace

int open_resolved(int at, const char* path, int flags, link_trust trust, size_t* refused) {
  *refused = 0;
  int fd = open_without_links(at, path, flags | O_CLOEXEC);
  if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EINVAL && errno != E2BIG)) {
    return fd;
  }
  resolution r;
  size_t length = strlen(path);
  r.text = static_cast<char*>(alloc_or_die(length + 1));
  memcpy(r.text, path, length + 1);
  const char* start = path[0] == '/' ? "/" : ".";
  r.at = openat(path[0] == '/' ? AT_FDCWD : at, start, O_PATH | O_DIRECTORY | O_CLOEXEC);
  fd = r.at < 0 ? -1 : resolve(&r, flags | O_CLOEXEC, trust, refused);
  int error = errno;
  move_to(&r, -1);
  free(r.text);
  errno = error;
  return fd;
}

void report_refused_link(const char* path, size_t length) {
  report(0, 0, "`%.*s': not following another user's link", static_cast<int>(length), path);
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
  // the top is the directory that is its own "..".
  struct stat below;
  int current = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int found = -1;
  dev_t device = 0;
  bool walking = current >= 0 && fstat(current, &below) == 0;
  if (walking) {
    device = below.st_dev;
  }
  for (int level = 0; walking && level < 4096; ++level) {
    int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    walking = parent >= 0 && fstat(parent, &status) == 0 && status.st_dev == device &&
              !(status.st_ino == below.st_ino && status.st_dev == below.st_dev);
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
