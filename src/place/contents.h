// Moving the bytes of a copy: shared with the source where the file system
// can clone a file, copied inside the kernel where it can do that, and
// through one process-wide buffer otherwise; and comparing them with a file
// that is already in place.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "place/place.h"

// Size of the one copy buffer the whole process uses.
inline constexpr size_t copy_buffer_size = 32768;

// Moves everything from `in`, read from its current offset, to the empty
// file `out`. Any failure of the faster ways hands over to the buffer loop at
// the offset they reached, so every failure is met and reported by the loop:
// naming `source` for a read, `dest` for a write. `from`, when given, is what
// fstat said of `in`, and `staged` the name `out` is staged for, relative to
// the directory the run holds: a clone the file systems refused is then not
// tried again for that source file system and the directory part of that
// name, and the copy inside the kernel stops at the size `from` gives. Holes
// in a sparse source are kept by a clone only; otherwise they are written as
// zeros. Returns 0, or 1 after reporting.
int copy_contents(int in, int out, const char* source, const char* dest, const struct stat* from,
                  const char* staged);

// True when `dest` already is a regular file, other than the regular file
// open as `source` (described by `from`) and not a link, that holds exactly
// the bytes `source` holds from its offset on and has the permission bits
// `mode`, the owner `owner` and the group `group`, and, with `same_time`, the
// modification time of `source` to the nanosecond. Sizes are compared
// first, then the contents in the copy buffer's chunks; `source` is left
// wherever the reading stopped. `dest` is never opened in a way that could
// block or follow a link, and is read without changing its access time
// where the system lets the caller. Whatever cannot be told counts as a
// difference.
bool already_in_place(int source, const struct stat& from, const target& dest, mode_t mode,
                      uid_t owner, gid_t group, bool same_time);

// True when `dest` already is a regular file, other than the one open as
// `finished` and not a link, that has exactly its bytes and the permission
// bits, owner and group of `wanted` (null: those of `finished`), and, with
// `same_time`, the modification time of `finished` to the nanosecond: the
// finished copy need not be published. Reads `finished` from where it
// stands; whatever cannot be told counts as a difference.
bool already_equal(int finished, const target& dest, const struct stat* wanted, bool same_time);
