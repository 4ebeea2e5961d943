// The one diagnostic routine, and allocation that ends the run on failure.
#include "support/support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/run_settings.h"

namespace {

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

}  // namespace

void print_shown(FILE* stream, const char* text, size_t length) {
  bool escaping = false;
  for (size_t i = 0; i < length && !escaping; ++i) {
    escaping = is_control(static_cast<unsigned char>(text[i]));
  }
  if (!escaping) {
    fwrite(text, 1, length, stream);
    return;
  }
  static const char named[] = "abtnvfr";  // \a (7) to \r (13)
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      fputs("\\\\", stream);
    } else if (c >= '\a' && c <= '\r') {
      fputc('\\', stream);
      fputc(named[c - '\a'], stream);
    } else if (is_control(c)) {
      fprintf(stream, "\\%03o", c);
    } else {
      fputc(c, stream);
    }
  }
}

void report(int status, int errnum, const char* format, ...) {
  fflush(stdout);
  print_shown(stderr, settings.invocation_name, strlen(settings.invocation_name));
  fputs(": ", stderr);
  // The message is formatted first, so that names in it are shown escaped;
  // one that does not fit the buffer is allocated, or printed as it is when
  // even that fails.
  char room[512];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(room, sizeof room, format, arguments);
  va_end(arguments);
  char* message = room;
  if (length >= static_cast<int>(sizeof room)) {
    message = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (message != nullptr) {
      va_start(arguments, format);
      vsnprintf(message, static_cast<size_t>(length) + 1, format, arguments);
      va_end(arguments);
    }
  }
  if (message != nullptr && length >= 0) {
    print_shown(stderr, message, static_cast<size_t>(length));
  } else {
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
  }
  if (message != room) {
    free(message);
  }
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
