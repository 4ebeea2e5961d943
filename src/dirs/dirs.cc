// Directory path creation: the walk goes component by component, each one
// made and opened relative to a descriptor of the directory reached so far,
// so that no name swapped in along the way leads it anywhere else.
#include "dirs/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/run_settings.h"
#include "support/links.h"
#include "support/support.h"

namespace {

struct ownership {
  bool change;  // false when either id is the all-ones "leave alone" value
  uid_t owner;
  gid_t group;
  bool keep_group = false;  // no -o or -g: the group the system gives a directory stays
};

// A leading directory this call created and gives its mode at the end,
// through the descriptor it was held by while the walk went on below it.
struct created_directory {
  size_t end;  // where the copy is cut to name it
  int fd;
};

// Where the walk stands: the directory it holds, the components below it
// that existed when they were looked at (followed by name, as the path
// given says, and opened only when something is to be made below them),
// and whether anyone but this process could have changed the names in it.
struct walk {
  char* copy;               // the path, cut at the component being worked on
  int at = AT_FDCWD;        // the directory held
  bool kept = false;        // `at` is held in the re-protection list too
  bool exposed = true;      // `at` was not made private to this process by this call
  uid_t self = 0;           // this process's effective user, the owner of what it makes
  char* name = nullptr;     // what comes next, relative to `at`
  char* run_end = nullptr;  // where the existing components from `name` end, if any
  bool run_exposed = true;  // others could change names in the directory they lead to
};

// With -v, says that `path` was created, in the order things happen.
void tell_created(const char* path) {
  if (settings.verbose) {
    fputs("created directory '", stdout);
    print_shown(stdout, path, strlen(path), true);
    fputs("'\n", stdout);
  }
}

// Changes ownership where asked: through `fd` when it is open, otherwise by
// `path`. A failure is reported and counted, and the work goes on.
int own(int fd, const char* path, const ownership& ids) {
  gid_t group = ids.keep_group ? static_cast<gid_t>(-1) : ids.group;
  if (ids.change && (fd >= 0 ? fchown(fd, ids.owner, group) : chown(path, ids.owner, group)) != 0) {
    report(0, errno, "%s", path);
    return 1;
  }
  return 0;
}

int protect(int fd, const char* path, mode_t mode) {
  if ((fd >= 0 ? fchmod(fd, mode) : chmod(path, mode)) != 0) {
    report(0, errno, "%s", path);
    return 1;
  }
  return 0;
}

// True when the directory `name`, relative to `at`, is set-group-id.
bool set_group_id(int at, const char* name) {
  struct stat status;
  return stat_at_retrying(at, name, &status, true) == 0 && (status.st_mode & S_ISGID) != 0;
}

// The mode an existing final directory open as `fd` (-1: only `path` names
// it) is given: `mode`, plus the set-group-id bit where it keeps its group
// (no -o or -g) below a set-group-id directory that hands the bit down, so
// that giving it the mode takes away nothing the system gave it when it
// was made there. `known`, where given, is what the directory's status
// showed, which spares looking at it again.
mode_t existing_mode(int fd, const char* path, mode_t mode, const ownership& ids,
                     const struct stat* known = nullptr) {
  if (!ids.keep_group || (mode & S_ISGID) != 0 ||
      (known != nullptr ? (known->st_mode & S_ISGID) == 0
                        : !set_group_id(fd >= 0 ? fd : AT_FDCWD, fd >= 0 ? "." : path))) {
    return mode;
  }
  bool inherits = false;
  if (fd >= 0) {
    inherits = set_group_id(fd, "..");
  } else {
    size_t length = strlen(path);
    char* parent = static_cast<char*>(alloc_or_die(length + 4));
    memcpy(parent, path, length);
    memcpy(parent + length, "/..", 4);
    inherits = set_group_id(AT_FDCWD, parent);
    free(parent);
  }
  return inherits ? mode | S_ISGID : mode;
}

// An existing final directory gets its ownership and mode.
int settle_existing(int fd, const char* path, mode_t mode, const ownership& ids,
                    const struct stat* known = nullptr) {
  int result = own(fd, path, ids);
  return result | protect(fd, path, existing_mode(fd, path, mode, ids, known));
}

// True, with errno set, when `path` is too long to be named whole: a
// directory is made only as deep as the paths of those who use it can reach.
bool too_long([[maybe_unused]] const char* path) {
#ifdef PATH_MAX
  if (strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return true;
  }
#endif
  return false;
}

// Where others may rename names in the directory the walk holds, the
// directory w.name is made under a hidden name in the nearest ancestor that
// keeps this process's names, opened there, given the group (and
// set-group-id bit) the directory the walk holds gives, and only then
// renamed to its name, never over anything: the descriptor is of the
// directory this call made, whatever anyone moves meanwhile. Returns the
// descriptor; -5 with errno EEXIST where something took the name
// meanwhile; -2 with errno set where the rename was refused otherwise (as a
// failed mkdir); -1 after reporting why; -4 where there is no such ancestor
// (or the system cannot rename without replacing), for the directory to be
// made in place.
int make_apart(const walk& w, mode_t mode, const struct stat& holder) {
  int above = names_kept_above(w.at, ".", false);
  if (above < 0) {
    return -4;
  }
  char hidden[hidden_length + 1];
  int made = make_hidden_directory(above, hidden, mode);
  int fd = made == 0 ? openat(above, hidden, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  int error = errno;
  bool grouped = fd >= 0 && take_group_of(fd, mode, holder);
  int renamed = -1;
  if (grouped) {
#if defined(SYS_renameat2)
    renamed = static_cast<int>(
        syscall(SYS_renameat2, above, hidden, w.at, w.name, 1 /* RENAME_NOREPLACE */));
    error = errno;
#else
    error = ENOSYS;
#endif
  }
  if (renamed != 0 && made == 0) {
    unlinkat(above, hidden, AT_REMOVEDIR);
  }
  close(above);
  if (renamed == 0) {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  // Nothing made there, no rename without replacing (an old kernel, a file
  // system without it), a rename across mounts the walk up could not tell
  // apart, or a group the caller cannot give: the directory is made in
  // place.
  if (made != 0 || !grouped || error == ENOSYS || error == EINVAL || error == EXDEV) {
    return -4;
  }
  errno = error;
  return error == EEXIST ? -5 : -2;
}

// Makes the directory w.name with `mode` and opens it, without following a
// link. Where others could rename names in the directory the walk holds, it
// is made apart and renamed in (make_apart); where that cannot be done,
// what is opened must be shown to be the one made: another directory moved
// to the name meanwhile is refused, and gets nothing. Returns the
// descriptor; -1 after reporting why; -2 with errno set when mkdir failed;
// -3 when it was made and, as asked, not opened; -5 as make_apart.
int make_and_open(const walk& w, mode_t mode, bool open = true) {
  if (too_long(w.copy)) {
    return -2;
  }
  // A directory the walk has not examined yet is looked at: where it keeps
  // this process's names, what is made there needs no check.
  bool exposed = w.exposed;
  struct stat holder;
  bool known = exposed && stat_at_retrying(w.at, ".", &holder, true) == 0;
  if (known && keeps_names(holder)) {
    exposed = false;
  }
  if (exposed && known) {
    int made = make_apart(w, mode, holder);
    if (made != -4) {
      if (made >= 0) {
        tell_created(w.copy);
      }
      if (made >= 0 && !open) {
        close(made);
        return -3;
      }
      return made;
    }
  }
  struct timespec made_after = before_making();
  if (mkdirat(w.at, w.name, mode) != 0) {
    return -2;
  }
  tell_created(w.copy);
  if (!open) {
    return -3;  // nothing is given to it: it need not be opened
  }
  int fd = open_just_made(w.at, w.name, exposed, made_after);
  if (fd < 0) {
    if (errno == EEXIST) {
      report(0, 0, "`%s' was replaced by another file", w.copy);
    } else if (errno == EOPNOTSUPP) {
      report(0, 0,
             "`%s' cannot be shown to be the directory made: its file system keeps no birth time",
             w.copy);
    } else {
      report(0, errno, "%s", w.copy);
    }
  }
  return fd;
}

// After mkdir failed with `error` at w.name: a directory (not a link to one)
// that someone else made there since it was looked for, as a parallel run
// building an overlapping path does, is opened to go on from. Returns its
// descriptor, or -1 after reporting the creation as failed.
int open_made_meanwhile(const walk& w, int error, int flags) {
  int fd = error == EEXIST ? openat(w.at, w.name, flags | O_DIRECTORY | O_NOFOLLOW) : -1;
  if (fd < 0) {
    report(0, error, "cannot create directory `%s'", w.copy);
  }
  return fd;
}

// Opens `name`, relative to `at`, as open_resolved does for a directory
// on the way; `shown` is the path that ends with `name`, for the report of
// a failure. Returns the descriptor, or -1 after reporting why.
int open_resolved_reporting(int at, const char* name, int flags, const char* shown) {
  link_refusal refused;
  int fd = open_resolved(at, name, flags, 0, &refused);
  if (fd < 0 && refused.shown > 0) {
    report_refused_link(shown, strlen(shown) - strlen(name) + refused.shown, refused);
  } else if (fd < 0) {
    report(0, errno, "%s", shown);
  }
  return fd;
}

// Moves the walk into the directory open as `next`, letting go of the one it
// stood in unless that is still needed for its mode.
void step_into(walk* w, int next, bool kept, bool exposed) {
  if (w->at >= 0 && !w->kept) {
    close(w->at);
  }
  w->at = next;
  w->kept = kept;
  w->exposed = exposed;
}

// Finds the deepest leading directory of `copy` (whose whole path is not
// there) that exists, looking from the deepest one up; *boundary gets the
// '/' that ends it, or null when none exists, and *found its status. The
// directories before it exist too, so they are neither looked at nor made.
// Returns 0, or 1 after reporting one that exists but is not a directory.
int find_existing(char* copy, char** boundary, struct stat* found) {
  *boundary = nullptr;
  char* start = copy;
  while (*start == '/') {
    ++start;
  }
  char* end = copy + strlen(copy);
  for (;;) {
    // Back over the last component and the slashes before it, to the first
    // '/' of their run.
    while (end > start && end[-1] != '/') {
      --end;
    }
    while (end > start && end[-1] == '/') {
      --end;
    }
    if (end <= start) {
      return 0;
    }
    *end = '\0';
    bool exists = stat_retrying(copy, found) == 0;
    if (exists && !S_ISDIR(found->st_mode)) {
      report(0, 0, "`%s' exists but is not a directory", copy);
    }
    *end = '/';
    if (exists) {
      *boundary = end;
      return S_ISDIR(found->st_mode) ? 0 : 1;
    }
  }
}

// Before something is made in the existing directory that the components
// from w->name lead to, that directory is opened, following links, and the
// walk goes on from it at `component`. Returns 0, or 1 after reporting why.
int enter_existing(walk* w, char* component) {
  if (w->run_end == nullptr) {
    return 0;
  }
  char cut = *w->run_end;
  *w->run_end = '\0';
  int next = open_resolved_reporting(w->at, w->name, directory_open_flags, w->copy);
  *w->run_end = cut;
  if (next < 0) {
    return 1;
  }
  step_into(w, next, false, w->run_exposed);
  w->run_exposed = true;
  w->name = component;
  w->run_end = nullptr;
  return 0;
}

// Lets go of everything the walk holds, after a failure: the directories
// made so far stay, without their final modes.
int abandon(walk* w, created_directory* created, size_t count) {
  step_into(w, AT_FDCWD, false, true);
  while (count > 0) {
    close(created[--count].fd);
  }
  free(created);
  return 1;
}

// Gives the final directory, open as `fd`, its ownership where asked and,
// where needed, its mode: mkdir leaves out set-id bits and a change of
// owner may clear them, so the mode is set once more after it; so is one
// made readable to be opened.
// `inherited`: it got the set-group-id bit from the directory it was made
// in, which it keeps with the group it keeps (no -o or -g), and otherwise
// loses.
int settle_final(int fd, const char* path, mode_t mode, mode_t made_mode, const ownership& ids,
                 bool inherited) {
  int result = own(fd, path, ids);
  bool keeps_bit = inherited && ids.keep_group;
  if ((mode & 07000) != 0 || made_mode != mode || (inherited && !keeps_bit)) {
    result |= protect(fd, path, keeps_bit ? mode | S_ISGID : mode);
  }
  return result;
}

// True when a directory made in the one the walk starts in inherits its
// set-group-id bit: `start`, where the walk starts in an existing leading
// directory (`boundary`), otherwise the working directory or, for an
// absolute path, the root.
bool inherits_set_group_id(const char* copy, const char* boundary, const struct stat& start) {
  return boundary != nullptr ? (start.st_mode & S_ISGID) != 0
                             : set_group_id(AT_FDCWD, copy[0] == '/' ? "/" : ".");
}

// Builds a path that does not exist yet. `copy` is a writable copy of it,
// cut at each '/' in turn to name the leading directories. With `held`, the
// final directory's descriptor is handed on in *held. Returns 0, or 1 after
// reporting every failure.
int create_path(char* copy, mode_t mode, mode_t parent_mode, const ownership& ids, int* held) {
  // The walk starts in the deepest leading directory that exists, held by
  // a descriptor; without one, at the first component, named with the
  // slashes before it so that an absolute path starts at the root.
  char* boundary = nullptr;
  struct stat start;
  if (find_existing(copy, &boundary, &start) != 0) {
    return 1;
  }
  // A directory made here belongs to this process, with the group that a
  // new directory gets below the one the walk starts in (its own where it
  // is set-group-id, which every directory made below it inherits): where
  // that already is the owner and group asked for, changing them would
  // change nothing.
  uid_t self = effective_user();
  // Without -o and -g, the group a directory made in a set-group-id
  // directory inherits stays; elsewhere it is the caller's real group, which
  // is the one the system gives unless a set-id wrapper lent another.
  ownership made_ids = ids;
  if (ids.keep_group && effective_group() != ids.group &&
      !inherits_set_group_id(copy, boundary, start)) {
    made_ids.keep_group = false;
  }
  if (ids.change && ids.owner == self &&
      (made_ids.keep_group ||
       (boundary != nullptr &&
        ids.group == ((start.st_mode & S_ISGID) != 0 ? start.st_gid : effective_group())))) {
    made_ids.change = false;
  }
  // Leading directories must stay readable (to be opened), writable and
  // searchable while the path is built below them, and must not carry set-id
  // bits before their owner is final: such directories are made private
  // first and given their mode afterwards.
  bool reprotect = (parent_mode & 0700) != 0700 || (ids.change && (parent_mode & 07000) != 0);
  mode_t temp_mode = reprotect ? 0700 : parent_mode;
  // The final directory is opened only to be given something: an owner, or
  // set-id bits that mkdir leaves out; it is made readable to its owner for
  // that moment.
  // A directory made with the set-group-id bit it inherits loses it with
  // the group it inherits, when -o or -g give another: looked at only then.
  bool inherited = ids.change && (!made_ids.keep_group || (mode & 07000) != 0) &&
                   (mode & S_ISGID) == 0 && inherits_set_group_id(copy, boundary, start);
  bool settled =
      made_ids.change || (ids.change && (mode & 07000) != 0) || (inherited && !made_ids.keep_group);
  mode_t made_mode = settled ? mode | 0400 : mode;
  // Below a directory made here that stays this process's own and writable
  // by it alone, no one else can swap a name: what is made there needs no
  // check of its owner.
  bool leading_private = (temp_mode & 022) == 0;

  created_directory* created = nullptr;
  size_t count = 0;
  if (reprotect) {
    size_t slashes = 0;
    for (const char* p = copy; *p != '\0'; ++p) {
      slashes += *p == '/';
    }
    created = static_cast<created_directory*>(alloc_or_die(slashes * sizeof(created_directory)));
  }
  int result = 0;
  walk w{copy};
  w.self = self;
  // The directory the walk starts in was examined: one of this process's
  // own that only it may write needs no check of what is made in it.
  w.run_exposed = boundary == nullptr || !keeps_names(start);
  char* slash = boundary != nullptr ? boundary : copy;
  w.name = copy;
  w.run_end = boundary;
  while (*slash == '/') {
    ++slash;
  }
  char* component = boundary != nullptr ? slash : copy;
  if (enter_existing(&w, component) != 0) {
    return abandon(&w, created, count);
  }
  // Whether the next component must be looked for: not the first one below
  // the existing directory (it was looked for and missing), nor one below a
  // directory just made, which holds nothing yet ("." and ".." always
  // exist).
  bool look = false;
  while ((slash = strchr(slash, '/')) != nullptr) {
    *slash = '\0';
    struct stat status;
    bool missing =
        !(look || is_dots(component)) || stat_at_retrying(w.at, w.name, &status, true) != 0;
    if (missing) {
      if (enter_existing(&w, component) != 0) {
        return abandon(&w, created, count);
      }
      int next = make_and_open(w, temp_mode);
      bool made = next != -2 && next != -5;
      if (!made) {
        next = open_made_meanwhile(w, errno, directory_open_flags);
      }
      if (next < 0) {
        return abandon(&w, created, count);
      }
      // A leading directory is the caller's, as the system makes it: only
      // the directory the operand names is given -o and -g.
      if (made) {
        if (reprotect) {
          created[count++] = {static_cast<size_t>(slash - copy), next};
        }
      }
      step_into(&w, next, made && reprotect, !made || !leading_private);
      look = !made;
    } else if (!S_ISDIR(status.st_mode)) {
      report(0, 0, "`%s' exists but is not a directory", copy);
      return abandon(&w, created, count);
    } else {
      w.run_end = slash;
      look = true;
    }
    *slash = '/';
    while (*slash == '/') {
      ++slash;
    }
    component = slash;
    if (w.run_end == nullptr) {
      w.name = component;
    }
  }

  // The final component. After a trailing '/' nothing is left of it: the
  // directory reached is the final one, opened again to be given its owner.
  // A path ending in "/." or holding ".." may name a directory that exists
  // by now; then there is nothing to create. One that a parallel run made
  // meanwhile is treated as existing, if it is a directory and not a link.
  char here[] = ".";
  if (*component == '\0' && component != copy) {
    component = here;
    if (w.run_end == nullptr) {
      w.name = here;
    }
  }
  int fd = -1;
  struct stat status;
  if ((look || is_dots(component)) && stat_at_retrying(w.at, w.name, &status, true) == 0) {
    // The directory the whole operand names, as the system resolves it (a
    // link there is followed, as for an operand that exists from the
    // start), is given what an existing one gets.
    if (ids.change || held != nullptr) {
      fd = open_resolved_reporting(
          w.at, w.name, ids.change ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : directory_open_flags,
          copy);
      if (fd < 0) {
        result = 1;
      } else {
        result |= ids.change ? settle_existing(fd, copy, mode, ids) : 0;
      }
    }
  } else if (enter_existing(&w, component) != 0) {
    return abandon(&w, created, count);
  } else if ((fd = make_and_open(w, made_mode, settled || held != nullptr)) == -5 &&
             held == nullptr) {
    // Where others may rename names, what took the name meanwhile may be
    // any directory moved there: it is given nothing.
    report(0, EEXIST, "cannot create directory `%s'", copy);
    fd = -1;
    result = 1;
  } else if (fd != -2 && fd != -5) {
    if (fd == -3) {
      fd = -1;
    } else if (fd < 0) {
      result = 1;
    } else if (settled) {
      result |= settle_final(fd, copy, mode, made_mode, made_ids, inherited);
    }
  } else {
    // What a parallel run (or anyone) made meanwhile is what an existing
    // directory would be: -D leaves it alone, -d gives it owner and mode.
    fd = open_made_meanwhile(w, errno,
                             held != nullptr ? directory_open_flags : O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return abandon(&w, created, count);
    }
    if (held == nullptr) {
      result |= settle_existing(fd, copy, mode, ids);
    }
  }
  step_into(&w, AT_FDCWD, false, true);
  if (held != nullptr && result == 0) {
    *held = fd;
  } else if (fd >= 0) {
    close(fd);
  }

  // Deepest first, as the modes may lock this process out by name; each
  // through the descriptor it was held by.
  while (count > 0) {
    const created_directory& parent = created[--count];
    copy[parent.end] = '\0';
    result |= protect(parent.fd, copy, parent_mode);
    close(parent.fd);
  }
  free(created);
  return result;
}

// Judges the links on the way to the existing `path` under the link rule
// (opening it with `flags`). Returns 0, or 1 after reporting a refused link.
int judged(const char* path, int flags) {
  link_refusal refused;
  int fd = open_resolved(AT_FDCWD, path, flags, 0, &refused);
  if (fd >= 0) {
    close(fd);
  } else if (refused.shown > 0) {
    report_refused_link(path, refused.shown, refused);
    return 1;
  }
  return 0;
}

// Builds `path` as build_directory_path does; with `held`, the directory's
// descriptor is handed on in *held on success.
int build(const char* path, mode_t mode, mode_t parent_mode, uid_t owner, gid_t group, int* held) {
  mode_t saved_mask = umask(0);
  size_t length = strlen(path);
  char* copy = static_cast<char*>(alloc_or_die(length + 1));
  memcpy(copy, path, length + 1);
  // Without -o and -g a directory keeps the group the system gives it: in
  // a set-group-id directory, that directory's, as a file placed there.
  bool given = settings.owner_text != nullptr || settings.group_text != nullptr;
  ownership ids = {owner != static_cast<uid_t>(-1) && group != static_cast<gid_t>(-1), owner, group,
                   !given};

  int result;
  struct stat status;
  if (stat_retrying(copy, &status) != 0) {
    result = create_path(copy, mode, parent_mode, ids, held);
  } else if (!S_ISDIR(status.st_mode)) {
    // What was looked at through a link is only what the link rule lets
    // the run reach.
    if (judged(path, O_PATH) == 0) {
      report(0, 0, "`%s' exists but is not a directory", path);
    }
    result = 1;
  } else if (held != nullptr) {
    result = 0;  // made meanwhile: an existing leading directory is left alone
  } else if (settings.compare &&
             (status.st_mode & 07777) ==
                 (ids.change ? existing_mode(-1, path, mode, ids, &status) : mode) &&
             (!ids.change || (status.st_uid == owner && (!given || status.st_gid == group)))) {
    result = judged(path, O_PATH | O_DIRECTORY);  // already right: -C leaves it completely alone
  } else {
    // Owner and mode go through one descriptor, so that they cannot be
    // split between two directories whatever happens to the names on the
    // way; only one the caller may not read is given them by name.
    link_refusal refused;
    int fd = open_resolved(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0, &refused);
    if (fd < 0 && refused.shown > 0) {
      report_refused_link(path, refused.shown, refused);
      result = 1;
    } else if (fd < 0 && errno != EACCES) {
      report(0, errno, "%s", path);
      result = 1;
    } else {
      result = settle_existing(fd, path, mode, ids, &status);
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  if (held != nullptr && result == 0 && *held < 0 &&
      (*held = open_resolved_reporting(AT_FDCWD, path, directory_open_flags, path)) < 0) {
    result = 1;
  }

  free(copy);
  umask(saved_mask);
  return result;
}

}  // namespace

int build_directory_path(const char* path, mode_t mode, mode_t parent_mode, uid_t owner,
                         gid_t group) {
  return build(path, mode, parent_mode, owner, group, nullptr);
}

int open_leading_directories(const char* path) {
  link_refusal refused;
  int fd = open_resolved(AT_FDCWD, path, directory_open_flags, 0, &refused);
  if (fd < 0 && refused.shown > 0) {
    report_refused_link(path, refused.shown, refused);
    return -1;
  }
  if (fd < 0 && build(path, 0755, 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1), &fd) != 0) {
    return -1;
  }
  return fd;
}
