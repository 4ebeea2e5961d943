// Staging a copy: made where no one else can reach it while it is written,
// stripped and given its attributes: in the directory of its final name, or
// in the nearest directory above that keeps this process's names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/contents.h"
#include "place/steps.h"
#include "support/run_settings.h"
#include "support/links.h"
#include "support/support.h"

namespace {

// How many hidden names are tried before one that keeps being taken is
// reported.
constexpr int hidden_attempts = 100;

// Set once the system has shown that it cannot give an unnamed file a name
// (no /proc, and no linking through the descriptor itself): every later copy
// of the run takes a hidden name at once.
bool unnamed_unavailable = false;

// What link_descriptor says when this process cannot name an unnamed file
// at all.
constexpr int cannot_name = EOPNOTSUPP;

// Set once the kernel has refused to link a file through its descriptor
// (older kernels, for callers without the right to read any file): /proc
// is used from then on.
bool empty_path_refused = false;

// The name under /proc that reaches the file open as `fd`.
void descriptor_name(int fd, char (&name)[32]) {
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
}

// What a refused creation in the destination's directory says: 2 where the
// caller may not write there, 1 otherwise.
int refused_creation() {
  return errno == EACCES || errno == EPERM ? 2 : 1;
}

// Removes what staging made so far and returns `result`, keeping errno for
// the caller's report.
int abandon(staged_copy* staged, int result) {
  int error = errno;
  discard_copy(staged);
  errno = error;
  return result;
}

// Removes everything in the private directory open as `directory`, which
// only this process (and the strip it ran) could write: files, and
// directories with what they hold.
void empty_private(int directory) {
  int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) {
      close(listing);
    }
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    if (is_dots(entry->d_name) || unlinkat(directory, entry->d_name, 0) == 0 || errno != EISDIR) {
      continue;
    }
    int inner = openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) {
      empty_private(inner);
      close(inner);
      unlinkat(directory, entry->d_name, AT_REMOVEDIR);
    }
  }
  closedir(entries);
}

// Whether answers about `at` may be kept for later copies: only for the
// directory the run holds, never for one opened for a copy alone (whose
// descriptor a later directory may get).
bool keeps_answers(const staged_copy* staged) {
  return !staged->for_strip && !staged->owns_at;
}

// Gives the private directory made in an ancestor, open as `directory`,
// the group (and set-group-id bit) that what is made in the destination's
// directory gets there, so that the copy and whatever strip makes beside it
// get it too. False when it cannot be given that group.
bool take_destinations_group(const staged_copy* staged, int directory) {
  struct stat destination;
  return stat_at_retrying(staged->at, ".", &destination, true) == 0 &&
         take_group_of(directory, 0700, destination);
}

// Makes a private directory, created exclusively, mode 0700, and opened once
// shown to be the one made: what is put in it no one else can rename or
// replace. It is made beside the destination where no one else can rename
// names there, otherwise in the nearest ancestor that keeps them (on the
// destination's file system), and only where there is none beside the
// destination, checked there. Returns 0, or 1 (2 where the caller may not
// write there) with errno set.
int make_private(staged_copy* staged) {
  if (staged->private_at < 0) {
    int above = staged->exposed ? names_kept_above(staged->at, ".", keeps_answers(staged)) : -1;
    staged->private_at = above >= 0 ? above : staged->at;
  }
  bool beside = staged->private_at == staged->at;
  struct timespec made_after = before_making();
  if (make_hidden_directory(staged->private_at, staged->hidden, 0700) != 0) {
    return refused_creation();
  }
  int directory =
      open_just_made(staged->private_at, staged->hidden, beside && staged->exposed, made_after);
  if (directory < 0) {
    // The directory this run made, unless another one took its name.
    int error = errno;
    if (error != EEXIST) {
      unlinkat(staged->private_at, staged->hidden, AT_REMOVEDIR);
    }
    errno = error;
    return 1;
  }
  if (!beside && !take_destinations_group(staged, directory)) {
    // A group the caller cannot give: the private directory is made beside
    // the destination after all, and checked there.
    close(directory);
    unlinkat(staged->private_at, staged->hidden, AT_REMOVEDIR);
    close(staged->private_at);
    staged->private_at = staged->at;
    return make_private(staged);
  }
  staged->private_fd = directory;
  return 0;
}

