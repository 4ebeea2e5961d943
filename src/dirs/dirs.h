// Creating a directory together with its missing leading directories.
#pragma once

#include <sys/types.h>

// Makes sure `path` is a directory with permission bits `mode`, creating every
// missing leading directory on the way; those end with `parent_mode` and
// belong to the caller, with the group the system gives them. The final
// directory (the one the whole of `path` names, as the system resolves it),
// made or existing, is given `owner` and `group`, unless either is the
// all-ones value of its type, which leaves ownership alone. Without -o and
// -g its group stays the one the system gave it, and in a set-group-id
// directory it keeps the set-group-id bit it inherits beside `mode`. With
// -C, an existing final directory that already has them and `mode` is not
// touched at all. Leading directories that existed are not touched.
// Returns 0, or 1 after reporting every failure; work goes on after a failed
// ownership or mode change, but stops at the first directory that cannot be
// created or a component that is not a directory. The file-creation mask is
// the caller's again on return; `path` itself is never modified.
int build_directory_path(const char* path, mode_t mode, mode_t parent_mode, uid_t owner,
                         gid_t group);

// For -D: opens the directory `path`, following links, after making what is
// missing of it as build_directory_path(path, 0755, 0755, ...) makes leading
// directories: the caller's, with the group the system gives them. A
// directory that exists is left as it is. Returns a descriptor of it, from
// which no later change of its name can lead elsewhere, or -1 after
// reporting why.
int open_leading_directories(const char* path);
