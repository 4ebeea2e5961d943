/* Runs a command once per file, the way `make install` calls an installer:
 * spawn_each DIR PROGRAM [ARG...] -- FILE... runs PROGRAM ARG... FILE DIR/NAME
 * for each FILE, one after the other. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  int split = 3;
  while (split < argc && strcmp(argv[split], "--") != 0) ++split;
  if (argc < 4 || split >= argc) return 2;
  int fixed = split - 2; /* PROGRAM and its ARGs */
  char** child = calloc((size_t)fixed + 3, sizeof *child);
  if (!child) return 1;
  memcpy(child, argv + 2, (size_t)fixed * sizeof *child);
  for (int i = split + 1; i < argc; ++i) {
    const char* base = strrchr(argv[i], '/');
    base = base ? base + 1 : argv[i];
    char dest[4096];
    snprintf(dest, sizeof dest, "%s/%s", argv[1], base);
    child[fixed] = argv[i];
    child[fixed + 1] = dest;
    pid_t pid;
    int status;
    if (posix_spawn(&pid, child[0], NULL, NULL, child, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "spawn_each: %s failed\n", child[0]);
      return 1;
    }
  }
  return 0;
}
