// Placing files: copy one file safely, strip it on request, then give it the
// run's owner, group and mode. Every operation returns 0, or 1 after
// reporting why.
#pragma once

#include <sys/stat.h>

// Copies `source` to `dest`, strips the copy when the run asks for it, and sets
// its attributes (and, with -p, the source's times). Nothing is stripped or
// changed when the copy fails, and the attributes only ever reach the file
// this call wrote (or strip's output). With -C, a `dest` that already is
// what the copy would be is left untouched, unless -s or a set-user-id,
// set-group-id or sticky mode asks for a fresh copy.
int place_at_path(const char* source, const char* dest);

// Places `source` at `directory` + "/" + the last component of `source`. The
// '/' is always inserted, so "d/" gives "d//name".
int place_into_directory(const char* source, const char* directory);

// The copy that copy_regular_file made, as the steps after it need it.
struct placed_copy {
  bool created = false;        // a file this call created, not one overwritten in place
  int fd = -1;                 // a descriptor of the very file written
  struct timespec times[2]{};  // the source's access and modification times
};

// Copies the regular file `source` to `dest`, removing an existing `dest`
// first. Refuses sources and existing destinations that are not regular files,
// and a destination that is the source itself; neither file is ever opened in
// a way that could block. A new destination is created with mode 0600,
// exclusively: it is always a file this call made, never one that appeared at
// the name meanwhile or a planted link's target (a link that was already
// dangling when examined is followed, and its target created exclusively). On
// success fills *copy: `created` is true when `dest` is a file this call
// created, false when it could not be removed and was overwritten in place;
// `fd` is a descriptor of the very file written, whose earlier descriptor has
// already been closed without error, for the caller to set attributes
// through and close. A failed copy leaves what it wrote in place.
int copy_regular_file(const char* source, const char* dest, placed_copy* copy);

// Runs "strip PATH" in a child process, found on the PATH without a shell, and
// waits for that child alone; its outcome is disregarded. Ends the run when no
// child can be created.
void run_strip(const char* path);

// Gives the file open as `fd` (named `path` in a diagnostic) the run's owner
// and group (unless `skip_chown`), then its mode. One diagnostic at most,
// carrying the error of the later failing call.
int set_attributes(int fd, const char* path, bool skip_chown);
