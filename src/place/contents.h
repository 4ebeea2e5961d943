// Moving the bytes of a copy: shared with the source where the file system
// can clone a file, copied inside the kernel where it can do that, and
// through one process-wide buffer otherwise.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

// Size of the one copy buffer the whole process uses.
inline constexpr size_t copy_buffer_size = 32768;

// The one copy buffer, which lives as long as the process: every copy that
// the kernel cannot make goes through it, and so does every comparison.
extern char copy_buffer[copy_buffer_size];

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
