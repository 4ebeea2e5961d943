// The rule for following symbolic links.
#include "support/links.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/support.h"

namespace {

// Links followed in one resolution, as many as the system itself follows.
constexpr int resolution_hops = 40;

// Users one link may answer to; a group with more members counts as anyone.
constexpr int most_answering = 32;

// Links that answer to users, at once on one path.
constexpr int most_restrictions = 8;

// No position in the text: nothing to judge.
constexpr size_t nowhere = static_cast<size_t>(-1);

// The one call that opens a path only when no link is on it; -1 with errno
// ENOSYS where the system lacks it, ELOOP where a link is on the way.
int open_without_links([[maybe_unused]] int at, [[maybe_unused]] const char* path,
                       [[maybe_unused]] int flags) {
#if defined(SYS_openat2)
  struct {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
  } how = {static_cast<uint64_t>(static_cast<unsigned>(flags)), 0, 0x04 /* RESOLVE_NO_SYMLINKS */};
  return static_cast<int>(syscall(SYS_openat2, at, path, &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A followed link that answers to users: what the rest of the path may
// reach. It is judged once its own text is resolved (`judge_at`), on what
// it led to: in their power, the path may go on at or below that (`depth`
// counts the directories below it) and elsewhere only into what is in
// their power as well; for a source, a regular file anyone may read may
// still end the path, through directories anyone may search (`readable`).
struct restriction {
  uid_t users[most_answering];
  int count = 0;
  bool anyone = false;        // anyone could have put it there: only inside its directory's tree
  size_t judge_at = nowhere;  // where in the text what it led to is reached
  bool readable = false;      // not in their power: only a readable source may end the path
  int depth = 0;
  link_refusal link;  // the link, for the message
};

// A path being resolved: `text` holds what is left of it (the original's
// rest behind whatever links it has led through so far), from `next`.
// `tail` is where the original's own rest begins in `text`, at `tail_offset`
// in the original, so that a link can be named as the path given reaches it.
struct resolution {
  char* text = nullptr;
  size_t next = 0;
  size_t tail = 0;
  size_t tail_offset = 0;
  size_t shown = 0;  // the original's part that led to the component worked on
  int at = -1;       // the directory reached so far
  unsigned rule = 0;
  restriction* held = nullptr;  // most_restrictions of them
  int restrictions = 0;
  link_refusal* refused = nullptr;
};

void move_to(resolution* r, int fd) {
  if (r->at >= 0) {
    close(r->at);
  }
  r->at = fd;
}

// Puts the link text `target` in place of the component ending at `end`.
void expand(resolution* r, size_t end, const char* target, size_t length) {
  size_t rest = strlen(r->text + end);
  char* text = static_cast<char*>(alloc_or_die(length + rest + 1));
  memcpy(text, target, length);
  memcpy(text + length, r->text + end, rest + 1);
  if (end >= r->tail) {
    r->tail_offset += end - r->tail;
    r->tail = length;
  } else {
    r->tail = r->tail - end + length;
  }
  for (int i = 0; i < r->restrictions; ++i) {
    if (r->held[i].judge_at != nowhere) {
      r->held[i].judge_at = r->held[i].judge_at - end + length;
    }
  }
  free(r->text);
  r->text = text;
  r->next = 0;
}

bool is_caller(uid_t user) {
  return user == effective_user() || user == 0;
}

// True when `user` belongs to `group`: as its own group, or as the group
// database lists its members.
bool member_of(uid_t user, gid_t group) {
  const passwd* entry = getpwuid(user);
  if (entry != nullptr && entry->pw_gid == group) {
    return true;
  }
  const char* name = entry != nullptr ? entry->pw_name : nullptr;
  const struct group* listed = name != nullptr ? getgrgid(group) : nullptr;
  for (char** member = listed != nullptr ? listed->gr_mem : nullptr; member && *member; ++member) {
    if (strcmp(*member, name) == 0) {
      return true;
    }
  }
  return false;
}

// True when `object`, named in the directory `holder` describes, is in the
// power of `user`: theirs, or named where they may change names anyway (a
// directory of theirs, or one they may write that is not sticky).
bool in_power_of(uid_t user, const struct stat& object, const struct stat& holder) {
  return object.st_uid == user || holder.st_uid == user ||
         ((holder.st_mode & S_ISVTX) == 0 &&
          ((holder.st_mode & S_IWOTH) != 0 ||
           ((holder.st_mode & S_IWGRP) != 0 && member_of(user, holder.st_gid))));
}

bool in_power(const restriction& held, const struct stat& object, const struct stat& holder) {
  for (int i = 0; i < held.count; ++i) {
    if (!in_power_of(held.users[i], object, holder)) {
      return false;
    }
  }
  return true;
}

void add_user(restriction* held, uid_t user) {
  if (is_caller(user)) {
    return;
  }
  for (int i = 0; i < held->count; ++i) {
    if (held->users[i] == user) {
      return;
    }
  }
  if (held->count == most_answering) {
    held->anyone = true;
  } else {
    held->users[held->count++] = user;
  }
}

// Who could have put the link `link` at its name in the directory
// `directory` describes, the caller and root left out, added to `held`
// (fresh). False where no one else could: the link is the caller's to
// follow.
bool answerers(const struct stat& link, const struct stat& directory, restriction* held) {
  if (is_caller(link.st_uid) && link.st_nlink == 1 && keeps_names(directory)) {
    return false;
  }
  add_user(held, link.st_uid);
  add_user(held, directory.st_uid);
  bool shared = (directory.st_mode & S_ISVTX) == 0;
  if (shared && (directory.st_mode & S_IWGRP) != 0) {
    const struct group* listed = getgrgid(directory.st_gid);
    for (char** member = listed != nullptr ? listed->gr_mem : nullptr; member && *member;
         ++member) {
      const passwd* entry = getpwnam(*member);
      if (entry != nullptr) {
        add_user(held, entry->pw_uid);
      }
    }
  }
  held->anyone = held->anyone || (shared && (directory.st_mode & S_IWOTH) != 0);
  return held->count > 0 || held->anyone;
}

// Refuses the path for the link `held` describes.
int refuse(resolution* r, const restriction& held) {
  *r->refused = held.link;
  errno = EPERM;
  return -1;
}

// The status of the directory that holds the directory open as `fd`.
int holder_of(int fd, struct stat* holder) {
  return real_status(fd, "..", 0, holder);
}

// True when a restriction is to judge what the path reached at `position`.
bool due(const resolution* r, size_t position) {
  for (int i = 0; i < r->restrictions; ++i) {
    if (r->held[i].judge_at != nowhere && position >= r->held[i].judge_at) {
      return true;
    }
  }
  return false;
}

// Judges, for every restriction that is due (its text resolved, at
// `position`), what the path reached: `object`, open as `fd` (a directory
// when `directory`), held in the directory `holder` describes (null: look
// it up). Returns 0, or -1 after refusing.
int judge_reached(resolution* r, size_t position, int fd, const struct stat& object,
                  const struct stat* holder) {
  struct stat looked;
  for (int i = 0; i < r->restrictions; ++i) {
    restriction& held = r->held[i];
    if (held.judge_at == nowhere || position < held.judge_at) {
      continue;
    }
    held.judge_at = nowhere;
    held.depth = 0;
    if (held.anyone) {
      // What it led to is not known to lie inside its directory's tree.
      held.readable = true;
    } else {
      if (holder == nullptr) {
        if (holder_of(fd, &looked) != 0) {
          return -1;
        }
        holder = &looked;
      }
      held.readable = !in_power(held, object, *holder);
    }
    if (held.readable && ((r->rule & resolve_source) == 0 ||
                          (S_ISDIR(object.st_mode) && (object.st_mode & S_IXOTH) == 0))) {
      return refuse(r, held);
    }
  }
  return 0;
}

// Counts a step of the path into the directory open as `fd`, described by
// `status`: down into it (`down`), or up to it by "..". Returns 0, or -1
// after refusing.
int step(resolution* r, int fd, const struct stat& status, bool down) {
  for (int i = 0; i < r->restrictions; ++i) {
    restriction& held = r->held[i];
    if (held.judge_at != nowhere) {
      continue;
    }
    if (held.readable) {
      if ((status.st_mode & S_IXOTH) == 0) {
        return refuse(r, held);
      }
      continue;
    }
    held.depth += down ? 1 : -1;
    if (held.depth >= 0) {
      continue;
    }
    // Above what it led to: only into what is in their power.
    struct stat holder;
    if (holder_of(fd, &holder) != 0) {
      return -1;
    }
    if (!held.anyone && in_power(held, status, holder)) {
      held.depth = 0;
    } else if ((r->rule & resolve_source) != 0 && (status.st_mode & S_IXOTH) != 0) {
      held.readable = true;
    } else {
      return refuse(r, held);
    }
  }
  return 0;
}

// Where the path jumps elsewhere (an absolute link text, a link the system
// follows), every restriction in force judges what it leads to as it would
// what its own link led to, once that is reached (`until`).
void jump(resolution* r, size_t until) {
  for (int i = 0; i < r->restrictions; ++i) {
    restriction& held = r->held[i];
    if (held.judge_at == nowhere && !held.readable) {
      held.judge_at = until;
    }
  }
}

// Judges the end of the path, open as `fd` (with O_PATH where a
// restriction is in force) and described by `status`, held in the
// directory `holder` describes (null: look it up). Returns 0, or -1 after
// refusing.
int judge_end(resolution* r, size_t position, int fd, const struct stat& status,
              const struct stat* holder) {
  if (judge_reached(r, position, fd, status, holder) != 0) {
    return -1;
  }
  for (int i = 0; i < r->restrictions; ++i) {
    const restriction& held = r->held[i];
    if (held.readable && (!S_ISREG(status.st_mode) || (status.st_mode & S_IROTH) == 0)) {
      return refuse(r, held);
    }
  }
  return 0;
}

// Opens the end `fd` (opened with O_PATH, described by `status`, found as
// `name` in r->at) with the caller's flags, now that it has been judged:
// through the descriptor where /proc shows it, else by its name again,
// which must still be the file judged.
int reopen(resolution* r, int fd, const char* name, int flags, const struct stat& status) {
  if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(status.st_mode)) {
    close(fd);
    errno = ENOTDIR;
    return -1;
  }
  // A source is opened for reading only where it can be one: a regular
  // file or the null device. Anything else reached through a link others
  // could have put there is handed back as itself, for the caller to
  // refuse: a FIFO's writer is never let through, a device never opened.
  if ((flags & O_PATH) != 0 ||
      ((r->rule & resolve_source) != 0 && !S_ISREG(status.st_mode) && !is_null_device(status))) {
    return fd;
  }
  char through[32];
  snprintf(through, sizeof through, "/proc/self/fd/%d", fd);
  int opened = open(through, flags & ~O_NOFOLLOW);
  if (opened < 0 && errno == ENOENT) {
    opened = openat(r->at, name, flags | O_NOFOLLOW);
    struct stat now;
    if (opened >= 0 && (real_status(opened, "", AT_EMPTY_PATH, &now) != 0 ||
                        now.st_dev != status.st_dev || now.st_ino != status.st_ino)) {
      close(opened);
      opened = -1;
      errno = ESTALE;
    }
  }
  int error = errno;
  close(fd);
  errno = error;
  return opened;
}

// Follows the link open as `link` (described by `status`), found as the
// component [start, end) of r->text in r->at. Returns 0, or -1 with errno
// set (after refusing, where it may not be followed).
int follow(resolution* r, int link, const struct stat& status, size_t end) {
  struct stat directory;
  restriction held;
  if (real_status(r->at, "", AT_EMPTY_PATH, &directory) != 0) {
    return -1;
  }
  bool answers = answerers(status, directory, &held);
  char target[PATH_MAX];
  ssize_t length = readlinkat(link, "", target, sizeof target - 1);
  if (length < 0 || length == static_cast<ssize_t>(sizeof target - 1)) {
    errno = length < 0 ? errno : ENAMETOOLONG;
    return -1;
  }
  target[length] = '\0';
  if (answers) {
    if (r->restrictions == most_restrictions) {
      errno = ELOOP;
      return -1;
    }
    held.link.shown = r->shown;
    held.link.others = is_caller(status.st_uid);
    held.link.owner = status.st_uid;
    memcpy(held.link.text, target, static_cast<size_t>(length) + 1);
    // Anyone could have put it there: it leads only inside its directory's
    // tree, counted from that directory; otherwise what it leads to is
    // judged once its text is resolved.
    held.judge_at = held.anyone ? nowhere : static_cast<size_t>(length);
    held.depth = 0;
    if (held.anyone && target[0] == '/') {
      if ((r->rule & resolve_source) == 0) {
        return refuse(r, held);
      }
      held.readable = true;
    }
  }
  expand(r, end, target, static_cast<size_t>(length));
  if (target[0] == '/') {
    int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      return -1;
    }
    move_to(r, root);
    jump(r, static_cast<size_t>(length));
  }
  if (answers) {
    r->held[r->restrictions++] = held;
  }
  return 0;
}

// Resolves r->text component by component from r->at. Returns the
// descriptor of the whole, opened with `flags`, or -1 with errno set.
int resolve(resolution* r, int flags) {
  const int walk_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  int hops = 0;
  for (;;) {
    char* text = r->text;
    size_t start = r->next;
    while (text[start] == '/') {
      ++start;
    }
    size_t end = start;
    while (text[end] != '\0' && text[end] != '/') {
      ++end;
    }
    size_t after = end;
    while (text[after] == '/') {
      ++after;
    }
    bool last = text[after] == '\0';
    bool directory = last && after != end;  // a '/' ends the path
    if (start >= r->tail) {
      r->shown = r->tail_offset + (end - r->tail);
    }
    struct stat status;
    if (start == end) {
      // The path ends at the directory reached ("/", "a/", "").
      if (r->restrictions > 0 && (real_status(r->at, "", AT_EMPTY_PATH, &status) != 0 ||
                                  judge_end(r, start, r->at, status, nullptr) != 0)) {
        return -1;
      }
      return openat(r->at, ".", flags);
    }
    if (due(r, start)) {
      struct stat reached;
      if (real_status(r->at, "", AT_EMPTY_PATH, &reached) != 0 ||
          judge_reached(r, start, r->at, reached, nullptr) != 0) {
        return -1;
      }
    }
    char saved = text[end];
    text[end] = '\0';
    const char* name = text + start;
    bool whole = last && !directory;
    bool dot = name[0] == '.' && name[1] == '\0';
    bool dots = name[0] == '.' && name[1] == '.' && name[2] == '\0';
    // The end is opened as itself first where a restriction must judge it
    // before anything opens it for real.
    bool direct = whole && r->restrictions == 0;
    int fd = openat(r->at, name, direct ? flags | O_NOFOLLOW : walk_flags);
    int error = errno;
    text[end] = saved;
    if (direct && fd >= 0 && (flags & O_PATH) == 0) {
      return fd;
    }
    // A link at the end is refused by O_NOFOLLOW (ELOOP, or ENOTDIR where
    // a directory is asked for): it is opened as itself to be read.
    if (fd < 0 && direct && (error == ELOOP || error == ENOTDIR)) {
      text[end] = '\0';
      fd = openat(r->at, name, walk_flags);
      text[end] = saved;
      if (fd < 0 || real_status(fd, "", AT_EMPTY_PATH, &status) != 0 || !S_ISLNK(status.st_mode)) {
        if (fd >= 0) {
          close(fd);
        }
        errno = error;
        return -1;
      }
    } else if (fd < 0) {
      errno = error;
      return -1;
    } else if (real_status(fd, "", AT_EMPTY_PATH, &status) != 0) {
      error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    if (!S_ISLNK(status.st_mode)) {
      if (whole) {
        if (direct) {
          return fd;
        }
        struct stat holder;
        if (real_status(r->at, "", AT_EMPTY_PATH, &holder) != 0 ||
            judge_end(r, end, fd, status, &holder) != 0) {
          close(fd);
          return -1;
        }
        // (The name ends here: the resolution ends with it.)
        text[end] = '\0';
        return reopen(r, fd, name, flags, status);
      }
      if (!S_ISDIR(status.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return -1;
      }
      move_to(r, fd);
      r->next = end;
      if (r->restrictions > 0 && !dot && step(r, r->at, status, !dots) != 0) {
        return -1;
      }
      if (last) {
        if (r->restrictions > 0 && judge_end(r, after, r->at, status, nullptr) != 0) {
          return -1;
        }
        return openat(r->at, ".", flags);
      }
      continue;
    }
    if (++hops > resolution_hops) {
      close(fd);
      errno = ELOOP;
      return -1;
    }
    // A link of /proc's own (a descriptor's) has no text to follow: the
    // system follows it, and what it leads to is judged as a jump, before
    // it is opened for real.
    if ((status.st_mode & 0777) != 0777) {
      close(fd);
      bool judged = r->restrictions > 0;
      int as_itself = whole ? O_PATH | O_CLOEXEC : O_PATH | O_DIRECTORY | O_CLOEXEC;
      text[end] = '\0';
      fd = openat(r->at, name, whole && !judged ? flags & ~O_NOFOLLOW : as_itself);
      error = errno;
      if (fd < 0) {
        text[end] = saved;
        errno = error;
        return -1;
      }
      if (judged) {
        // Where it is held is not known: only its owner counts.
        struct stat unknown = {};
        unknown.st_uid = static_cast<uid_t>(-1);
        jump(r, 0);
        if (real_status(fd, "", AT_EMPTY_PATH, &status) != 0 ||
            (whole ? judge_end(r, end, fd, status, &unknown)
                   : judge_reached(r, end, fd, status, &unknown)) != 0) {
          close(fd);
          return -1;
        }
        if (whole) {
          return reopen(r, fd, name, flags, status);
        }
      }
      text[end] = saved;
      if (whole) {
        return fd;
      }
      move_to(r, fd);
      r->next = end;
      if (last) {
        return openat(r->at, ".", flags);
      }
      continue;
    }
    int followed = follow(r, fd, status, end);
    error = errno;
    close(fd);
    if (followed != 0) {
      errno = error;
      return -1;
    }
  }
}

// Resolves `path` component by component under the rule (see
// open_resolved).
int walk(int at, const char* path, int flags, unsigned rule, link_refusal* refused) {
  restriction held[most_restrictions];
  resolution r;
  r.rule = rule;
  r.held = held;
  r.refused = refused;
  size_t length = strlen(path);
  r.text = static_cast<char*>(alloc_or_die(length + 1));
  memcpy(r.text, path, length + 1);
  const char* start = path[0] == '/' ? "/" : ".";
  r.at = openat(path[0] == '/' ? AT_FDCWD : at, start, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int fd = r.at < 0 ? -1 : resolve(&r, flags | O_CLOEXEC);
  int error = errno;
  move_to(&r, -1);
  free(r.text);
  errno = error;
  return fd;
}

// Whether the call that refuses links works here: a sandbox's filter may
// answer it, and every call it does not know, with EPERM or EACCES.
enum class without_links { untried, works, refused };
without_links open_without_links_works = without_links::untried;

}  // namespace

int open_resolved(int at, const char* path, int flags, unsigned rule, link_refusal* refused) {
  refused->shown = 0;
  int fd = -1;
  bool probing = false;
  if (open_without_links_works != without_links::refused) {
    fd = open_without_links(at, path, flags | O_CLOEXEC);
    if (fd >= 0) {
      open_without_links_works = without_links::works;
      return fd;
    }
    int error = errno;
    if (error == ENOSYS) {
      open_without_links_works = without_links::refused;
    } else if (error == EPERM || error == EACCES) {
      // The first such answer is tried by the walk: where that opens the
      // path, or fails otherwise, the call itself was refused, and the run
      // walks from now on; where it fails alike, the error was the path's.
      if (open_without_links_works == without_links::works) {
        return fd;
      }
      probing = true;
    } else if (error != ELOOP && error != EINVAL && error != E2BIG) {
      open_without_links_works = without_links::works;
      return fd;
    }
    errno = error;
  }
  int refusal = errno;
  fd = walk(at, path, flags, rule, refused);
  if (probing) {
    open_without_links_works = fd < 0 && errno == refusal && refused->shown == 0
                                   ? without_links::works
                                   : without_links::refused;
  }
  return fd;
}

namespace {

// Opens, under the rule, the directory that holds the last component of
// `name` (relative to `at`): its directory part, or `at` itself.
int open_holder(int at, const char* name, link_refusal* refused) {
  size_t length = static_cast<size_t>(last_component(name) - name);
  if (length == 0) {
    return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  char* directory = static_cast<char*>(alloc_or_die(length + 1));
  memcpy(directory, name, length);
  directory[length] = '\0';
  int fd = open_resolved(at, directory, O_PATH | O_DIRECTORY, 0, refused);
  int error = errno;
  free(directory);
  errno = error;
  return fd;
}

// True when the relative `text` names something inside the directory it is
// taken from: no ".." climbs above it.
bool stays_inside(const char* text) {
  if (text[0] == '/') {
    return false;
  }
  int depth = 0;
  for (const char* part = text; *part != '\0';) {
    size_t length = strcspn(part, "/");
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      if (--depth < 0) {
        return false;
      }
    } else if (length > 0 && !(length == 1 && part[0] == '.')) {
      ++depth;
    }
    part += length;
    part += strspn(part, "/");
  }
  return true;
}

}  // namespace

char* dangling_target_of(int at, const char* name, link_refusal* refused) {
  refused->shown = 0;
  // Everyone who answers for a link of the chain, the chain's first such
  // link named in a refusal.
  restriction chain;
  bool restricted = false;
  bool inside_only = false;
  char* current = static_cast<char*>(alloc_or_die(strlen(name) + 1));
  strcpy(current, name);
  for (int hop = 0; hop < resolution_hops; ++hop) {
    int directory = open_holder(at, current, refused);
    int link = directory < 0
                   ? -1
                   : openat(directory, last_component(current), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    struct stat holder;
    char target[PATH_MAX];
    ssize_t length = -1;
    int error = errno;
    if (link >= 0 && real_status(link, "", AT_EMPTY_PATH, &status) == 0 &&
        S_ISLNK(status.st_mode) && real_status(directory, "", AT_EMPTY_PATH, &holder) == 0) {
      length = readlinkat(link, "", target, sizeof target - 1);
      error = length < 0                                          ? errno
              : length == static_cast<ssize_t>(sizeof target - 1) ? ENAMETOOLONG
                                                                  : 0;
      // What no longer reads as a link was changed meanwhile.
      error = error == EINVAL || error == ENOENT ? EEXIST : error;
    } else if (directory >= 0) {
      // No longer a link, or gone: something else stands there now.
      error = EEXIST;
    }
    if (link >= 0) {
      close(link);
    }
    if (directory >= 0) {
      close(directory);
    }
    if (error != 0 || length < 0) {
      free(current);
      errno = refused->shown > 0 ? EPERM : error;
      return nullptr;
    }
    target[length] = '\0';
    restriction held;
    if (answerers(status, holder, &held)) {
      if (!restricted) {
        chain.count = 0;
        chain.link.others = is_caller(status.st_uid);
        chain.link.owner = status.st_uid;
        memcpy(chain.link.text, target, static_cast<size_t>(length) + 1);
      }
      restricted = true;
      for (int i = 0; i < held.count; ++i) {
        add_user(&chain, held.users[i]);
      }
      inside_only = inside_only || held.anyone || chain.anyone;
    }
    // Where anyone could have put a link of the chain, the chain stays
    // inside that link's directory's tree.
    if (inside_only && !stays_inside(target)) {
      free(current);
      *refused = chain.link;
      refused->shown = strlen(name);
      errno = EPERM;
      return nullptr;
    }
    size_t part = target[0] == '/' ? 0 : static_cast<size_t>(last_component(current) - current);
    char* next = static_cast<char*>(alloc_or_die(part + static_cast<size_t>(length) + 1));
    memcpy(next, current, part);
    memcpy(next + part, target, static_cast<size_t>(length) + 1);
    free(current);
    current = next;

    // Free, or a further link of the chain.
    directory = open_holder(at, current, refused);
    struct stat end;
    int found = directory < 0
                    ? -1
                    : real_status(directory, last_component(current), AT_SYMLINK_NOFOLLOW, &end);
    error = errno;
    if (found != 0 && directory >= 0 && error == ENOENT) {
      // The free name: for a link that answers to users, only in a
      // directory in the power of each of them.
      struct stat above;
      bool allowed =
          !restricted || inside_only ||
          (real_status(directory, "", AT_EMPTY_PATH, &holder) == 0 &&
           real_status(directory, "..", 0, &above) == 0 && in_power(chain, holder, above));
      close(directory);
      if (allowed) {
        return current;
      }
      free(current);
      *refused = chain.link;
      refused->shown = strlen(name);
      errno = EPERM;
      return nullptr;
    }
    if (directory >= 0) {
      close(directory);
    }
    if (found != 0 || !S_ISLNK(end.st_mode)) {
      // A directory part that is missing or refused, or a file there now.
      free(current);
      if (refused->shown > 0) {
        refused->shown = strlen(name);
        errno = EPERM;
      } else {
        errno = found != 0 && !restricted ? error : EEXIST;
        if (found != 0 && restricted) {
          *refused = chain.link;
          refused->shown = strlen(name);
          errno = EPERM;
        }
      }
      return nullptr;
    }
  }
  free(current);
  errno = ELOOP;
  return nullptr;
}

ssize_t read_own_link(int at, const char* name, char* text, size_t size) {
  link_refusal refused;
  int directory = open_holder(at, name, &refused);
  int link =
      directory < 0 ? -1 : openat(directory, last_component(name), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  struct stat holder;
  restriction held;
  ssize_t length = -1;
  if (link >= 0 && real_status(link, "", AT_EMPTY_PATH, &status) == 0 &&
      real_status(directory, "", AT_EMPTY_PATH, &holder) == 0) {
    if (!S_ISLNK(status.st_mode)) {
      errno = EINVAL;
    } else if (answerers(status, holder, &held)) {
      errno = EPERM;
    } else {
      length = readlinkat(link, "", text, size - 1);
      if (length == static_cast<ssize_t>(size - 1)) {
        length = -1;
        errno = ENAMETOOLONG;
      }
    }
  }
  int error = errno;
  if (link >= 0) {
    close(link);
  }
  if (directory >= 0) {
    close(directory);
  }
  if (length >= 0) {
    text[length] = '\0';
  }
  errno = error;
  return length;
}

void report_refused_link(const char* path, size_t length, const link_refusal& refused) {
  if (refused.others) {
    report(0, 0, "`%.*s': not following a link others could have put there (to `%s')",
           static_cast<int>(length), path, refused.text);
    return;
  }
  char number[24];
  const passwd* owner = getpwuid(refused.owner);
  if (owner == nullptr) {
    snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(refused.owner));
  }
  report(0, 0, "`%.*s': not following another user's link (%s's, to `%s')",
         static_cast<int>(length), path, owner != nullptr ? owner->pw_name : number, refused.text);
}
