// The names a record gives what was placed: the placed path made absolute
// and taken below the record's root, spelled so that both readers of the
// mtree format (bsdtar and mtree-netbsd) read it back as the same name.
#pragma once

#include <stddef.h>

// The record's name for `path` (as the command line named it, relative to
// the working directory `cwd` where it is not absolute) below `root` (an
// absolute directory; "/" for the whole tree): "./" and the path with
// ".", ".." and repeated '/' folded (no link resolved) and `root` taken
// off, without a trailing '/', each '\\', '#' and byte outside 0x21-0x7e
// written as '\\' and three octal digits. Returns it allocated, or null
// where the path lies outside `root`.
char* record_name(const char* cwd, const char* path, const char* root);

// Writes the absolute, folded form of `path` (relative to `cwd`) as
// record_name takes it, allocated: "/" and the components, no trailing
// '/'.
char* folded_path(const char* cwd, const char* path);
