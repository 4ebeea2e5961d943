// Placing one file: examine, stage, move the bytes, strip, set the
// attributes, publish.
#include "place/place.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "place/contents.h"
#include "place/steps.h"
#include "support/run_settings.h"
#include "support/support.h"

namespace {

// Examines the destination until it leads to a name the copy can be staged
// for: *target gets the free name a dangling link leads to (allocated), null
// otherwise. Returns 0, or 1 after reporting why.
int examine_for_staging(const char* source, placed_copy* copy, const target& dest,
                        char** free_name) {
  *free_name = nullptr;
  for (int attempt = 0; attempt < publish_attempts; ++attempt) {
    if (examine_destination(source, copy->source, dest, &copy->found) != 0) {
      return 1;
    }
    if (copy->found.how != publishing::through_link ||
        (*free_name = dangling_target(dest)) != nullptr) {
      return 0;
    }
    if (errno == refused_link) {
      report_refused_link(dest.path, strlen(dest.path));
      return 1;
    }
    if (errno != EEXIST) {
      report(0, errno, "%s", dest.path);
      return 1;
    }
  }
  report(0, EEXIST, "%s", dest.path);
  return 1;
}

// Stages the copy for `staged`, the name in the held directory that it is
// to have (or that a dangling link leads to), and moves the bytes into it;
// where the directory may not be written but the file there may, rewrites
// that file in place instead. Returns 0, or 1 after reporting why.
int fill_copy(int in, const char* source, const target& dest, const char* staged,
              placed_copy* copy) {
  // A copy that nothing will strip, re-own to clear set-id bits, or write
  // to after they are set, is made with its final mode at once: unnamed, no
  // one can reach it before it is finished.
  if (!settings.strip_requested && (settings.file_mode & 07000) == 0) {
    copy->staged.mode = settings.file_mode;
    copy->staged.mode_final = true;
  }
  // Only a privileged caller reads a file whose mode denies its owner that.
  copy->staged.unreadable = (settings.file_mode & S_IRUSR) == 0 && effective_user() != 0;
  int result = stage_copy(dest.directory, staged, settings.strip_requested, &copy->staged);
  int error = errno;
  if (result == 2 && copy->found.regular) {
    // A directory the caller may not write, with a file in it that the
    // caller may: the file is rewritten where it is. A copy to be stripped
    // is finished first where the caller may write, so that a strip that
    // fails leaves the file as it was.
    if (!settings.strip_requested) {
      copy->in_place = rewrite_in_place(in, source, dest, copy->found.found);
      return copy->in_place >= 0 ? 0 : 1;
    }
    copy->rewrite = true;
    result = stage_elsewhere(last_component(dest.name), &copy->staged);
    error = errno;
    staged = nullptr;  // a clone refused there says nothing of the destination
  }
  if (result != 0) {
    report(0, error, "%s", dest.path);
    return 1;
  }
  return copy_contents(in, copy->staged.fd, source, dest.path, &copy->source, staged);
}

// The group a copy at `dest` ends with: without -o and -g no owner change is
// made, so in a set-group-id directory it is that directory's group.
gid_t group_of_copy(const target& dest) {
  if (settings.owner_text != nullptr || settings.group_text != nullptr) {
    return settings.group_gid;
  }
  struct stat status;
  bool inherits = stat_holding_directory(dest.directory, dest.name, &status) == 0 &&
                  (status.st_mode & S_ISGID) != 0;
  return inherits ? status.st_gid : settings.group_gid;
}

// With -p, whether the copy gets the times of the source `source`.
bool times_kept(const struct stat& source) {
  return settings.preserve_timestamps && S_ISREG(source.st_mode);
}

// Owner, group, mode and, with -p, the source's times, for the file open as
// `fd`. A file this run created already belongs to the caller. Returns 0, or
// the error of the later failing call, for the caller to report.
int give_attributes(int fd, bool created, const struct stat& source, bool mode_given = false) {
  bool skip_chown = created && settings.owner_text == nullptr && settings.group_text == nullptr;
  int error = set_attributes(fd, skip_chown, mode_given);
  // Only a regular file has times of its own: the null device's, or a
  // pipe's, say when the device or pipe was made, not when the bytes were.
  if (times_kept(source)) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (int failed = set_times(fd, times); failed != 0) {
      error = failed;
    }
  }
  return error;
}

// Reports the attributes' error `error`, if any, for `dest`. Returns 0 or 1.
int reported(int error, const char* dest) {
  if (error != 0) {
    report(0, error, "%s", dest);
    return 1;
  }
  return 0;
}

// Runs strip on the staged copy in its private directory and opens what it
// left. Returns 0; or 1 after reporting why, with the copy discarded (and
// the run ended when there is no child for strip).
int strip_copy(staged_copy* staged, const char* dest) {
  int stripped = run_strip(staged->directory, staged->name);
  int error = errno;
  if (stripped == 0 && open_stripped(staged, dest) == 0) {
    return 0;
  }
  // An unstripped copy is never published; without a child for strip the
  // run ends, and leaves nothing of its own.
  discard_copy(staged);
  if (stripped == 1) {
    report(1, error, "cannot fork");
  }
  if (stripped == 2) {
    report(0, 0, "cannot strip `%s'", dest);
  }
  return 1;
}

