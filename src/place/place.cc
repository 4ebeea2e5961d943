// Placing one file, every file by the same steps in the same order:
// examine, stage, move the bytes, strip, set the attributes, publish.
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

// Moves the source's bytes into the staged copy (staged for `name`) and
// lets go of the source, then finishes the copy's writing. Where nothing is
// staged, the source is kept for the rewrite in place. Returns 0, or 1
// after reporting why.
int move_bytes(placed_copy* copy, const char* source, const target& dest, const char* name) {
  if (copy->no_copy) {
    return 0;
  }
  // A clone refused in $TMPDIR says nothing of the destination.
  int result = copy_contents(copy->in, copy->staged.fd, source, dest.path, &copy->source,
                             copy->rewrite ? nullptr : name);
  int in = copy->in;
  copy->in = -1;
  if (close(in) != 0 && result == 0) {
    report(0, errno, "%s", source);
    result = 1;
  }
  return result != 0 ? 1 : finish_copy(&copy->staged, dest.path);
}

// Examines the destination for the source open as copy->in, stages a copy
// for it and moves the bytes into it: nothing at the destination has
// changed yet. Returns 0, or 1 after reporting why.
int copy_regular_file(const char* source, const target& dest, placed_copy* copy) {
  if (examine_for_staging(source, copy->source, dest, &copy->found, &copy->free_name) != 0) {
    return 1;
  }
  const char* name = copy->free_name != nullptr ? copy->free_name : dest.name;
  return stage_for(copy, dest, name) != 0 ? 1 : move_bytes(copy, source, dest, name);
}

// The -v line for a file placed.
void tell_placed(const char* source, const char* dest) {
  fputc('\'', stdout);
  print_shown(stdout, source, strlen(source), true);
  fputs("' -> '", stdout);
  print_shown(stdout, dest, strlen(dest), true);
  fputs("'\n", stdout);
}

}  // namespace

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
  placed_copy copy;
  copy.source = opened->status;
  copy.in = opened->fd;
  bool failed = false;
  if (source_already_in_place(source, dest, &copy, &failed) || failed) {
    close(copy.in);
    return failed ? 1 : 0;
  }

  int result = copy_regular_file(source, dest, &copy);
  if (result == 0 && settings.strip_requested) {
    result = strip_copy(&copy.staged, dest.path);
  }
  // The attributes of a copy that will not be published by name are the
  // rewritten file's, given to it in its turn.
  int unsettled = 0;
  if (result == 0 && !copy.rewrite) {
    unsettled = give_attributes(copy.staged.fd, true, copy.source, copy.staged.mode_given);
  }
  bool published = false;
  if (result == 0 && copy_already_in_place(copy, dest)) {
    result = reported(unsettled, dest.path);
  } else if (result == 0) {
    // Owner or mode that could not be set are reported, and the file is
    // placed all the same, as callers that ignore the status expect.
    result = publish_copy(&copy, source, dest, unsettled);
    published = result == 0;
  }
  discard_copy(&copy.staged);
  if (copy.in >= 0) {
    close(copy.in);
  }
  free(copy.free_name);
  if (published && settings.verbose) {
    tell_placed(source, dest.path);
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
