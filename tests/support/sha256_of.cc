// Prints the SHA-256 of the first N bytes of FILE, for each N given, one
// digest a line, and then which code computed them: for the tests, which
// compare it with the system's own sha256sum on both of its code paths.
//   sha256_of FILE N...
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/sha256.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    return 2;
  }
  static unsigned char bytes[1 << 21];
  ssize_t size = read(fd, bytes, sizeof bytes);
  close(fd);
  for (int i = 2; i < argc; ++i) {
    long wanted = strtol(argv[i], nullptr, 10);
    if (wanted < 0 || wanted > size) {
      return 2;
    }
    // Fed in pieces of odd sizes, so that blocks are filled across calls.
    sha256_state state;
    size_t at = 0;
    for (size_t piece = 1; at < static_cast<size_t>(wanted); piece = piece * 3 + 1) {
      size_t take =
          static_cast<size_t>(wanted) - at < piece ? static_cast<size_t>(wanted) - at : piece;
      sha256_add(&state, bytes + at, take);
      at += take;
    }
    char hex[65];
    sha256_finish(&state, hex);
    printf("%s\n", hex);
  }
  printf("%s\n", sha256_uses_instructions() ? "instructions" : "portable");
  return 0;
}
