// Makes one helper call on a file and prints its result:
//   syscall_probe stat PATH | read PATH | write PATH TEXT
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "support/support.h"

// Runs one helper on a path and prints its numeric result, with the error text when that is
// negative. A failed helper still exits with 0, so callers must read the output; status 2 means
// bad usage.
int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  const char* call = argv[1];
  const char* path = argv[2];
  long result = -1;
  if (strcmp(call, "stat") == 0) {
    struct stat status;
    result = stat_retrying(path, &status);
    if (result == 0) {
      // Printing the size instead of 0 shows that the structure was really filled.
      result = static_cast<long>(status.st_size);
    }
  } else if (strcmp(call, "read") == 0) {
    char buffer[256];
    int fd = open(path, O_RDONLY);
    result = fd < 0 ? -1 : read_retrying(fd, buffer, sizeof buffer);
  } else if (strcmp(call, "write") == 0 && argc == 4) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    result = fd < 0 ? -1 : write_all(fd, argv[3], strlen(argv[3]));
  } else {
    return 2;
  }
  int error = errno;
  printf("%s %ld%s%s\n", call, result, result < 0 ? " " : "", result < 0 ? strerror(error) : "");
  return 0;
}
