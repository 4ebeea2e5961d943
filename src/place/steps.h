// The steps of placing one file, each in a file of its own, in the order
// every file takes them: examine the source and the destination, stage a
// private copy, move the bytes, strip, set the attributes, and publish the
// finished copy under its name in one step (or rewrite the file there in
// place); -C's comparisons come before staging and on the finished copy.
// Used only inside src/place.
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

// Examines `dest` until it leads to a name a copy can be staged for: the
// name itself, or the free name a dangling link there leads to, which
// *free_name then gets (allocated; null otherwise). Returns 0, or 1 after
// reporting why.
int examine_for_staging(const char* source, const struct stat& source_status, const target& dest,
                        destination* found, char** free_name);

// ---- stage.cc

// A copy being made where no one else can reach it: in the directory of
// the name it will be published at, or, where others may change names
// there and it needs a name before its final one, in a private directory
// in the nearest ancestor that keeps this process's names. It records what
// staging made, so that publishing and discarding need nothing else.
struct staged_copy {
  int at = AT_FDCWD;           // the directory of the name the copy is for
  bool owns_at = false;        // `at` was opened for this copy alone, and is closed with it
  const char* base = nullptr;  // that name's last component (the caller's text, which
                               // outlives the copy): the copy's name in a private directory
  int fd = -1;                 // the writer while the bytes move, a reader once finished
                               // (an unnamed copy's one descriptor does both)
  mode_t mode = 0600;          // what an unnamed copy is made with
  bool mode_final = false;     // `mode` is the copy's final mode, which nothing can clear
  bool mode_given = false;     // the copy was made with it: no mode need be set again
  const char* name = nullptr;  // the copy's name: `hidden` in `at`, or `base` in the
                               // private directory; null while it is unnamed
  char hidden[hidden_length + 1] = {};  // the hidden name taken in `at`, or the private
                                        // directory's in `private_at`
  int private_at = -1;                  // the directory the private directory is made in: `at`, or
                                        // the nearest ancestor that keeps this process's names
  int private_fd = -1;                  // the private directory, once made
  bool exposed = true;                  // others may change the names in `at`
  bool for_strip = false;               // to be stripped: opened again only once strip is done
  bool unreadable = false;  // its mode keeps its owner from reading it: staged at a name,
                            // with a reader opened before the mode is set, so that a
                            // rewrite in place can still read it
};

// The directory that holds the copy's name.
inline int copy_directory(const staged_copy& staged) {
  return staged.private_fd >= 0 ? staged.private_fd : staged.at;
}

// One file on its way: what the steps found and made for it.
struct placed_copy {
  struct stat source {};      // the source, as its descriptor told
  int in = -1;                // the source's descriptor, until its bytes have moved
  destination found;          // the destination as last examined
  char* free_name = nullptr;  // the free name a dangling link there leads to, which the
                              // copy is staged for (allocated)
  staged_copy staged;         // the copy being finished
  bool rewrite = false;       // the destination's name cannot be given to a new file: the file
                              // there is rewritten in place from the finished copy
  bool no_copy = false;       // with `rewrite`, nothing is staged (nothing strips the bytes):
                              // the file is rewritten from the source itself
};

// Stages the copy for `name` (relative to dest.directory: dest.name or the
// free name a dangling link there leads to) as the run asks: with its
// final mode where nothing changes it later, for strip in a private
// directory. Where the directory may not be written but the file there
// may, the file is to be rewritten in place: from the source, or, for
// strip, from a copy staged in $TMPDIR. Returns 0, or 1 after reporting
// why, with nothing left behind.
int stage_for(placed_copy* copy, const target& dest, const char* name);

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

// Removes the staged copy and everything made for it, and closes it. Once
// discarded, discarding again does nothing.
void discard_copy(staged_copy* staged);

// ---- strip.cc

// Runs strip on the staged copy in its private directory and opens what it
// left. Returns 0; or 1 after reporting why, with the copy discarded (and
// the run ended when there is no child for strip).
int strip_copy(staged_copy* staged, const char* dest);

// ---- attributes.cc

// With -p, whether the copy gets the times of the source `source`: only a
// regular file has times of its own.
bool times_kept(const struct stat& source);

// Owner, group, mode and, with -p, the source's times, for the file open as
// `fd`. A file this run `created` already belongs to the caller;
// `mode_given`: it was made with its mode. Returns 0, or the error of the
// later failing call, for the caller to report once it knows which file
// the attributes stay on.
int give_attributes(int fd, bool created, const struct stat& source, bool mode_given = false);

// Reports the attributes' error `error`, if any, for `dest`. Returns 0 or 1.
int reported(int error, const char* dest);

// ---- compare.cc

// -C before anything is staged: true when `dest` already is what a copy of
// the source open as copy->in would be, compared from that descriptor (left
// at the start again otherwise). Only a regular source, neither stripped
// nor given set-id bits afresh, is compared this early. Sets *failed after
// reporting a source that cannot be read again.
bool source_already_in_place(const char* source, const target& dest, placed_copy* copy,
                             bool* failed);

// -C on the finished copy (a stripped one, one given set-id bits, one of a
// stream): true when `dest` already has its bytes, and the attributes it
// would get (the copy's own; for a rewrite in place, the command line's).
bool copy_already_in_place(const placed_copy& copy, const target& dest);

// ---- publish.cc

// Gives the finished copy the destination's name in one step, by the
// route the examination (made afresh whenever the name changed first)
// decides: linked at a free name, renamed over a file, linked at the free
// name a dangling link leads to, or, where the name cannot be given to a
// new file but the file there may be written, that file rewritten in place
// (rewrite.cc). The only step that changes the destination; whatever fails
// leaves it as it was. `unsettled` is the error the copy's attributes met
// (0: none), reported once the copy keeps its name. Returns 0, or 1 after
// reporting why; the staged copy is discarded either way.
int publish_copy(placed_copy* copy, const char* source, const target& dest, int unsettled);

// ---- rewrite.cc

// Rewrites the regular file `found` at `dest` in place with everything `in`
// holds (from its start, where `rewind`; `from` naming it in a diagnostic),
// then gives it its attributes (times from `source`): opened without
// following a link or blocking, and changed only when it is that file,
// whose set-id bits go before its bytes change; anything else there now is
// reported as having replaced it. Returns 0, or 1 after reporting why.
int rewrite_in_place(int in, const char* from, bool rewind, const target& dest,
                     const struct stat& found, const struct stat& source);
