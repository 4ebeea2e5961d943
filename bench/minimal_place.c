/* The yardstick for placing files: the system calls `place` needs for a new
 * or replaced file, and nothing else. minimal_place SOURCE... DEST copies
 * into DEST when it is a directory, otherwise the one SOURCE to the path
 * DEST; mode 0755. The source is examined on its descriptor; each copy is
 * staged as an unnamed file beside its destination, made with its final
 * mode and read and written through one descriptor, copied inside the
 * kernel (through a buffer between file systems that refuse that), and then
 * linked through that descriptor at a free name and closed, or linked at a
 * hidden name, closed and renamed over an existing file. Linux only. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int copy(const char* source, const char* dest) {
  struct stat d, f;
  int in = open(source, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return 1;
  if (fstat(in, &f) != 0 || !S_ISREG(f.st_mode)) { close(in); return 1; }
  int exists = lstat(dest, &d) == 0;
  const char* slash = strrchr(dest, '/');
  size_t at = slash ? (size_t)(slash - dest) + 1 : 0;
  char directory[4096], hidden[4096 + 16];
  memcpy(directory, dest, at);
  strcpy(at ? directory + at : directory, at ? "" : ".");
  int out = open(directory, O_TMPFILE | O_RDWR | O_NONBLOCK | O_CLOEXEC, 0755);
  if (out < 0) { close(in); return 1; }
  for (off_t done = 0; done < f.st_size;) {
    ssize_t moved = copy_file_range(in, NULL, out, NULL, (size_t)(f.st_size - done), 0);
    if (moved < 0 && done == 0) {
      /* Between two kinds of file system (ext4 to tmpfs), as place does. */
      static char buffer[32768];
      ssize_t got;
      while ((got = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, (size_t)got) != got) { close(in); close(out); return 1; }
      }
      if (got < 0) { close(in); close(out); return 1; }
      break;
    }
    if (moved <= 0) { close(in); close(out); return 1; }
    done += moved;
  }
  close(in);
  int failed;
  if (exists) {
    static unsigned counter;
    snprintf(hidden, sizeof hidden, "%.*s.place-%06u", (int)at, dest, counter++ % 1000000);
    failed = linkat(out, "", AT_FDCWD, hidden, AT_EMPTY_PATH) != 0;
    failed |= close(out) != 0;
    failed = failed || rename(hidden, dest) != 0;
  } else {
    failed = linkat(out, "", AT_FDCWD, dest, AT_EMPTY_PATH) != 0;
    failed |= close(out) != 0;
  }
  return failed;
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
