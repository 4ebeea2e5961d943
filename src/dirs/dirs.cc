// Directory path creation.
#include "dirs/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_settings.h"
#include "support/support.h"

namespace {

struct ownership {
  bool change;  // false when either id is the all-ones "leave alone" value
  uid_t owner;
  gid_t group;
};

// A leading directory this call created and gives its mode at the end.
struct created_directory {
  size_t end;  // where the copy is cut to name it
  dev_t device;
  ino_t inode;
};

// With -v, says that `path` was created, in the order things happen.
void tell_created(const char* path) {
  if (settings.verbose) {
    fputs("created directory '", stdout);
    print_shown(stdout, path, strlen(path));
    fputs("'\n", stdout);
  }
}

// Changes ownership where asked: through `fd` when it is open, otherwise by
// `path`. A failure is reported and counted, and the work goes on.
int own(int fd, const char* path, const ownership& ids) {
  if (ids.change &&
      (fd >= 0 ? fchown(fd, ids.owner, ids.group) : chown(path, ids.owner, ids.group)) != 0) {
    report(0, errno, "%s", path);
    return 1;
  }
  return 0;
}

int protect(int fd, const char* path, mode_t mode) {
  if ((fd >= 0 ? fchmod(fd, mode) : chmod(path, mode)) != 0) {
    report(0, errno, "%s", path);
    return 1;
  }
  return 0;
}

// An existing final directory gets its ownership and mode.
int settle_existing(int fd, const char* path, mode_t mode, const ownership& ids) {
  int result = own(fd, path, ids);
  return result | protect(fd, path, mode);
}

// Opens the directory `path` without following a link, and fills *status
// when it is given. With `self` given too, it must be one this process owns,
// as one it has just made is: a directory swapped in by someone else is
// refused. Returns the descriptor, or -1 after reporting why.
int open_directory(const char* path, const uid_t* self, struct stat* status) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    report(0, errno, "%s", path);
    return -1;
  }
  if (status != nullptr && fstat(fd, status) != 0) {
    report(0, errno, "%s", path);
  } else if (self != nullptr && status->st_uid != *self) {
    report(0, 0, "`%s' was replaced by another file", path);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// After a failed mkdir of a leading directory: true when a directory (not a
// link to one) has been made there by someone else since it was looked for,
// as a parallel run building an overlapping path does. Otherwise errno is
// left as mkdir set it, for the report.
bool made_meanwhile(const char* path) {
  int error = errno;
  struct stat status;
  bool made = error == EEXIST && lstat_retrying(path, &status) == 0 && S_ISDIR(status.st_mode);
  errno = error;
  return made;
}

// Gives the final directory `copy`, which this call made or which exists by
// now (made meanwhile, or named again by a trailing '/', "/." or ".."), its
// ownership and, where needed, its mode, through a descriptor that no link
// swapped in can redirect. Returns 0, or 1 after reporting why.
int settle_final(char* copy, mode_t mode, mode_t made_mode, bool made, const ownership& ids,
                 uid_t self) {
  // A trailing '/' would make the open follow a link; the name without it
  // is the same directory.
  size_t end = strlen(copy);
  while (end > 1 && copy[end - 1] == '/') {
    --end;
  }
  char cut = copy[end];
  copy[end] = '\0';
  struct stat status;
  int fd = made ? open_directory(copy, &self, &status) : open_directory(copy, nullptr, nullptr);
  copy[end] = cut;
  if (fd < 0) {
    return 1;
  }
  int result = own(fd, copy, ids);
  // mkdir leaves out set-id bits and a change of owner may clear them, so the
  // mode is set once more after it; so is one made readable to be opened.
  if ((mode & 07000) != 0 || made_mode != mode) {
    result |= protect(fd, copy, mode);
  }
  close(fd);
  return result;
}

// Builds a path that does not exist yet. `copy` is a writable copy of it,
// cut at each '/' in turn to name the leading directories. Every directory
// made here is given its owner and mode through a descriptor opened right
// after mkdir, so that a link or directory swapped in meanwhile never
// receives them.
int create_path(char* copy, mode_t mode, mode_t parent_mode, const ownership& ids) {
  // Leading directories must stay readable (to be opened), writable and
  // searchable while the path is built below them, and must not carry set-id
  // bits before their owner is final: such directories are made private
  // first and given their mode afterwards. The final one is made readable to
  // its owner for the moment when it is opened for a change of owner.
  bool reprotect = (parent_mode & 0700) != 0700 || (ids.change && (parent_mode & 07000) != 0);
  mode_t temp_mode = reprotect ? 0700 : parent_mode;
  mode_t made_mode = ids.change ? mode | 0400 : mode;
  uid_t self = geteuid();

  created_directory* created_parents = nullptr;
  size_t created_count = 0;
  if (reprotect) {
    size_t slashes = 0;
    for (const char* p = copy; *p != '\0'; ++p) {
      slashes += *p == '/';
    }
    created_parents =
        static_cast<created_directory*>(alloc_or_die(slashes * sizeof(created_directory)));
  }

  int result = 0;
  char* slash = copy;
  while (*slash == '/') {
    ++slash;
  }
  while ((slash = strchr(slash, '/')) != nullptr) {
    *slash = '\0';
    struct stat status;
    if (stat_retrying(copy, &status) != 0) {
      if (mkdir(copy, temp_mode) == 0) {
        tell_created(copy);
        if (ids.change || reprotect) {
          int fd = open_directory(copy, &self, &status);
          if (fd < 0) {
            free(created_parents);
            return 1;
          }
          result |= own(fd, copy, ids);
          close(fd);
          if (reprotect) {
            created_parents[created_count++] = {static_cast<size_t>(slash - copy), status.st_dev,
                                                status.st_ino};
          }
        }
      } else if (!made_meanwhile(copy)) {
        report(0, errno, "cannot create directory `%s'", copy);
        free(created_parents);
        return 1;
      }
    } else if (!S_ISDIR(status.st_mode)) {
      report(0, 0, "`%s' exists but is not a directory", copy);
      free(created_parents);
      return 1;
    }
    *slash = '/';
    while (*slash == '/') {
      ++slash;
    }
  }

  // A path ending in "/." or holding ".." may name a directory that exists by
  // now; then there is nothing to create. One that a parallel run made
  // meanwhile is treated as existing, if it is a directory and not a link.
  struct stat status;
  if (stat_retrying(copy, &status) == 0) {
    if (ids.change) {
      result |= settle_final(copy, mode, mode, false, ids, self);
    }
  } else if (mkdir(copy, made_mode) == 0) {
    tell_created(copy);
    if (ids.change) {
      result |= settle_final(copy, mode, made_mode, true, ids, self);
    }
  } else {
    int error = errno;
    int fd = error == EEXIST ? open(copy, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) : -1;
    if (fd < 0) {
      report(0, error, "cannot create directory `%s'", copy);
      free(created_parents);
      return 1;
    }
    result |= settle_existing(fd, copy, mode, ids);
    close(fd);
  }

  // Deepest first, so that no directory is closed before those below it.
  // Each is opened again and must still be the one made here (by now it may
  // belong to the owner it was given).
  while (created_count > 0) {
    const created_directory& parent = created_parents[--created_count];
    copy[parent.end] = '\0';
    struct stat reopened;
    int fd = open_directory(copy, nullptr, &reopened);
    if (fd < 0) {
      result = 1;
    } else {
      if (reopened.st_dev != parent.device || reopened.st_ino != parent.inode) {
        report(0, 0, "`%s' was replaced by another file", copy);
        result = 1;
      } else {
        result |= protect(fd, copy, parent_mode);
      }
      close(fd);
    }
  }
  free(created_parents);
  return result;
}

}  // namespace

int build_directory_path(const char* path, mode_t mode, mode_t parent_mode, uid_t owner,
                         gid_t group) {
  mode_t saved_mask = umask(0);
  size_t length = strlen(path);
  char* copy = static_cast<char*>(alloc_or_die(length + 1));
  memcpy(copy, path, length + 1);
  ownership ids = {owner != static_cast<uid_t>(-1) && group != static_cast<gid_t>(-1), owner, group};

  int result;
  struct stat status;
  if (stat_retrying(copy, &status) != 0) {
    result = create_path(copy, mode, parent_mode, ids);
  } else if (!S_ISDIR(status.st_mode)) {
    report(0, 0, "`%s' exists but is not a directory", path);
    result = 1;
  } else if (settings.compare && (status.st_mode & 07777) == mode &&
             (!ids.change || (status.st_uid == owner && status.st_gid == group))) {
    result = 0;  // already right: -C leaves it completely alone
  } else {
    result = settle_existing(-1, path, mode, ids);
  }

  free(copy);
  umask(saved_mask);
  return result;
}
