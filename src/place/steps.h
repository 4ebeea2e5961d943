// The steps of placing one file, each in a file of its own: examine the
// source and the destination, stage a private copy beside the destination,
// move the bytes, strip, set the attributes, publish the finished file under
// its name in one step. Used only inside src/place.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>

#include "place/place.h"
#include "support/support.h"

// Every open of a file to copy from or to: it never waits on a FIFO or a
// device swapped in after the examination, which fstat then refuses, and no
// descriptor reaches strip.
inline constexpr int open_flags = O_NONBLOCK | O_CLOEXEC | binary_open_flag;

// How often the name is examined again because it changed before the
// finished copy could be published there. Parallel runs placing one name
// (make -j) only meet this when one of them links a fresh name first; a
// user who keeps planting things there still cannot keep the run going for
// ever.
inline constexpr int publish_attempts = 100;

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- examine.cc

// How the finished copy gets the destination's name.
enum class publishing {
  fresh,         // nothing stands there: linked at the name, replacing nothing
  replacing,     // a file, or a link that leads to one or to nothing resolvable:
                 // renamed over it in one step
  through_link,  // a dangling link: linked at the free name it leads to
};

// What the examination of the destination found.
struct destination {
  publishing how = publishing::fresh;
  bool regular = false;  // a regular file stands at the name itself (not a link)
  struct stat found {};  // that file, when `regular`
};

// Opens the source for reading, following links, and examines it on its
// descriptor: it must be a regular file (or the null device, an empty
// source), and is then the very file copied. Nothing is read from, or
// waited on, a FIFO or any other device. Fills *status.
// Returns the descriptor, or -1 after reporting why.
int open_source(const char* source, struct stat* status);

// Examines `dest` and decides how the copy will get its name. Refuses a
// destination that is not a regular file or a link to one, and the source
// itself; nothing is removed or changed. A destination that cannot be
// examined counts as absent. Returns 0, or 1 after reporting why.
int examine_destination(const char* source, const struct stat& source_status, const target& dest,
                        destination* found);

// What dangling_target says of a chain of links that another user's link
// may not lead along.
inline constexpr int refused_link = EXDEV;

// The free name that the dangling link `link` leads to, following further
// links as the system would, relative to the link's directory descriptor
// where it is not absolute. A link on the chain that belongs to another
// user (neither this process's effective user nor root) may only lead to a
// free name in a directory of that user's. Returns it allocated, or null
// with errno set: EEXIST when the chain no longer ends in a free name,
// refused_link where another user's link may not lead there.
char* dangling_target(const target& link);

// ---- stage.cc

// A copy being made where no one else can reach it: in the directory of
// the name it will be published at, or, where others may change names
// there and it needs a name before its final one, in a private directory
// in the nearest ancestor that keeps this process's names.
struct staged_copy {
  int at = AT_FDCWD;           // the destination's directory, which `path` starts from
  int fd = -1;                 // the writer while the bytes move, a reader once finished
                               // (an unnamed copy's one descriptor does both)
  mode_t mode = 0600;          // what an unnamed copy is made with
  bool mode_final = false;     // `mode` is the copy's final mode, which nothing can clear
  bool mode_given = false;     // the copy was made with it: no mode need be set again
  int directory = -1;          // where `name` is: `at`, or the private directory
  const char* name = nullptr;  // the copy's name there; null while it is unnamed
  char* path = nullptr;        // the directory part, then the hidden name, then '/' and
                               // the final name's last component, the copy's name inside a
                               // private directory. `room` where it fits, otherwise allocated
  char room[512];
  size_t hidden_at = 0;         // where the hidden name begins in `path`
  char* private_end = nullptr;  // where the private directory's name ends in `path`
  int private_at = -1;          // the directory the private directory is made in: `at`, or
                                // the nearest ancestor that keeps this process's names
  bool exposed = true;          // others may change the names where a hidden name is given
  bool owns_at = false;         // `at` was opened for this copy alone, and closed with it
  bool for_strip = false;       // to be stripped: opened again only once strip is done
  bool unreadable = false;      // its mode keeps its owner from reading it: staged at a name,
                                // with a reader opened before the mode is set, so that a
                                // rewrite in place can still read it
};

