// -C's comparisons: whether the destination already is what placing the
// file would make it, told before anything is staged where the source
// alone decides, and on the finished copy otherwise. What cannot be told
// counts as a difference.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "place/contents.h"
#include "place/steps.h"
#include "support/run_settings.h"
#include "support/support.h"

namespace {

// Reads up to `count` bytes, fewer only at the end of the file. Returns the
// bytes read, or -1.
ssize_t read_fully(int fd, char* buffer, size_t count) {
  size_t total = 0;
  while (total < count) {
    ssize_t got = read_retrying(fd, buffer + total, count - total);
    if (got <= 0) {
      return got < 0 ? -1 : static_cast<ssize_t>(total);
    }
    total += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

// True when both files read the same to their ends, in chunks of half the
// copy buffer each.
bool same_contents(int a, int b) {
  const size_t half = sizeof copy_buffer / 2;
  for (;;) {
    ssize_t got_a = read_fully(a, copy_buffer, half);
    ssize_t got_b = read_fully(b, copy_buffer + half, half);
    if (got_a < 0 || got_a != got_b ||
        memcmp(copy_buffer, copy_buffer + half, static_cast<size_t>(got_a)) != 0) {
      return false;
    }
    if (got_a == 0) {
      return true;
    }
  }
}

// Opens what is at `dest` for comparing, only when it is a regular file
// (a device or a FIFO there is never opened), keeping its access time where
// the caller may (O_NOATIME needs the file's owner or privilege). *status
// gets what the descriptor shows, which must be the file examined.
int open_to_compare(const target& dest, struct stat* status) {
  struct stat examined;
  if (stat_at_retrying(dest.directory, dest.name, &examined, false) != 0 ||
      !S_ISREG(examined.st_mode)) {
    return -1;
  }
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | binary_open_flag;
#ifdef O_NOATIME
  int fd = openat(dest.directory, dest.name, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) {
    fd = openat(dest.directory, dest.name, flags);
  }
#else
  int fd = openat(dest.directory, dest.name, flags);
#endif
  if (fd >= 0 && (fstat(fd, status) != 0 || !S_ISREG(status->st_mode) ||
                  status->st_dev != examined.st_dev || status->st_ino != examined.st_ino)) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when `dest` is a regular file, not a link and not the file open as
// `in` (described by `from`), with the permission bits `mode`, the owner
// `owner`, the group `group`, (with `same_time`) the modification time of
// `from`, and the bytes `in` holds from where it stands.
bool matches(int in, const struct stat& from, const target& dest, mode_t mode, uid_t owner,
             gid_t group, bool same_time) {
  struct stat to;
  int out = open_to_compare(dest, &to);
  bool same = out >= 0 && !(from.st_dev == to.st_dev && from.st_ino == to.st_ino) &&
              (to.st_mode & 07777) == mode && to.st_uid == owner && to.st_gid == group &&
              from.st_size == to.st_size &&
              (!same_time || (from.st_mtim.tv_sec == to.st_mtim.tv_sec &&
                              from.st_mtim.tv_nsec == to.st_mtim.tv_nsec)) &&
              same_contents(in, out);
  if (out >= 0) {
    close(out);
  }
  return same;
}

// The group a copy at `dest` ends with: without -o and -g no owner change is
// made, so in a set-group-id directory it is that directory's group.
gid_t group_of_copy(const target& dest) {
  if (settings.owner_text != nullptr || settings.group_text != nullptr) {
    return settings.group_gid;
  }
  struct stat status;
  bool inherits = stat_holding_directory(dest.directory, dest.name, &status) == 0 &&
                  (status.st_mode & S_ISGID) != 0;
  return inherits ? status.st_gid : settings.group_gid;
}

// True when `dest` already has the bytes of the finished copy open as
// `finished` (read from where it stands), the permission bits, owner and
// group of `wanted` (null: those of `finished`), and, with `same_time`, the
// modification time of `finished` to the nanosecond.
bool already_equal(int finished, const target& dest, const struct stat* wanted, bool same_time) {
  struct stat from;
  if (fstat(finished, &from) != 0) {
    return false;
  }
  const struct stat& attributes = wanted != nullptr ? *wanted : from;
  return matches(finished, from, dest, attributes.st_mode & 07777, attributes.st_uid,
                 attributes.st_gid, same_time);
}

// Whether -C waits for the finished copy: a stripped result, and a special
// mode that is set afresh, are compared once the copy is finished; so is a
// source that cannot be compared before it is copied (a stream, the null
// device).
bool compared_when_finished(const struct stat& source) {
  return settings.strip_requested || (settings.file_mode & 07000) != 0 || !S_ISREG(source.st_mode);
}

}  // namespace

bool source_already_in_place(const char* source, const target& dest, placed_copy* copy,
                             bool* failed) {
  *failed = false;
  if (!settings.compare || compared_when_finished(copy->source)) {
    return false;
  }
  // Read from the descriptor that will be copied from: only the bytes the
  // copy would get decide.
  if (matches(copy->in, copy->source, dest, settings.file_mode, settings.owner_uid,
              group_of_copy(dest), settings.preserve_timestamps)) {
    return true;
  }
  if (lseek(copy->in, 0, SEEK_SET) != 0) {
    report(0, errno, "%s", source);
    *failed = true;
  }
  return false;
}

bool copy_already_in_place(const placed_copy& copy, const target& dest) {
  if (!settings.compare || !compared_when_finished(copy.source) || copy.no_copy) {
    return false;
  }
  bool same_time = times_kept(copy.source);
  if (copy.rewrite) {
    // The copy finished elsewhere is never given the attributes: the file
    // rewritten in place gets the command line's.
    struct stat wanted = copy.found.found;
    wanted.st_mode = settings.file_mode;
    wanted.st_uid = settings.owner_uid;
    wanted.st_gid = settings.group_gid;
    return already_equal(copy.staged.fd, dest, &wanted, same_time);
  }
  // The one descriptor of an unnamed copy stands at its end.
  return lseek(copy.staged.fd, 0, SEEK_SET) == 0 &&
         already_equal(copy.staged.fd, dest, nullptr, same_time);
}
