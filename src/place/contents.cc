// Moving the bytes of a copy.
#include "place/contents.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef PLACE_HAVE_FICLONE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "support/support.h"

namespace {

// Every copy that the kernel cannot make goes through this one buffer; it
// lives as long as the process.
char copy_buffer[copy_buffer_size];

// What one kernel copy asks for at most: few calls for a large file, and a
// count that every word size can hold.
[[maybe_unused]] constexpr size_t kernel_request = size_t{1} << 30;

// The source file system and destination directory for which the last
// clone was refused: files of one run mostly go from one to the other, and
// a refusal there holds for all of them. The directory is the text of the
// staged name up to its last '/', relative to the one directory the run
// holds: empty for a name in it, the directory part of the name a dangling
// link leads to otherwise. One too long to keep here is simply tried again.
struct refused_clone {
  dev_t source = 0;
  size_t length = 0;  // of `directory`
  bool known = false;
  char directory[256];
};
[[maybe_unused]] refused_clone refused;

[[maybe_unused]] bool refused_before(const struct stat* from, const char* staged) {
  if (from == nullptr || staged == nullptr) {
    return false;
  }
  size_t length = static_cast<size_t>(last_component(staged) - staged);
  return refused.known && refused.source == from->st_dev && refused.length == length &&
         memcmp(refused.directory, staged, length) == 0;
}

[[maybe_unused]] void remember_refusal(const struct stat* from, const char* staged) {
  if (from == nullptr || staged == nullptr) {
    return;
  }
  size_t length = static_cast<size_t>(last_component(staged) - staged);
  refused.known = length <= sizeof refused.directory;
  if (refused.known) {
    memcpy(refused.directory, staged, length);
    refused.length = length;
    refused.source = from->st_dev;
  }
}

// Lets the copy share the source's blocks, where the file system can (a
// reflink on XFS or btrfs): no data moves at all. True when the whole file
// was cloned; otherwise nothing was changed.
bool cloned([[maybe_unused]] int in, [[maybe_unused]] int out,
            [[maybe_unused]] const struct stat* from, [[maybe_unused]] const char* staged) {
#ifdef PLACE_HAVE_FICLONE
  if (refused_before(from, staged)) {
    return false;
  }
  if (ioctl(out, FICLONE, in) == 0) {
    return true;
  }
  // These say the pair of file systems cannot clone at all; others (a
  // signal, a busy file) may pass with the next file.
  if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL ||
      errno == ENOSYS) {
    remember_refusal(from, staged);
  }
  return false;
#else
  return false;
#endif
}

// Copies inside the kernel from the current offsets on, which both advance,
// up to `size` bytes when it is known (-1 otherwise: to the end). True when
// it copied them all. False hands over to the loop: where the kernel cannot
// copy between the two files (ENOSYS, EXDEV, EINVAL and the like), where a
// request moves nothing before the size is reached or on the first request
// (files under /proc and /sys report sizes they do not have), and where a
// call fails part-way.
bool copied_in_kernel([[maybe_unused]] int in, [[maybe_unused]] int out,
                      [[maybe_unused]] off_t size) {
#ifdef PLACE_HAVE_COPY_FILE_RANGE
  if (size == 0) {
    return false;  // nothing to copy, or a size that says nothing
  }
  off_t total = 0;
  for (bool first = true;; first = false) {
    size_t request = kernel_request;
    if (size > 0 && static_cast<uint64_t>(size - total) < request) {
      request = static_cast<size_t>(size - total);
    }
    ssize_t moved = copy_file_range(in, nullptr, out, nullptr, request, 0);
    if (moved <= 0) {
      return moved == 0 && !first && size < 0;
    }
    total += moved;
    if (total == size) {
      return true;
    }
  }
#else
  return false;
#endif
}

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

}  // namespace

bool already_in_place(int source, const struct stat& from, const target& dest, mode_t mode,
                      uid_t owner, gid_t group, bool same_time) {
  return matches(source, from, dest, mode, owner, group, same_time);
}

bool already_equal(int finished, const target& dest, const struct stat* wanted, bool same_time) {
  struct stat from;
  if (fstat(finished, &from) != 0) {
    return false;
  }
  const struct stat& attributes = wanted != nullptr ? *wanted : from;
  return matches(finished, from, dest, attributes.st_mode & 07777, attributes.st_uid,
                 attributes.st_gid, same_time);
}

int copy_contents(int in, int out, const char* source, const char* dest, const struct stat* from,
                  const char* staged) {
  // A stream (or the null device) has neither blocks to share nor a size.
  bool regular = from == nullptr || S_ISREG(from->st_mode);
  if (regular && (cloned(in, out, from, staged) ||
                  copied_in_kernel(in, out, from != nullptr ? from->st_size : -1))) {
    return 0;
  }
  for (;;) {
    ssize_t got = read_retrying(in, copy_buffer, sizeof copy_buffer);
    if (got == 0) {
      return 0;
    }
    if (got < 0 && errno == EAGAIN) {
      // A stream the caller shares with the run, set not to wait: wait for
      // its writer here.
      pollfd ready = {in, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) {
        continue;
      }
    }
    if (got < 0) {
      report(0, errno, "%s", source);
      return 1;
    }
    if (write_all(out, copy_buffer, static_cast<size_t>(got)) < 0) {
      report(0, errno, "%s", dest);
      return 1;
    }
  }
}