// Makes the private directory (unless it is there already) and the empty
// copy inside it, under the final name's last component.
int stage_private(staged_copy* staged) {
  int made = staged->private_fd >= 0 ? 0 : make_private(staged);
  if (made != 0) {
    return made;
  }
  staged->fd =
      openat(staged->private_fd, staged->base, O_WRONLY | O_CREAT | O_EXCL | open_flags, 0600);
  if (staged->fd < 0) {
    return 1;  // the caller removes the directory
  }
  staged->name = staged->base;
  return 0;
}

// Links the file open as `fd` at `name` relative to `at`: through the
// descriptor itself, or through /proc where the kernel refuses that.
// Returns 0, or -1 with errno set (EEXIST when something stands there).
int link_descriptor(int fd, int at, const char* name) {
  int refused = 0;  // how linking through the descriptor itself was refused
#ifdef AT_EMPTY_PATH
  if (!empty_path_refused) {
    if (linkat(fd, "", at, name, AT_EMPTY_PATH) == 0) {
      return 0;
    }
    // Refused for want of privilege: ENOENT on older kernels, EPERM on some.
    if (errno != ENOENT && errno != EPERM) {
      return -1;
    }
    refused = errno;
  }
#endif
  char proc_name[32];
  descriptor_name(fd, proc_name);
  if (linkat(AT_FDCWD, proc_name, at, name, AT_SYMLINK_FOLLOW) == 0) {
    empty_path_refused = empty_path_refused || refused != 0;
    return 0;
  }
  int error = errno;
  if (error == ENOENT && faccessat(AT_FDCWD, proc_name, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    // Neither way is there: where /proc does not show the descriptor, the
    // descriptor itself was the only way, and it was refused (or is missing
    // from this system).
    errno = cannot_name;
    return -1;
  }
  // A missing directory on the way says ENOENT both times.
  errno = refused != 0 && error == ENOENT ? refused : error;
  return -1;
}

// Makes the copy as an unnamed file in staged->at, open for reading and
// writing, with staged->mode, which it keeps if nothing can clear it. 0 when
// made; -1 with errno for a failure to report; 1 where the system cannot
// make or name one here, so that a hidden name is taken instead.
int stage_unnamed([[maybe_unused]] staged_copy* staged) {
#ifdef O_TMPFILE
  if (unnamed_unavailable) {
    return 1;
  }
  int fd = openat(staged->at, ".", O_TMPFILE | O_RDWR | open_flags, staged->mode);
  if (fd < 0) {
    // EISDIR: a kernel that does not know O_TMPFILE opened the directory.
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 1 : -1;
  }
  staged->fd = fd;
  staged->mode_given = staged->mode_final;
  return 0;
#else
  return 1;
#endif
}

// True when someone other than this process could change its names in the
// directory `name` (relative to `at`): one of another owner than this
// process's or root's, or one its group or others may write (a list of
// access rights that lets anyone else write shows in the group bits too)
// that is not sticky. One that cannot be examined counts as such. The
// answer for the held directory itself is kept (`keep`): a run places its
// operands into one directory, held for the whole run.
bool writable_by_others(int at, const char* name, bool keep) {
  static int known_at = -2;
  static bool known = true;
  bool held = keep && name[0] == '.' && name[1] == '\0';
  if (held && at == known_at) {
    return known;
  }
  struct stat status;
  bool others = stat_at_retrying(at, name, &status, true) != 0 || !keeps_names(status);
  if (held) {
    known_at = at;
    known = others;
  }
  return others;
}

// Makes the empty copy, mode 0600, at a hidden name in staged->at, or
// inside a private directory there where others may change its names.
// Returns 0, or 1 (2 where the caller may not write there) with errno set.
int stage_named(staged_copy* staged) {
  if (staged->exposed) {
    return stage_private(staged);
  }
  for (int attempt = 0; attempt < hidden_attempts; ++attempt) {
    fill_hidden_name(staged->hidden);
    staged->fd = openat(staged->at, staged->hidden,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | open_flags, 0600);
    if (staged->fd >= 0) {
      staged->name = staged->hidden;
      return 0;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return refused_creation();
}

// Where this process turns out unable to name the unnamed copy, the
// finished copy is made again at a name (as every later copy of the run
// will be), with its bytes, owner, group, mode and times, and left open
// for reading as a named copy is: the unnamed one is never given up before
// the named one is finished. Returns 0; or -1, with errno set, or 0 after
// reporting (naming `dest`).
int name_by_copy(staged_copy* staged, const char* dest) {
  unnamed_unavailable = true;
  int unnamed = staged->fd;
  struct stat status;
  if (fstat(unnamed, &status) != 0 || lseek(unnamed, 0, SEEK_SET) != 0) {
    return -1;
  }
  staged->fd = -1;
  if (stage_named(staged) != 0) {
    int error = errno;
    discard_copy(staged);  // what staging made, if anything
    staged->fd = unnamed;
    errno = error;
    return -1;
  }
  // The reader is opened while the copy is still the owner's to read.
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  int failed = copy_contents(unnamed, staged->fd, dest, dest, nullptr, nullptr) != 0 ||
               finish_copy(staged, dest) != 0;
  if (!failed &&
      ((status.st_gid != effective_group() &&
        fchown(staged->fd, static_cast<uid_t>(-1), status.st_gid) != 0) ||
       fchmod(staged->fd, status.st_mode & 07777) != 0 || futimens(staged->fd, times) != 0)) {
    report(0, errno, "%s", dest);
    failed = 1;
  }
  close(unnamed);
  if (failed) {
    errno = 0;
    return -1;
  }
  return 0;
}

// Stages a new, empty copy, mode 0600 (an unnamed one: staged->mode), for
// the name `publish_name` relative to the directory open as `directory`
// (AT_FDCWD: the working directory; closed with the copy when `owned`): an
// unnamed file in the name's directory where the file system allows it,
// otherwise a hidden name created exclusively there; with `for_strip`, a
// name inside a private directory made for it. Returns 0; or, with errno
// set, nothing left behind and nothing reported (the caller names the
// destination), 2 where the caller may not create files in that directory
// and 1 for any other failure.
int stage_copy(int directory, bool owned, const char* publish_name, bool for_strip,
               staged_copy* staged) {
  staged->at = directory;
  staged->owns_at = owned;
  staged->for_strip = for_strip;
  staged->base = last_component(publish_name);
  if (*staged->base == '\0') {
    // A name ending in '/' can only be a directory's; an empty one is none.
    errno = staged->base == publish_name ? ENOENT : EISDIR;
    return abandon(staged, 1);
  }
  if (staged->base != publish_name) {
    // A name with a directory part (the free name a dangling link leads
    // to): the copy is staged in that directory, opened as the link rule
    // lets it be, and named there by single names alone.
    size_t length = static_cast<size_t>(staged->base - publish_name);
    char* part = static_cast<char*>(alloc_or_die(length + 1));
    memcpy(part, publish_name, length);
    part[length] = '\0';
    link_refusal refused;
    int holder = open_resolved(directory, part, directory_open_flags, 0, &refused);
    free(part);
    if (holder < 0) {
      return abandon(staged, 1);
    }
    if (owned) {
      close(directory);
    }
    staged->at = holder;
    staged->owns_at = true;
  }
  staged->exposed = writable_by_others(staged->at, ".", keeps_answers(staged));
  // Where others may rename names in the directory, a copy that needs a
  // name before its final one gets it inside a private directory.
  if (!for_strip && !staged->unreadable) {
    int unnamed = stage_unnamed(staged);
    if (unnamed <= 0) {
      return unnamed == 0 ? 0 : abandon(staged, refused_creation());
    }
  }
  int result = for_strip ? stage_private(staged) : stage_named(staged);
  return result == 0 ? 0 : abandon(staged, result);
}

}  // namespace

int stage_for(placed_copy* copy, const target& dest, const char* name) {
  staged_copy* staged = &copy->staged;
  // A copy that nothing will strip, re-own to clear set-id bits, or write
  // to after they are set, is made with its final mode at once: unnamed, no
  // one can reach it before it is finished.
  if (!settings.strip_requested && (settings.file_mode & 07000) == 0) {
    staged->mode = settings.file_mode;
    staged->mode_final = true;
  }
  // Only a privileged caller reads a file whose mode denies its owner that.
  staged->unreadable = (settings.file_mode & S_IRUSR) == 0 && effective_user() != 0;
  int result = stage_copy(dest.directory, false, name, settings.strip_requested, staged);
  int error = errno;
  if (result == 2 && copy->found.regular) {
    // A directory the caller may not write, with a file in it that the
    // caller may: the file is rewritten where it is, from the source
    // itself where nothing strips the bytes. A copy to be stripped is
    // finished first where the caller may write, in $TMPDIR, so that a
    // strip that fails leaves the file as it was.
    copy->rewrite = true;
    copy->no_copy = !settings.strip_requested;
    if (copy->no_copy) {
      return 0;
    }
    const char* temporary = getenv("TMPDIR");
    if (temporary == nullptr || *temporary == '\0') {
      temporary = "/tmp";
    }
    int directory = open(temporary, directory_open_flags);
    result =
        directory < 0 ? 1 : stage_copy(directory, true, last_component(dest.name), true, staged);
    error = errno;
  }
  if (result != 0) {
    report(0, error, "%s", dest.path);
    return 1;
  }
  return 0;
}

int name_unnamed(staged_copy* staged, const char* dest) {
  if (staged->exposed) {
    if (make_private(staged) != 0) {
      return 1;
    }
    if (link_descriptor(staged->fd, staged->private_fd, staged->base) != 0) {
      // The private directory made a moment ago takes the named copy.
      return errno == cannot_name && name_by_copy(staged, dest) == 0 ? 0 : 1;
    }
    staged->name = staged->base;
    return 0;
  }
  for (int attempt = 0; attempt < hidden_attempts; ++attempt) {
    fill_hidden_name(staged->hidden);
    if (link_descriptor(staged->fd, staged->at, staged->hidden) == 0) {
      staged->name = staged->hidden;
      return 0;
    }
    if (errno == cannot_name) {
      return name_by_copy(staged, dest) == 0 ? 0 : 1;
    }
    if (errno != EEXIST) {
      return 1;
    }
  }
  return 1;
}

int link_unnamed(staged_copy* staged, int at, const char* name, const char* dest) {
  if (link_descriptor(staged->fd, at, name) == 0) {
    return 0;
  }
  if (errno != cannot_name || name_by_copy(staged, dest) != 0) {
    return -1;
  }
  return linkat(copy_directory(*staged), staged->name, at, name, 0);
}

int close_named(staged_copy* staged, const char* dest) {
  int fd = staged->fd;
  staged->fd = -1;
  if (close(fd) != 0) {
    report(0, errno, "%s", dest);
    return 1;
  }
  return 0;
}

int finish_copy(staged_copy* staged, const char* dest) {
  if (staged->name == nullptr) {
    return 0;  // unnamed: the one descriptor reads and writes until it is linked
  }
  int writer = staged->fd;
  staged->fd = -1;
  int reader = -1;
  struct stat written;
  struct stat read;
  if (!staged->for_strip) {
    // A named copy is opened again for reading while the writer still holds
    // it, and must be the copy.
    reader = openat(copy_directory(*staged), staged->name, O_RDONLY | O_NOFOLLOW | open_flags);
    if (reader < 0 || fstat(reader, &read) != 0 || fstat(writer, &written) != 0) {
      report(0, errno, "%s", dest);
      close(writer);
      if (reader >= 0) {
        close(reader);
      }
      return 1;
    }
    if (!same_file(read, written)) {
      report(0, 0, "`%s' was replaced by another file", dest);
      close(writer);
      close(reader);
      return 1;
    }
  }
  // Closing the writer reports a failed write-back (NFS, quotas) before the
  // copy gets the mode that makes it look finished.
  if (close(writer) != 0) {
    report(0, errno, "%s", dest);
    if (reader >= 0) {
      close(reader);
    }
    return 1;
  }
  staged->fd = reader;  // none yet for strip's copy: opened after strip
  return 0;
}

int open_stripped(staged_copy* staged, const char* dest) {
  int fd = openat(copy_directory(*staged), staged->name, O_RDONLY | O_NOFOLLOW | open_flags);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    report(0, errno, "%s", dest);
  } else if (!S_ISREG(status.st_mode)) {
    report(0, 0, "`%s' is not a regular file", dest);
  } else {
    staged->fd = fd;
    return 0;
  }
  if (fd >= 0) {
    close(fd);
  }
  return 1;
}

void discard_copy(staged_copy* staged) {
  if (staged->fd >= 0) {
    close(staged->fd);
    staged->fd = -1;
  }
  if (staged->name != nullptr) {
    unlinkat(copy_directory(*staged), staged->name, 0);
    staged->name = nullptr;
  }
  if (staged->private_fd >= 0) {
    // Empty unless strip left something of its own (a log, a temporary
    // file), which goes with it, found through the directory's descriptor.
    if (unlinkat(staged->private_at, staged->hidden, AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
      empty_private(staged->private_fd);
      unlinkat(staged->private_at, staged->hidden, AT_REMOVEDIR);
    }
  }
  if (staged->private_at >= 0 && staged->private_at != staged->at) {
    close(staged->private_at);  // the ancestor it was made in
  }
  staged->private_at = -1;
  if (staged->private_fd >= 0) {
    close(staged->private_fd);
    staged->private_fd = -1;
  }
  if (staged->owns_at) {
    close(staged->at);
    staged->owns_at = false;
  }
}
