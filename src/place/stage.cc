// Staging a copy: made in the directory of its final name, where no one else
// can reach it while it is written, stripped and given its attributes.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "place/steps.h"
#include "support/support.h"

namespace {

// ".place-" and six letters or digits: the hidden name of a staged copy or of
// strip's private directory.
constexpr char hidden_prefix[] = ".place-";
constexpr size_t hidden_length = sizeof hidden_prefix - 1 + 6;

// How many hidden names are tried before one that keeps being taken is
// reported.
constexpr int hidden_attempts = 100;

// Set once the system has shown that it cannot give an unnamed file a name
// (no /proc): every later copy of the run takes a hidden name at once.
bool unnamed_unavailable = false;

// Writes a hidden name at `at`. The letters need not be secret, only unlikely
// to be taken: every creation at such a name is exclusive.
void fill_hidden_name(char* at) {
  static uint64_t state = 0;
  if (state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int local;
    state = (static_cast<uint64_t>(now.tv_sec) << 30) ^ static_cast<uint64_t>(now.tv_nsec) ^
            reinterpret_cast<uintptr_t>(&local) ^ 0x9e3779b97f4a7c15u;
  }
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  memcpy(at, hidden_prefix, sizeof hidden_prefix - 1);
  char* x = at + sizeof hidden_prefix - 1;
  for (int i = 0; i < 6; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    x[i] = letters[state % (sizeof letters - 1)];
  }
  x[6] = '\0';
}

// The name under /proc that reaches the file open as `fd`.
void descriptor_name(int fd, char (&name)[32]) {
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
}

// What a refused creation in the destination's directory says: 2 where the
// caller may not write there, 1 otherwise.
int refused_creation() {
  return errno == EACCES || errno == EPERM ? 2 : 1;
}

// Removes what staging made so far and returns `result`, keeping errno for
// the caller's report.
int abandon(staged_copy* staged, int result) {
  int error = errno;
  discard_copy(staged);
  errno = error;
  return result;
}

// Makes strip's private directory at staged->path + `at` and the empty copy
// inside it, named `base`. The directory is created exclusively, mode 0700,
// and must still be that directory of this user's once it is opened.
int stage_private(staged_copy* staged, size_t at, const char* base) {
  char* path = staged->path;
  int made = -1;
  for (int attempt = 0; attempt < hidden_attempts && made != 0; ++attempt) {
    fill_hidden_name(path + at);
    made = mkdirat(staged->at, path, 0700);
    if (made != 0 && errno != EEXIST) {
      return refused_creation();
    }
  }
  if (made != 0) {
    return 1;
  }
  int directory = openat(staged->at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = errno;
  struct stat status;
  if (directory >= 0) {
    if (fstat(directory, &status) != 0) {
      error = errno;
    } else if (status.st_uid != geteuid() || (status.st_mode & 0777) != 0700) {
      error = EEXIST;  // another directory took its name
    } else {
      error = 0;
    }
    if (error != 0) {
      close(directory);
      directory = -1;
    }
  }
  if (directory < 0) {
    // The directory this run made, unless another one took its name.
    if (error != EEXIST) {
      unlinkat(staged->at, path, AT_REMOVEDIR);
    }
    errno = error;
    return 1;
  }
  staged->directory = directory;
  staged->private_end = path + at + hidden_length;
  *staged->private_end = '/';
  strcpy(staged->private_end + 1, base);
  staged->name = staged->private_end + 1;
  staged->fd = openat(directory, staged->name, O_WRONLY | O_CREAT | O_EXCL | open_flags, 0600);
  if (staged->fd < 0) {
    staged->name = nullptr;
    return 1;  // the caller removes the directory
  }
  return 0;
}

// Makes the copy as an unnamed file in `directory` (relative to staged->at),
// with a reader beside its writer. 0 when made; -1 with errno for a failure to
// report; 1 where the system cannot make one here, so that a hidden name is
// taken instead.
int stage_unnamed([[maybe_unused]] staged_copy* staged, [[maybe_unused]] const char* directory) {
#ifdef O_TMPFILE
  if (unnamed_unavailable) {
    return 1;
  }
  int fd = openat(staged->at, directory, O_TMPFILE | O_WRONLY | open_flags, 0600);
  if (fd < 0) {
    // EISDIR: a kernel that does not know O_TMPFILE opened the directory.
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 1 : -1;
  }
  char name[32];
  descriptor_name(fd, name);
  int reader = open(name, O_RDONLY | open_flags);
  if (reader < 0) {
    close(fd);
    unnamed_unavailable = true;
    return 1;
  }
  staged->fd = fd;
  staged->reader = reader;
  return 0;
#else
  return 1;
#endif
}

}  // namespace

int stage_copy(int directory, const char* publish_name, bool for_strip, staged_copy* staged) {
  staged->at = directory;
  size_t at = static_cast<size_t>(last_component(publish_name) - publish_name);
  const char* base = publish_name + at;
  if (*base == '\0') {
    errno = EISDIR;  // a name ending in '/' can only be a directory's
    return 1;
  }
  // The directory part, then a hidden name, then (with strip) '/' and the
  // final name's last component.
  size_t size = at + hidden_length + 1 + strlen(base) + 1;
  staged->path =
      size <= sizeof staged->room ? staged->room : static_cast<char*>(alloc_or_die(size));
  memcpy(staged->path, publish_name, at);
  staged->hidden_at = at;
  if (for_strip) {
    int result = stage_private(staged, at, base);
    return result == 0 ? 0 : abandon(staged, result);
  }
  staged->path[at] = '\0';
  int unnamed = stage_unnamed(staged, at == 0 ? "." : staged->path);
  if (unnamed <= 0) {
    return unnamed == 0 ? 0 : abandon(staged, refused_creation());
  }
  for (int attempt = 0; attempt < hidden_attempts; ++attempt) {
    fill_hidden_name(staged->path + at);
    staged->fd = openat(directory, staged->path,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | open_flags, 0600);
    if (staged->fd >= 0) {
      staged->directory = directory;
      staged->name = staged->path;
      return 0;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return abandon(staged, refused_creation());
}

int name_unnamed(staged_copy* staged) {
  char name[32];
  descriptor_name(staged->fd, name);
  for (int attempt = 0; attempt < hidden_attempts; ++attempt) {
    fill_hidden_name(staged->path + staged->hidden_at);
    if (linkat(AT_FDCWD, name, staged->at, staged->path, AT_SYMLINK_FOLLOW) == 0) {
      staged->directory = staged->at;
      staged->name = staged->path;
      return 0;
    }
    if (errno != EEXIST) {
      return 1;
    }
  }
  return 1;
}

int link_unnamed(const staged_copy& staged, const char* name) {
  char proc_name[32];
  descriptor_name(staged.fd, proc_name);
  return linkat(AT_FDCWD, proc_name, staged.at, name, AT_SYMLINK_FOLLOW);
}

int finish_copy(staged_copy* staged, const char* dest) {
  int writer = staged->fd;
  staged->fd = -1;
  int reader = staged->reader;
  staged->reader = -1;
  struct stat written;
  struct stat read;
  if (reader < 0 && staged->private_end == nullptr) {
    // A hidden name others may be able to rename: it is opened again for
    // reading while the writer still holds the copy, and must be the copy.
    reader = openat(staged->at, staged->name, O_RDONLY | O_NOFOLLOW | open_flags);
    if (reader < 0 || fstat(reader, &read) != 0 || fstat(writer, &written) != 0) {
      report(0, errno, "%s", dest);
      close(writer);
      if (reader >= 0) {
        close(reader);
      }
      return 1;
    }
    if (!same_file(read, written)) {
      report(0, 0, "`%s' was replaced by another file", dest);
      close(writer);
      close(reader);
      return 1;
    }
  }
  // Closing the writer reports a failed write-back (NFS, quotas) before the
  // copy gets the mode that makes it look finished.
  if (close(writer) != 0) {
    report(0, errno, "%s", dest);
    if (reader >= 0) {
      close(reader);
    }
    return 1;
  }
  staged->fd = reader;  // none yet for strip's copy: opened after strip
  return 0;
}

int open_stripped(staged_copy* staged, const char* dest) {
  int fd = openat(staged->directory, staged->name, O_RDONLY | O_NOFOLLOW | open_flags);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    report(0, errno, "%s", dest);
  } else if (!S_ISREG(status.st_mode)) {
    report(0, 0, "`%s' is not a regular file", dest);
  } else {
    staged->fd = fd;
    return 0;
  }
  if (fd >= 0) {
    close(fd);
  }
  return 1;
}

void discard_copy(staged_copy* staged) {
  if (staged->fd >= 0) {
    close(staged->fd);
    staged->fd = -1;
  }
  if (staged->reader >= 0) {
    close(staged->reader);
    staged->reader = -1;
  }
  if (staged->name != nullptr) {
    unlinkat(staged->directory, staged->name, 0);
    staged->name = nullptr;
  }
  if (staged->private_end != nullptr) {
    // Empty unless strip left something of its own.
    *staged->private_end = '\0';
    unlinkat(staged->at, staged->path, AT_REMOVEDIR);
    staged->private_end = nullptr;
  }
  if (staged->directory >= 0 && staged->directory != staged->at) {
    close(staged->directory);  // strip's private directory
  }
  staged->directory = -1;
  if (staged->path != staged->room) {
    free(staged->path);
  }
  staged->path = nullptr;
}
