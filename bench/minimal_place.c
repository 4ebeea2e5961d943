/* The yardstick for placing files: the system calls `place` needs for a new
 * file, and nothing else. minimal_place SOURCE... DEST copies into DEST when it
 * is a directory, otherwise the one SOURCE to the path DEST; mode 0755. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[32768];

static int copy(const char* source, const char* dest) {
  struct stat s, d;
  if (stat(source, &s) != 0 || !S_ISREG(s.st_mode)) return 1;
  if (stat(dest, &d) == 0) unlink(dest);
  int in = open(source, O_RDONLY);
  if (in < 0) return 1;
  int out = open(dest, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) { close(in); return 1; }
  ssize_t got;
  while ((got = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, (size_t)got) != got) { close(in); close(out); return 1; }
  }
  close(in);
  close(out);
  return chmod(dest, 0755) != 0 || got < 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  umask(0);
  const char* last = argv[argc - 1];
  struct stat status;
  if (argc == 3 && !(stat(last, &status) == 0 && S_ISDIR(status.st_mode))) return copy(argv[1], last);
  int errors = 0;
  for (int i = 1; i < argc - 1; ++i) {
    const char* base = strrchr(argv[i], '/');
    base = base ? base + 1 : argv[i];
    char* joined = malloc(strlen(last) + strlen(base) + 2);
    if (!joined) return 1;
    sprintf(joined, "%s/%s", last, base);
    errors |= copy(argv[i], joined);
    free(joined);
  }
  return errors;
}
