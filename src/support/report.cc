// The one diagnostic routine, and allocation that ends the run on failure.
#include "support/support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/run_settings.h"

void report(int status, int errnum, const char* format, ...) {
  fflush(stdout);
  fprintf(stderr, "%s: ", settings.invocation_name);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  if (errnum != 0) {
    fprintf(stderr, ": %s", strerror(errnum));
  }
  fputc('\n', stderr);
  fflush(stderr);
  if (status != 0) {
    exit(status);
  }
}

void* alloc_or_die(size_t size) {
  void* block = malloc(size);
  if (block == nullptr && size == 0) {
    block = malloc(1);
  }
  if (block == nullptr) {
    report(exhausted_memory_status, 0, "memory exhausted");
  }
  return block;
}
