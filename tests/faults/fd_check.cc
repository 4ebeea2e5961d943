// Preloaded into the command under test: at exit, appends to $FD_CHECK_LOG
// every descriptor that is open then but was not open at start, with what it
// names. An empty log means nothing was left open.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int tracked = 1024;
bool open_at_start[tracked];

template <typename Visit>
void each_open_descriptor(Visit visit) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    return;
  }
  int own = dirfd(listing);
  for (dirent* entry; (entry = readdir(listing)) != nullptr;) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != own && fd < tracked) {
      visit(fd);
    }
  }
  closedir(listing);
}

// Only the command itself is checked, not the programs it runs.
bool is_checked_program() {
  return getenv("FD_CHECK_LOG") != nullptr &&
         strcmp(program_invocation_short_name, "place") == 0;
}

[[gnu::constructor]] void record_start() {
  if (is_checked_program()) {
    each_open_descriptor([](int fd) { open_at_start[fd] = true; });
  }
}

[[gnu::destructor]] void report_left_open() {
  if (!is_checked_program()) {
    return;
  }
  int left_open[tracked];
  int count = 0;
  each_open_descriptor([&](int fd) {
    if (!open_at_start[fd]) {
      left_open[count++] = fd;
    }
  });
  FILE* out = fopen(getenv("FD_CHECK_LOG"), "a");
  for (int i = 0; out != nullptr && i < count; ++i) {
    char link[64];
    char target[4096] = "?";
    snprintf(link, sizeof link, "/proc/self/fd/%d", left_open[i]);
    ssize_t length = readlink(link, target, sizeof target - 1);
    target[length > 0 ? length : 1] = '\0';
    fprintf(out, "left open: %s\n", target);
  }
  if (out != nullptr) {
    fclose(out);
  }
}

}  // namespace
