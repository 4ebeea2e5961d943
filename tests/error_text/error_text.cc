// error_text N: prints strerror(N), as the C library this build uses words it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: error_text ERRNO\n", stderr);
    return 2;
  }
  puts(strerror(atoi(argv[1])));
  return 0;
}
