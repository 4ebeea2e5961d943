// Record names: absolute, folded, below the root, escaped for both readers.
#include "record/names.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/support.h"

char* folded_path(const char* cwd, const char* path) {
  size_t cwd_length = path[0] == '/' ? 0 : strlen(cwd);
  size_t length = strlen(path);
  // Folding only ever shortens: the joined text bounds the result.
  char* folded = static_cast<char*>(alloc_or_die(cwd_length + length + 3));
  size_t used = 0;
  for (int part = 0; part < 2; ++part) {
    const char* text = part == 0 ? cwd : path;
    size_t end = part == 0 ? cwd_length : length;
    for (size_t at = 0; at < end;) {
      while (at < end && text[at] == '/') {
        ++at;
      }
      size_t start = at;
      while (at < end && text[at] != '/') {
        ++at;
      }
      size_t size = at - start;
      if (size == 0 || (size == 1 && text[start] == '.')) {
        continue;
      }
      if (size == 2 && text[start] == '.' && text[start + 1] == '.') {
        // Up one, never above the root.
        while (used > 0 && folded[used - 1] != '/') {
          --used;
        }
        if (used > 0) {
          --used;
        }
        continue;
      }
      folded[used++] = '/';
      memcpy(folded + used, text + start, size);
      used += size;
    }
  }
  if (used == 0) {
    folded[used++] = '/';
  }
  folded[used] = '\0';
  return folded;
}

char* record_name(const char* cwd, const char* path, const char* root) {
  char* folded = folded_path(cwd, path);
  char* base = folded_path("/", root);
  size_t base_length = strcmp(base, "/") == 0 ? 0 : strlen(base);
  bool below = strncmp(folded, base, base_length) == 0 &&
               (folded[base_length] == '/' || folded[base_length] == '\0');
  free(base);
  if (!below) {
    free(folded);
    return nullptr;
  }
  const char* rest = folded + base_length;  // "" or "/..."
  char* name = static_cast<char*>(alloc_or_die(2 + 4 * strlen(rest) + 1));
  size_t used = 0;
  name[used++] = '.';
  for (const char* c = rest; *c != '\0'; ++c) {
    unsigned char byte = static_cast<unsigned char>(*c);
    if (byte == '\\' || byte == '#' || byte < 0x21 || byte > 0x7e) {
      used += static_cast<size_t>(snprintf(name + used, 5, "\\%03o", byte));
    } else {
      name[used++] = static_cast<char>(byte);
    }
  }
  name[used] = '\0';
  free(folded);
  return name;
}