// Stages a new, empty copy, mode 0600 (an unnamed one: staged->mode), for
// the name `publish_name` relative to the directory open as `directory`
// (AT_FDCWD: the working directory): an unnamed file in its directory where
// the file system allows it, otherwise a hidden name created exclusively
// there; with `for_strip`, a name inside a private directory made there for
// it. Returns 0; or, with errno set,
// nothing left behind and nothing reported (the caller names the
// destination), 2 where the caller may not create files in that directory
// and 1 for any other failure.
int stage_copy(int directory, const char* publish_name, bool for_strip, staged_copy* staged);

// Stages a copy for strip, named `base`, in a private directory made in
// $TMPDIR (or /tmp): for a destination that will be rewritten in place
// from the finished copy. Returns 0, or 1 with errno set and nothing left
// behind.
int stage_elsewhere(const char* base, staged_copy* staged);

// For a named copy: closes its writer, so that a failed write-back is
// reported (naming `dest`) before the copy can look finished, and leaves a
// reader in `fd`: no descriptor of the copy stays open for writing. An
// unnamed copy keeps its one descriptor until it is named (close_named).
// Returns 0, or 1 after reporting why.
int finish_copy(staged_copy* staged, const char* dest);

// Closes an unnamed copy's descriptor once the copy has a name, so that a
// failed write-back is reported (naming `dest`) and no descriptor stays open
// for writing. Returns 0, or 1 after reporting why.
int close_named(staged_copy* staged, const char* dest);

// After strip: opens what strip left in the private directory, which no one
// else can write. Returns 0, or 1 after reporting why (naming `dest`).
int open_stripped(staged_copy* staged, const char* dest);

// Gives an unnamed copy a hidden name in its directory (inside a private
// directory where others may change names there), so that it can be renamed
// over an existing file. Where this process turns out unable to name an
// unnamed file at all (no /proc, and linking through the descriptor
// refused), the finished copy is made again at such a name, and every
// later copy of the run is staged at one from the start. Returns 0, or 1
// with errno set (0 when it was reported, naming `dest`).
int name_unnamed(staged_copy* staged, const char* dest);

// Links the unnamed copy at `name`, which must be free, relative to the
// directory open as `at`, naming it first as name_unnamed does where it
// cannot be linked from its descriptor. Returns 0, or -1 with errno set
// (EEXIST when something stands there; 0 when it was reported, naming
// `dest`).
int link_unnamed(staged_copy* staged, int at, const char* name, const char* dest);

// Removes the staged copy and everything made for it, and closes it.
void discard_copy(staged_copy* staged);

// ---- publish.cc

// Gives the finished copy the name `dest`, in one step: over what the
// examination `found` (examined afresh whenever the name changed first), or
// at a free name, never replacing what appeared there meanwhile. Where the
// existing file cannot be replaced, but may be written, it is rewritten in
// place from the copy: then *in_place gets that file's descriptor, for the
// attributes to be set on. Whatever fails leaves `dest` as it was. Returns
// 0, or 1 after reporting why; the staged copy is discarded either way.
int publish_copy(staged_copy* staged, const char* source, const struct stat& source_status,
                 const target& dest, destination* found, int* in_place);

// Rewrites the regular file `found` at `dest` in place with everything `in`
// holds (`from` naming it in a diagnostic): opened without following a link
// or blocking, and truncated only when it is that file; anything else there
// now is reported as having replaced it. Returns the descriptor, open for
// writing, or -1 after reporting why.
int rewrite_in_place(int in, const char* from, const target& dest, const struct stat& found);

// ---- attributes.cc

// Sets the source's times `times` on the file open as `fd`. Returns 0, or
// the error number.
int set_times(int fd, const struct timespec times[2]);

// ---- place.cc

// The copy that copy_regular_file made, as the steps after it need it.
struct placed_copy {
  struct stat source {};  // the source, as its descriptor told
  destination found;      // the destination as last examined
  staged_copy staged;     // the finished copy, to be stripped and published
  int in_place = -1;      // instead: the destination's own writer, rewritten in place
  bool rewrite = false;   // the copy, finished elsewhere, is to be rewritten into the
                          // destination in place
};

// Examines the destination for the source open as `in` (closed here),
// stages a copy beside the destination and moves the bytes into it, then
// finishes it: nothing at the destination has changed. Where the directory
// may not be written but the existing file may, that file is rewritten in
// place instead. copy->source must already describe the source. Returns 0,
// or 1 after reporting why, with nothing left behind.
int copy_regular_file(int in, const char* source, const target& dest, placed_copy* copy);
