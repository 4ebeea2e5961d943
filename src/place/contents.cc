// Moving the bytes of a copy.
#include "place/contents.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef PLACE_HAVE_FICLONE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "support/support.h"

char copy_buffer[copy_buffer_size];

namespace {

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

}  // namespace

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
