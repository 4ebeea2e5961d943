// Moving the bytes of a copy.
#include "place/contents.h"

#include <errno.h>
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

// Lets the copy share the source's blocks, where the file system can (a
// reflink on XFS or btrfs): no data moves at all. True when the whole file
// was cloned; otherwise nothing was changed.
bool cloned([[maybe_unused]] int in, [[maybe_unused]] int out) {
#ifdef PLACE_HAVE_FICLONE
  return ioctl(out, FICLONE, in) == 0;
#else
  return false;
#endif
}

// Copies inside the kernel from the current offsets on, which both advance.
// True when it reached the end of the source. False hands over to the loop:
// where the kernel cannot copy between the two files (ENOSYS, EXDEV, EINVAL
// and the like), where the first request moves nothing although the source
// may not be empty (files under /proc and /sys report sizes they do not
// have), and where a call fails part-way.
bool copied_in_kernel([[maybe_unused]] int in, [[maybe_unused]] int out) {
#ifdef PLACE_HAVE_COPY_FILE_RANGE
  for (bool first = true;; first = false) {
    ssize_t moved = copy_file_range(in, nullptr, out, nullptr, kernel_request, 0);
    if (moved <= 0) {
      return moved == 0 && !first;
    }
  }
#else
  return false;
#endif
}

}  // namespace

int copy_contents(int in, int out, const char* source, const char* dest) {
  if (cloned(in, out) || copied_in_kernel(in, out)) {
    return 0;
  }
  for (;;) {
    ssize_t got = read_retrying(in, copy_buffer, sizeof copy_buffer);
    if (got == 0) {
      return 0;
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