// Rewrites the destination in place from the copy finished elsewhere, then
// discards that copy: *in_place gets the destination's descriptor. With
// `compare`, a destination that already is what the rewrite would make is
// left alone, and *in_place stays -1. Returns 0, or 1 after reporting why.
int rewrite_from_copy(placed_copy* copy, const target& dest, bool compare, int* in_place) {
  struct stat wanted = copy->found.found;
  wanted.st_mode = settings.file_mode;
  wanted.st_uid = settings.owner_uid;
  wanted.st_gid = settings.group_gid;
  bool kept =
      compare && already_equal(copy->staged.fd, dest, &wanted, times_kept(copy->source));
  *in_place = kept ? -1 : rewrite_in_place(copy->staged.fd, dest.path, dest, copy->found.found);
  discard_copy(&copy->staged);
  return kept || *in_place >= 0 ? 0 : 1;
}

}  // namespace

int copy_regular_file(int in, const char* source, const target& dest, placed_copy* copy) {
  char* free_name = nullptr;
  int result = examine_for_staging(source, copy, dest, &free_name);
  if (result == 0) {
    result = fill_copy(in, source, dest, free_name != nullptr ? free_name : dest.name, copy);
  }
  free(free_name);
  if (close(in) != 0 && result == 0 && copy->in_place < 0) {
    report(0, errno, "%s", source);
    result = 1;
  }
  if (copy->in_place >= 0) {
    return 0;
  }
  if (result != 0 || finish_copy(&copy->staged, dest.path) != 0) {
    discard_copy(&copy->staged);
    return 1;
  }
  return 0;
}

int open_placeable(const char* source, opened_source* opened) {
  // The source is examined on its descriptor: what it tells is the file
  // that is copied, whatever its name leads to meanwhile.
  opened->fd = open_source(source, &opened->status);
  return opened->fd >= 0 ? 0 : 1;
}

int place_at_path(const char* source, const target& dest, opened_source* opened) {
  opened_source own;
  if (opened == nullptr) {
    if (open_placeable(source, &own) != 0) {
      return 1;
    }
    opened = &own;
  }
  // A stripped result, and a special mode that is set afresh, are compared
  // once the copy is finished; so is a source that cannot be compared
  // before it is copied (a stream, the null device).
  bool compare_finished =
      settings.compare && (settings.strip_requested || (settings.file_mode & 07000) != 0);
  if (settings.compare && !compare_finished) {
    // Read from the descriptor that will be copied from: only the bytes
    // the copy would get decide.
    bool comparable = S_ISREG(opened->status.st_mode);
    if (comparable &&
        already_in_place(opened->fd, opened->status, dest, settings.file_mode, settings.owner_uid,
                         group_of_copy(dest), settings.preserve_timestamps)) {
      close(opened->fd);
      return 0;
    }
    if (comparable && lseek(opened->fd, 0, SEEK_SET) != 0) {
      report(0, errno, "%s", source);
      close(opened->fd);
      return 1;
    }
    compare_finished = !comparable;
  }
  placed_copy copy;
  copy.source = opened->status;
  if (copy_regular_file(opened->fd, source, dest, &copy) != 0) {
    return 1;
  }
  if (settings.strip_requested && copy.in_place < 0 && strip_copy(&copy.staged, dest.path) != 0) {
    return 1;
  }
  int fd = copy.in_place;
  if (copy.rewrite) {
    if (rewrite_from_copy(&copy, dest, compare_finished, &fd) != 0) {
      return 1;
    }
    if (fd < 0) {
      return 0;  // already what the rewrite would make
    }
  }
  int result = 0;
  if (fd < 0) {
    // The staged copy's attributes are reported only once it is known to
    // keep them: a name that cannot be replaced has its file rewritten in
    // place, which is given them in its turn.
    int error = give_attributes(copy.staged.fd, true, copy.source, copy.staged.mode_given);
    // The one descriptor of an unnamed copy stands at its end.
    if (compare_finished && lseek(copy.staged.fd, 0, SEEK_SET) == 0 &&
        already_equal(copy.staged.fd, dest, nullptr, times_kept(copy.source))) {
      discard_copy(&copy.staged);
      return reported(error, dest.path);
    }
    // Owner or mode that could not be set are reported, and the file is
    // placed all the same, as callers that ignore the status expect.
    if (publish_copy(&copy.staged, source, copy.source, dest, &copy.found, &fd) != 0) {
      return 1;
    }
    if (fd < 0) {
      result = reported(error, dest.path);
    }
  }
  if (fd >= 0) {
    result = reported(give_attributes(fd, false, copy.source), dest.path);
    if (close(fd) != 0 && result == 0) {
      report(0, errno, "%s", dest.path);
      result = 1;
    }
  }
  if (result == 0 && settings.verbose) {
    fputc('\'', stdout);
    print_shown(stdout, source, strlen(source), true);
    fputs("' -> '", stdout);
    print_shown(stdout, dest.path, strlen(dest.path), true);
    fputs("'\n", stdout);
  }
  return result;
}

int place_into_directory(const char* source, const char* directory, int held,
                         opened_source* opened) {
  const char* base = last_component(source);
  size_t directory_length = strlen(directory);
  size_t base_length = strlen(base);
  char* joined = static_cast<char*>(alloc_or_die(directory_length + base_length + 2));
  memcpy(joined, directory, directory_length);
  joined[directory_length] = '/';
  memcpy(joined + directory_length + 1, base, base_length + 1);
  int result = place_at_path(source, {held, joined, joined + directory_length + 1}, opened);
  free(joined);
  return result;
}
