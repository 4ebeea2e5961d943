// The rule for following symbolic links: a path is resolved component by
// component, each link read once through a descriptor of the link itself,
// and a link is followed only as far as whoever could have put it at its
// name could reach.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

// What a resolution may end at besides what the rule allows everywhere: a
// source to copy may be a regular file anyone may read, reached from where
// a link led through directories anyone may search (what whoever put the
// link there could have read anyway); never a directory, device or FIFO by
// that exception. Its end is judged and examined before it is opened for
// reading.
inline constexpr unsigned resolve_source = 1;

// Why open_resolved refused a path: the link that may not be followed.
struct link_refusal {
  size_t shown = 0;          // the length of the leading part of the path that reaches it; 0: none
  bool others = false;       // the caller's or root's, but others could have put it there
  uid_t owner = 0;           // the link's owner
  char text[PATH_MAX] = "";  // the link's own text
};

// Opens `path` relative to the directory open as `at` (AT_FDCWD: the working
// directory) with `flags`, resolving it as the system does but judging every
// symbolic link on the way by itself (its owner, its number of names, the
// directory that holds it):
// - A link is followed as the caller's own only where no one but the caller
//   or root could have put it at that name: it is the caller's or root's,
//   has one name, and lies in a directory that keeps the caller's names.
// - Any other link answers to everyone who could have put it there (its
//   owner, its directory's owner, and, where that directory's group may
//   write it and it is not sticky, the group's members), the caller and
//   root left out; where no one is left, it is the caller's. It is followed
//   only where what it leads to is in the power of each of them (theirs, or
//   named in a directory where they may change names anyway), and what the
//   path reaches after it stays at or below that or is in their power too.
//   Where anyone may write its directory (not sticky), it is followed only
//   inside that directory's tree.
// With `rule` resolve_source, see there. A path without links costs one
// open. Returns the descriptor, or -1 with errno set; when a link was
// refused, refused->shown is not 0 and errno is EPERM.
int open_resolved(int at, const char* path, int flags, unsigned rule, link_refusal* refused);

// The free name that the dangling link `name` (relative to the directory
// open as `at`) leads to, through every further link of its chain, each read
// once and judged as open_resolved judges links: the directory that would
// hold the free name must be in the power of everyone who answers for a link
// of the chain (and, where anyone could have put one there, the chain stays
// inside that link's directory's tree). Returns the name as the chain's
// texts compose it, relative to `at` where it is not absolute (allocated),
// or null with errno set: EEXIST when the chain no longer ends in a free
// name, EPERM with refused->shown (the length of `name`) where a link may
// not lead there, ELOOP beyond 40 links.
char* dangling_target_of(int at, const char* name, link_refusal* refused);

// Reads the link `name` (relative to the directory open as `at`, its
// directory part resolved under the rule) once, through a descriptor of
// the link, where it is the caller's own to follow: no one but the caller
// or root could have put it there. Writes its text, 0-terminated, to `text`
// (`size` bytes). Returns its length, or -1 with errno set: EINVAL where it
// is no link, EPERM where others could have put it there.
ssize_t read_own_link(int at, const char* name, char* text, size_t size);

// Reports the link `refused` names, the first `length` bytes of `path`:
// "`NAME': not following another user's link (USER's, to `TEXT')", or, for
// one of the caller's or root's, "`NAME': not following a link others could
// have put there (to `TEXT')".
void report_refused_link(const char* path, size_t length, const link_refusal& refused);
