// Moving the bytes of a copy: shared with the source where the file system
// can clone a file, copied inside the kernel where it can do that, and
// through one process-wide buffer otherwise.
#pragma once

#include <stddef.h>

// Size of the one copy buffer the whole process uses.
inline constexpr size_t copy_buffer_size = 32768;

// Moves everything from `in`, read from its current offset, to the empty
// file `out`. Any failure of the faster ways hands over to the buffer loop at
// the offset they reached, so every failure is met and reported by the loop:
// naming `source` for a read, `dest` for a write. Holes in a sparse source
// are kept by a clone only; otherwise they are written as zeros. Returns 0,
// or 1 after reporting.
int copy_contents(int in, int out, const char* source, const char* dest);
