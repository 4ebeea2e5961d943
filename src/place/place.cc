// Copying and placing one file.
#include "place/place.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "place/contents.h"
#include "support/run_settings.h"
#include "support/support.h"

namespace {

// How often the copy's file is made before something that keeps appearing at
// its name is reported. Parallel runs placing one name (make -j) take it from
// each other only in the instant between a removal and a creation, so they
// get through long before this; a user who keeps planting things there still
// cannot keep the run going for ever.
constexpr int creation_attempts = 100;

// Links followed from a dangling destination to the name its target is
// created at, as many as the system itself follows.
constexpr int link_hops = 40;

// Every open of a file to copy from or to: it never waits on a FIFO or a
// device swapped in after the examination, which fstat then refuses.
constexpr int open_flags = O_NONBLOCK | binary_open_flag;

// Returned instead of a descriptor when the destination changed between its
// examination and its opening: it is examined afresh. -1 means a failure that
// has been reported.
constexpr int start_over = -2;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How the examination of the destination says the copy's file is made.
enum class making {
  exclusively,   // the name is free, or was freed: a new file of this run's own
  through_link,  // a dangling link: its target is created, exclusively
  in_place,      // it could not be removed (or examined): it is rewritten
};

// Examines `dest`, refuses what may not be replaced and removes what may. A
// link to a file is removed like the file; a dangling link is followed on
// purpose, so the copy is created where it points. A destination that cannot
// be examined counts as absent. *found is what the name led to, when it was
// found and could not be removed; null otherwise. Returns 0, or 1 after
// reporting why.
int examine_destination(const char* source, const struct stat& source_status, const char* dest,
                        making* how, struct stat* status, const struct stat** found) {
  *found = nullptr;
  if (lstat_retrying(dest, status) != 0) {
    *how = errno == ENOENT ? making::exclusively : making::in_place;
    return 0;
  }
  if (S_ISLNK(status->st_mode) && stat_retrying(dest, status) != 0) {
    *how = errno == ENOENT ? making::through_link : making::in_place;
    return 0;
  }
  if (!S_ISREG(status->st_mode)) {
    report(0, 0, "`%s' is not a regular file", dest);
    return 1;
  }
  if (same_file(*status, source_status)) {
    report(0, 0, "`%s' and `%s' are the same file", source, dest);
    return 1;
  }
  // A name that is already gone was removed by someone else: it is free.
  if (unlink(dest) == 0 || errno == ENOENT) {
    *how = making::exclusively;
  } else {
    *how = making::in_place;
    *found = status;
  }
  return 0;
}

// Opens the source that was examined as `examined` for reading. It must
// still be that regular file: a FIFO or device swapped in is never read.
// Returns the descriptor, or -1 after reporting why.
int open_source(const char* source, const struct stat& examined) {
  int fd = open(source, O_RDONLY | open_flags);
  if (fd < 0) {
    report(0, errno, "%s", source);
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    report(0, errno, "%s", source);
  } else if (!S_ISREG(status.st_mode)) {
    report(0, 0, "`%s' is not a regular file", source);
  } else if (!same_file(status, examined)) {
    report(0, 0, "`%s' was replaced by another file", source);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Creates `dest`, whose name was found free or has just been freed, as a new
// file of this process's own: O_EXCL never opens an existing file and never
// follows a link. Whatever appears at the name meanwhile (the same file placed
// by a parallel run, a link or FIFO planted there) is removed and the creation
// tried again, while *attempts_left lasts. Returns the descriptor, or -1
// after reporting why.
int create_exclusively(const char* dest, int* attempts_left) {
  for (;;) {
    int fd = open(dest, O_WRONLY | O_CREAT | O_EXCL | open_flags, 0600);
    if (fd >= 0) {
      return fd;
    }
    if (errno != EEXIST || --*attempts_left == 0 || (unlink(dest) != 0 && errno != ENOENT)) {
      report(0, errno, "%s", dest);
      return -1;
    }
  }
}

// The name that the dangling link `link` leads to, following any further
// links as the system would: each link's text is taken relative to the
// directory the link is in. Returns it allocated, or null with errno set;
// EEXIST when the chain no longer ends in a free name.
char* dangling_target(const char* link) {
  char* target = nullptr;
  const char* name = link;
  for (int hop = 0; hop < link_hops; ++hop) {
    char text[PATH_MAX];
    ssize_t length = readlink(name, text, sizeof text);
    if (length < 0 || length == static_cast<ssize_t>(sizeof text)) {
      // No longer a link, or gone: something else stands there now.
      int error = length < 0 ? errno : ENAMETOOLONG;
      free(target);
      errno = error == EINVAL || error == ENOENT ? EEXIST : error;
      return nullptr;
    }
    size_t directory = text[0] == '/' ? 0 : static_cast<size_t>(last_component(name) - name);
    char* next = static_cast<char*>(alloc_or_die(directory + static_cast<size_t>(length) + 1));
    memcpy(next, name, directory);
    memcpy(next + directory, text, static_cast<size_t>(length));
    next[directory + static_cast<size_t>(length)] = '\0';
    free(target);
    name = target = next;

    struct stat status;
    if (lstat_retrying(target, &status) != 0) {
      return target;  // free, or the creation will say why not
    }
    if (!S_ISLNK(status.st_mode)) {
      free(target);
      errno = EEXIST;
      return nullptr;
    }
  }
  free(target);
  errno = ELOOP;
  return nullptr;
}

// Creates the target of the dangling link `dest` exclusively, so that two
// runs never share a file and a link pointed elsewhere meanwhile is never
// followed into an existing file. Returns the descriptor, start_over when
// the target is taken by now, or -1 after reporting why.
int create_through_link(const char* dest) {
  char* target = dangling_target(dest);
  int fd = target == nullptr
               ? -1
               : open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | open_flags, 0600);
  int error = errno;
  free(target);
  if (fd >= 0) {
    return fd;
  }
  if (error == EEXIST) {
    return start_over;
  }
  report(0, error, "%s", dest);
  return -1;
}

// Opens `dest` to rewrite it in place: the file `found` that could not be
// removed, or, when it could not be examined (`found` null), whatever the
// name gives, created if absent. Only a regular file, and only the one
// examined, is truncated. Returns the descriptor, start_over when the name
// changed meanwhile, or -1 after reporting why.
int open_in_place(const char* dest, const struct stat* found) {
  int fd = open(dest, O_WRONLY | (found == nullptr ? O_CREAT : 0) | open_flags, 0600);
  if (fd < 0) {
    if (found != nullptr && errno == ENOENT) {
      return start_over;
    }
    report(0, errno, "%s", dest);
    return -1;
  }
  struct stat status;
  int result = fd;
  if (fstat(fd, &status) != 0) {
    report(0, errno, "%s", dest);
    result = -1;
  } else if (found != nullptr && !same_file(status, *found)) {
    result = start_over;
  } else if (!S_ISREG(status.st_mode)) {
    report(0, 0, "`%s' is not a regular file", dest);
    result = -1;
  } else if (ftruncate(fd, 0) != 0) {
    report(0, errno, "%s", dest);
    result = -1;
  }
  if (result != fd) {
    close(fd);
  }
  return result;
}

// After strip: the file now at `dest`, opened without following a link or
// blocking, if it is the copy still open as `copy` (strip left it or changed
// it in place) or strip's output: a regular file with one link that belongs
// to this process's effective user, as strip's own new file does. Holding
// `copy` until now keeps its inode from being reused by a file planted
// meanwhile. Closes `copy`. Returns a descriptor, or -1 after reporting why.
int open_stripped(const char* dest, int copy) {
  int fd = open(dest, O_RDONLY | O_NOFOLLOW | open_flags);
  int error = errno;
  struct stat stripped;
  struct stat copied;
  if (fd >= 0 && (fstat(fd, &stripped) != 0 || fstat(copy, &copied) != 0)) {
    error = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    report(0, error, "%s", dest);
  } else if (!same_file(stripped, copied) &&
             !(S_ISREG(stripped.st_mode) && stripped.st_nlink == 1 &&
               stripped.st_uid == geteuid())) {
    report(0, 0, "`%s' was replaced by another file", dest);
    close(fd);
    fd = -1;
  }
  if (close(copy) != 0 && fd >= 0) {
    report(0, errno, "%s", dest);
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

int copy_regular_file(const char* source, const char* dest, placed_copy* copy) {
  struct stat source_status;
  if (stat_retrying(source, &source_status) != 0) {
    report(0, errno, "%s", source);
    return 1;
  }
  if (!S_ISREG(source_status.st_mode)) {
    report(0, 0, "`%s' is not a regular file", source);
    return 1;
  }

  // The existing destination is removed before either file is opened; when
  // the name changes before the copy's file is made, it is examined again.
  int in = -1;
  int out = start_over;
  bool is_new = true;
  int attempts_left = creation_attempts;
  while (out == start_over) {
    struct stat dest_status;
    const struct stat* found = nullptr;
    making how = making::exclusively;
    if (examine_destination(source, source_status, dest, &how, &dest_status, &found) != 0 ||
        (in < 0 && (in = open_source(source, source_status)) < 0)) {
      out = -1;
      break;
    }
    is_new = found == nullptr;
    if (how == making::exclusively) {
      out = create_exclusively(dest, &attempts_left);
    } else {
      out = how == making::through_link ? create_through_link(dest) : open_in_place(dest, found);
      if (out == start_over && --attempts_left == 0) {
        report(0, EEXIST, "%s", dest);
        out = -1;
      }
    }
  }
  if (out < 0) {
    if (in >= 0) {
      close(in);
    }
    return 1;
  }
  if (copy_contents(in, out, source, dest) != 0) {
    close(in);
    close(out);
    return 1;
  }

  int result = 0;
  if (close(in) != 0) {
    report(0, errno, "%s", source);
    result = 1;
  }
  // Owner and mode go through a second descriptor of the copy, so that
  // closing the first one can report a failed write-back (NFS, quotas)
  // before the copy gets the mode that makes it look finished. It is not
  // passed on to strip.
  int kept = fcntl(out, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    report(0, errno, "%s", dest);
    result = 1;
  }
  if (close(out) != 0) {
    report(0, errno, "%s", dest);
    result = 1;
  }
  if (result != 0) {
    if (kept >= 0) {
      close(kept);
    }
    return 1;
  }
  copy->created = is_new;
  copy->fd = kept;
  copy->times[0] = source_status.st_atim;
  copy->times[1] = source_status.st_mtim;
  return 0;
}

void run_strip(const char* path) {
  // strip would read a path that starts with '-' as an option; "./" in front
  // names the same file.
  char* guarded = nullptr;
  const char* argument = path;
  if (path[0] == '-') {
    size_t length = strlen(path);
    guarded = static_cast<char*>(alloc_or_die(length + 3));
    memcpy(guarded, "./", 2);
    memcpy(guarded + 2, path, length + 1);
    argument = guarded;
  }

  // The child inherits the stdio buffers; keep them empty so that nothing the
  // parent printed can be written twice.
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    report(1, errno, "cannot fork");
  }
  if (child == 0) {
    // The run ignores SIGXFSZ to see a file-size limit as an error; strip
    // gets the signal's default behaviour back.
    signal(SIGXFSZ, SIG_DFL);
    execlp("strip", "strip", argument, static_cast<char*>(nullptr));
    report(0, errno, "cannot run strip");
    _exit(1);
  }

  // Wait for strip alone: the run may have inherited other children. With
  // SIGCHLD ignored by the caller there is no child left to wait for once it
  // has ended (ECHILD), which ends the wait too.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  free(guarded);
}

int set_attributes(int fd, const char* path, bool skip_chown) {
  int error_number = 0;
  // Ownership first: chown may clear set-id bits that chmod is about to set.
  if (!skip_chown && fchown(fd, settings.owner_uid, settings.group_gid) != 0) {
    error_number = errno;
  }
  if (fchmod(fd, settings.file_mode) != 0) {
    error_number = errno;
  }
  if (error_number != 0) {
    report(0, error_number, "%s", path);
    return 1;
  }
  return 0;
}

int place_at_path(const char* source, const char* dest) {
  // A stripped result cannot be compared with what is in place, and a
  // special mode is set afresh.
  if (settings.compare && !settings.strip_requested && (settings.file_mode & 07000) == 0 &&
      already_in_place(source, dest, settings.file_mode, settings.owner_uid, settings.group_gid,
                       settings.preserve_timestamps)) {
    return 0;
  }
  placed_copy copy;
  if (copy_regular_file(source, dest, &copy) != 0) {
    return 1;
  }
  if (settings.strip_requested) {
    run_strip(dest);
    if ((copy.fd = open_stripped(dest, copy.fd)) < 0) {
      return 1;
    }
  }
  // A file this run created already belongs to the caller.
  bool skip_chown =
      copy.created && settings.owner_text == nullptr && settings.group_text == nullptr;
  int result = set_attributes(copy.fd, dest, skip_chown);
  if (settings.preserve_timestamps && futimens(copy.fd, copy.times) != 0) {
    report(0, errno, "%s", dest);
    result = 1;
  }
  if (close(copy.fd) != 0 && result == 0) {
    report(0, errno, "%s", dest);
    result = 1;
  }
  if (result == 0 && settings.verbose) {
    printf("'%s' -> '%s'\n", source, dest);
  }
  return result;
}

int place_into_directory(const char* source, const char* directory) {
  const char* base = last_component(source);
  size_t directory_length = strlen(directory);
  size_t base_length = strlen(base);
  char* joined = static_cast<char*>(alloc_or_die(directory_length + base_length + 2));
  memcpy(joined, directory, directory_length);
  joined[directory_length] = '/';
  memcpy(joined + directory_length + 1, base, base_length + 1);
  int result = place_at_path(source, joined);
  free(joined);
  return result;
}
