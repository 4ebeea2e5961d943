// Preloaded into the command under test: every allocation fails, as it does
// when memory is exhausted.
#include <errno.h>
#include <stddef.h>

extern "C" {

void* malloc(size_t) {
  errno = ENOMEM;
  return nullptr;
}

void* calloc(size_t, size_t) {
  errno = ENOMEM;
  return nullptr;
}

void* realloc(void*, size_t) {
  errno = ENOMEM;
  return nullptr;
}

void free(void*) {}

}  // extern "C"
