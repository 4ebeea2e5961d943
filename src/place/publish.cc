// Publishing a finished copy: it gets the destination's name in one step, so
// that no one ever finds the name missing or the file partial; or, where the
// name cannot be given to a new file, the file there is rewritten in place.
// The one step that changes the destination.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/contents.h"
#include "place/steps.h"
#include "support/links.h"
#include "support/support.h"

namespace {

// What one attempt at publishing comes to.
enum class outcome {
  done,
  failed,         // reported
  examine_again,  // the name changed since it was examined
  not_replaced    // the directory forbids replacing the file: it is rewritten in place
};

// The ways a finished copy gets the destination's name.
enum class route {
  link_free,     // linked at a free name
  rename_over,   // renamed over a file
  link_through,  // linked at the free name a dangling link leads to
  rewrite,       // the file there rewritten in place
};

// The route the last examination decides.
route route_of(const placed_copy& copy) {
  if (copy.rewrite) {
    return route::rewrite;
  }
  switch (copy.found.how) {
    case publishing::fresh:
      return route::link_free;
    case publishing::replacing:
      return route::rename_over;
    case publishing::through_link:
      break;
  }
  return route::link_through;
}

// Links the copy at the free name `dest` leads to: `dest` itself, or the
// target of the dangling link there. A link never replaces anything, so
// whatever appeared there meanwhile (a parallel run's file, a planted link)
// is examined afresh instead.
outcome link_fresh(staged_copy* staged, const target& dest, publishing how) {
  char* free_name = nullptr;
  link_refusal refused;
  if (how == publishing::through_link &&
      (free_name = dangling_target_of(dest.directory, dest.name, &refused)) == nullptr) {
    if (errno == EEXIST) {
      return outcome::examine_again;
    }
    if (refused.shown > 0) {
      report_refused_link(dest.path, strlen(dest.path), refused);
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
    holder = open_resolved(dest.directory, directory, directory_open_flags, 0, &refused);
    int error = errno;
    free(directory);
    if (holder < 0) {
      free(free_name);
      if (refused.shown > 0) {
        report_refused_link(dest.path, strlen(dest.path), refused);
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
                       : linkat(copy_directory(*staged), staged->name, at, name, 0);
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
// the new one, never neither. Says not_replaced where the directory forbids
// the replacement (another user's file in a sticky directory, a mount
// point) of the regular file examined there.
outcome replace(staged_copy* staged, const target& dest, const destination& found) {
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
  if (renameat(copy_directory(*staged), staged->name, dest.directory, dest.name) == 0) {
    staged->name = nullptr;
    return outcome::done;
  }
  int error = errno;
  if (error == EISDIR || error == ENOTDIR) {
    return outcome::examine_again;
  }
  if ((error == EACCES || error == EPERM || error == EBUSY) && found.regular) {
    return outcome::not_replaced;
  }
  report(0, error, "%s", dest.path);
  return outcome::failed;
}

// Rewrites the file examined at `dest` in place from the finished copy, or
// from the source where nothing was staged.
outcome rewrite(placed_copy* copy, const char* source, const target& dest) {
  // The source, never read yet, is read from where it stands: a stream the
  // caller handed in cannot be read again. A copy named for its rename has
  // no descriptor left (none may be open for writing then): it is read
  // again by its name, in a directory no one else may change or inside its
  // private one.
  const staged_copy& staged = copy->staged;
  int in = copy->no_copy ? copy->in
           : staged.fd >= 0
               ? staged.fd
               : openat(copy_directory(staged), staged.name, O_RDONLY | O_NOFOLLOW | open_flags);
  if (in < 0) {
    report(0, errno, "%s", dest.path);
    return outcome::failed;
  }
  int result = rewrite_in_place(in, copy->no_copy ? source : dest.path, !copy->no_copy, dest,
                                copy->found.found, copy->source);
  if (in != copy->in && in != staged.fd) {
    close(in);
  }
  return result == 0 ? outcome::done : outcome::failed;
}

}  // namespace

int publish_copy(placed_copy* copy, const char* source, const target& dest, int unsettled) {
  staged_copy* staged = &copy->staged;
  outcome step = outcome::examine_again;
  for (int attempt = 0; attempt < publish_attempts && step == outcome::examine_again; ++attempt) {
    if (attempt > 0 && examine_destination(source, copy->source, dest, &copy->found) != 0) {
      step = outcome::failed;
      break;
    }
    switch (route_of(*copy)) {
      case route::link_free:
      case route::link_through:
        step = link_fresh(staged, dest, copy->found.how);
        break;
      case route::rename_over:
        step = replace(staged, dest, copy->found);
        break;
      case route::rewrite:
        step = rewrite(copy, source, dest);
        break;
    }
    if (step == outcome::not_replaced) {
      copy->rewrite = true;
      step = rewrite(copy, source, dest);
    }
  }
  if (step == outcome::examine_again) {
    report(0, EEXIST, "%s", dest.path);
  }
  discard_copy(staged);
  if (step != outcome::done) {
    return 1;
  }
  // The copy's attributes count once it is known to keep them: a file
  // rewritten in place was given its own.
  return copy->rewrite ? 0 : reported(unsettled, dest.path);
}
