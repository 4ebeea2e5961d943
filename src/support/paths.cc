// Path helpers.
#include "support/support.h"

#include <string.h>

bool is_existing_directory(const char* path) {
  struct stat status;
  return stat_retrying(path, &status) == 0 && S_ISDIR(status.st_mode);
}

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}
