// Directory path creation.
#include "dirs/dirs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.h"

namespace {

struct ownership {
  bool change;  // false when either id is the all-ones "leave alone" value
  uid_t owner;
  gid_t group;
};

// Changes ownership where asked; a failure is reported and counted, and the
// work goes on.
int own(const char* path, const ownership& ids) {
  if (ids.change && chown(path, ids.owner, ids.group) != 0) {
    report(0, errno, "%s", path);
    return 1;
  }
  return 0;
}

int protect(const char* path, mode_t mode) {
  if (chmod(path, mode) != 0) {
    report(0, errno, "%s", path);
    return 1;
  }
  return 0;
}

// An existing final directory gets its ownership and mode.
int settle_existing(const char* path, mode_t mode, const ownership& ids) {
  int result = own(path, ids);
  return result | protect(path, mode);
}

// After a failed mkdir: true when the directory has been made by someone else
// since it was looked for, as a parallel run building an overlapping path
// does. Otherwise errno is left as mkdir set it, for the report.
bool made_meanwhile(const char* path) {
  int error = errno;
  bool made = error == EEXIST && is_existing_directory(path);
  errno = error;
  return made;
}

// Builds a path that does not exist yet. `copy` is a writable copy of it,
// cut at each '/' in turn to name the leading directories.
int create_path(char* copy, mode_t mode, mode_t parent_mode, const ownership& ids) {
  // Leading directories must stay writable and searchable while the path is
  // built below them, and must not carry set-id bits before their owner is
  // final: such directories are made private first and given their mode
  // afterwards.
  bool reprotect = (parent_mode & 0300) != 0300 || (ids.change && (parent_mode & 07000) != 0);
  mode_t temp_mode = reprotect ? 0700 : parent_mode;

  size_t* created_parents = nullptr;
  size_t created_count = 0;
  if (reprotect) {
    size_t slashes = 0;
    for (const char* p = copy; *p != '\0'; ++p) {
      slashes += *p == '/';
    }
    created_parents = static_cast<size_t*>(alloc_or_die(slashes * sizeof(size_t)));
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
        result |= own(copy, ids);
        if (reprotect) {
          created_parents[created_count++] = static_cast<size_t>(slash - copy);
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
  // meanwhile is treated as existing.
  struct stat status;
  if (stat_retrying(copy, &status) != 0 && mkdir(copy, mode) != 0) {
    if (!made_meanwhile(copy)) {
      report(0, errno, "cannot create directory `%s'", copy);
      free(created_parents);
      return 1;
    }
    result |= settle_existing(copy, mode, ids);
  } else if (ids.change) {
    result |= own(copy, ids);
    // mkdir leaves out set-id bits and a change of owner may clear them, so
    // the mode is set once more after it.
    if ((mode & 07000) != 0) {
      result |= protect(copy, mode);
    }
  }

  // Deepest first, so that no directory is closed before those below it.
  while (created_count > 0) {
    copy[created_parents[--created_count]] = '\0';
    result |= protect(copy, parent_mode);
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
  } else {
    result = settle_existing(path, mode, ids);
  }

  free(copy);
  umask(saved_mask);
  return result;
}
