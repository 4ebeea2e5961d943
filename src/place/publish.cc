// Publishing a finished copy: it gets the destination's name in one step, so
// that no one ever finds the name missing or the file partial.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/contents.h"
#include "place/steps.h"
#include "support/support.h"

namespace {

// What one attempt at publishing comes to.
enum class outcome {
  done,
  failed,        // reported
  examine_again  // the name changed since it was examined
};

// Links the copy at the free name `dest` leads to: `dest` itself, or the
// target of the dangling link there. A link never replaces anything, so
// whatever appeared there meanwhile (a parallel run's file, a planted link)
// is examined afresh instead.
outcome link_fresh(staged_copy* staged, const target& dest, publishing how) {
  char* free_name = nullptr;
  if (how == publishing::through_link && (free_name = dangling_target(dest)) == nullptr) {
    if (errno == EEXIST) {
      return outcome::examine_again;
    }
    if (errno == refused_link) {
      report_refused_link(dest.path, strlen(dest.path));
    } else {
      report(0, errno, "%s", dest.path);
    }
    return outcome::failed;
  }
  const char* name = free_name != nullptr ? free_name : dest.name;
  // The directory a dangling link leads into is opened as the link rule
  // lets it be, and the copy linked there by its last name alone: no link
  // put on the way since the chain was judged can lead it elsewhere.
  int at = dest.directory;
  int holder = -1;
  if (free_name != nullptr && last_component(free_name) != free_name) {
    size_t length = static_cast<size_t>(last_component(free_name) - free_name);
    char* directory = static_cast<char*>(alloc_or_die(length + 1));
    memcpy(directory, free_name, length);
    directory[length] = '\0';
    size_t refused;
    holder = open_resolved(dest.directory, directory, directory_open_flags, link_trust::own_files,
                           &refused);
    int error = errno;
    free(directory);
    if (holder < 0) {
      free(free_name);
      if (refused > 0) {
        report_refused_link(dest.path, strlen(dest.path));
      } else {
        report(0, error, "%s", dest.path);
      }
      return outcome::failed;
    }
    at = holder;
    name = last_component(free_name);
  }
  bool unnamed = staged->name == nullptr;
  int linked = unnamed ? link_unnamed(staged, at, name, dest.path)
                       : linkat(staged->directory, staged->name, at, name, 0);
  int error = errno;
  if (linked == 0 && unnamed && close_named(staged, dest.path) != 0) {
    // The write-back failed: the name given a moment ago goes again.
    unlinkat(at, name, 0);
    linked = -1;
    error = 0;
  }
  if (holder >= 0) {
    close(holder);
  }
  free(free_name);
  if (linked == 0) {
    return outcome::done;  // the staged name, if any, goes with the discarding
  }
  if (error == 0) {
    return outcome::failed;
  }
  if (error == EEXIST) {
    return outcome::examine_again;
  }
  report(0, error, "%s", dest.path);
  return outcome::failed;
}

// Renames the copy over what stands at `dest`: a reader sees the old file or
// the new one, never neither. Where the directory forbids the replacement
// (another user's file in a sticky directory) the file examined there is
// rewritten in place instead, and *in_place gets its descriptor.
outcome replace(staged_copy* staged, const target& dest, const destination& found, int* in_place) {
  if (staged->name == nullptr) {
    // No descriptor of the copy may be open for writing when it replaces a
    // file (a program started from it would meet "Text file busy"), and a
    // failed write-back is reported before anything is replaced.
    if (name_unnamed(staged, dest.path) != 0) {
      if (errno != 0) {
        report(0, errno, "%s", dest.path);
      }
      return outcome::failed;
    }
    if (close_named(staged, dest.path) != 0) {
      return outcome::failed;
    }
  }
  if (renameat(staged->directory, staged->name, dest.directory, dest.name) == 0) {
    staged->name = nullptr;
    return outcome::done;
  }
  int error = errno;
  if (error == EISDIR || error == ENOTDIR) {
    return outcome::examine_again;
  }
  if ((error == EACCES || error == EPERM || error == EBUSY) && found.regular) {
    // The copy is read again from its name, in a directory no one else may
    // change or inside its private one.
    int in = staged->fd >= 0 ? staged->fd
                             : openat(staged->directory, staged->name,
                                      O_RDONLY | O_NOFOLLOW | open_flags);
    if (in < 0) {
      report(0, errno, "%s", dest.path);
      return outcome::failed;
    }
    *in_place = rewrite_in_place(in, dest.path, dest, found.found);
    if (in != staged->fd) {
      close(in);
    }
    return *in_place >= 0 ? outcome::done : outcome::failed;
  }
  report(0, error, "%s", dest.path);
  return outcome::failed;
}

}  // namespace

int rewrite_in_place(int in, const char* from, const target& dest, const struct stat& found) {
  // Whoever changed the name meanwhile may write where this caller may not:
  // what stands there now is never followed, waited on or written.
  int fd = openat(dest.directory, dest.name, O_WRONLY | O_NOFOLLOW | open_flags);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      report(0, 0, "`%s' was replaced by another file", dest.path);
    } else {
      report(0, errno, "%s", dest.path);
    }
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    report(0, errno, "%s", dest.path);
  } else if (!S_ISREG(status.st_mode) || !same_file(status, found)) {
    report(0, 0, "`%s' was replaced by another file", dest.path);
  } else if (ftruncate(fd, 0) != 0 || lseek(in, 0, SEEK_SET) < 0) {
    report(0, errno, "%s", dest.path);
  } else if (copy_contents(in, fd, from, dest.path, nullptr, nullptr) == 0) {
    return fd;
  }
  close(fd);
  return -1;
}

int publish_copy(staged_copy* staged, const char* source, const struct stat& source_status,
                 const target& dest, destination* found, int* in_place) {
  *in_place = -1;
  outcome step = outcome::examine_again;
  for (int attempt = 0; attempt < publish_attempts && step == outcome::examine_again; ++attempt) {
    if (attempt > 0 && examine_destination(source, source_status, dest, found) != 0) {
      step = outcome::failed;
      break;
    }
    step = found->how == publishing::replacing ? replace(staged, dest, *found, in_place)
                                               : link_fresh(staged, dest, found->how);
  }
  if (step == outcome::examine_again) {
    report(0, EEXIST, "%s", dest.path);
  }
  discard_copy(staged);
  return step == outcome::done ? 0 : 1;
}
