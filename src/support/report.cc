// The one diagnostic routine, and allocation that ends the run on failure.
#include "support/support.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "support/run_settings.h"

namespace {

// The run takes its character set from the environment only once a name
// shows a byte outside ASCII: a run that prints none never reads it.
void read_character_set() {
  static bool read = false;
  if (!read) {
    setlocale(LC_CTYPE, "");
    read = true;
  }
}

// Characters that could make a name look like another one, or reorder what
// follows it on the screen: C1 controls, the bidirectional marks,
// embeddings, overrides and isolates, and the characters that show nothing
// (zero-width spaces and joiners, invisible operators, the byte-order mark,
// the soft hyphen), and the noncharacters, which C libraries that know no
// table of assigned characters take as printable.
bool is_unsafe_character(wint_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xfeff || (c >= 0xfdd0 && c <= 0xfdef) ||
         (c & 0xfffe) == 0xfffe;
}

// The length of the printable character that starts `text` (of `left`
// bytes), or 0 when its first byte must be escaped: a control character, a
// backslash (doubled, so that no escaped name reads as another one), with
// `quote` an apostrophe, a byte that is no character in the current locale,
// or an unsafe one.
size_t printable_length(const char* text, size_t left, bool quote) {
  unsigned char c = static_cast<unsigned char>(*text);
  if (c < 0x80) {
    return c >= 0x20 && c != 0x7f && c != '\\' && !(quote && c == '\'') ? 1 : 0;
  }
  read_character_set();
  mbstate_t state;
  memset(&state, 0, sizeof state);
  wchar_t character;
  size_t length = mbrtowc(&character, text, left, &state);
  if (length == 0 || length > left || !iswprint(static_cast<wint_t>(character)) ||
      is_unsafe_character(static_cast<wint_t>(character))) {
    return 0;
  }
  return length;
}

}  // namespace

void print_shown(FILE* stream, const char* text, size_t length, bool quote) {
  static const char named[] = "abtnvfr";  // \a (7) to \r (13)
  size_t start = 0;
  size_t i = 0;
  while (i < length) {
    size_t printable = printable_length(text + i, length - i, quote);
    if (printable > 0) {
      i += printable;
      continue;
    }
    fwrite(text + start, 1, i - start, stream);
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '\'') {
      fputc('\\', stream);
      fputc(static_cast<char>(c), stream);
    } else if (c >= '\a' && c <= '\r') {
      fputc('\\', stream);
      fputc(named[c - '\a'], stream);
    } else {
      fprintf(stream, "\\%03o", c);
    }
    start = ++i;
  }
  fwrite(text + start, 1, length - start, stream);
}

void vprint_shown(FILE* stream, const char* format, va_list arguments) {
  // The message is formatted first, so that names in it are shown escaped;
  // one that does not fit the buffer is allocated, or shown cut to the
  // buffer when even that fails.
  char room[512];
  va_list again;
  va_copy(again, arguments);
  int length = vsnprintf(room, sizeof room, format, arguments);
  char* message = room;
  if (length >= static_cast<int>(sizeof room)) {
    message = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (message != nullptr) {
      vsnprintf(message, static_cast<size_t>(length) + 1, format, again);
    } else {
      message = room;
      length = sizeof room - 1;
    }
  }
  va_end(again);
  if (length > 0) {
    print_shown(stream, message, static_cast<size_t>(length));
  }
  if (message != room) {
    free(message);
  }
}

void report(int status, int errnum, const char* format, ...) {
  fflush(stdout);
  print_shown(stderr, settings.invocation_name, strlen(settings.invocation_name));
  fputs(": ", stderr);
  va_list arguments;
  va_start(arguments, format);
  vprint_shown(stderr, format, arguments);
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
