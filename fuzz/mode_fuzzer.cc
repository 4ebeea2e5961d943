// Mode expressions on arbitrary text and starting modes, with an allocation
// made to fail at an arbitrary point. Input: two bytes of starting mode, one
// byte choosing the failing allocation (high bit clear: none), then the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/failing_malloc.h"
#include "modes/modes.h"

namespace {

void require(bool holds) {
  if (!holds) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  uint16_t start = static_cast<uint16_t>(data[0] | data[1] << 8);
  int successes = data[2] & 0x80 ? data[2] & 0x0f : -1;
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  text.resize(strlen(text.c_str()));

  arm_failing_malloc(successes);
  mode_spec compiled = parse_mode_spec(text.c_str());
  int live = live_allocations();
  if (compiled.failure != mode_failure::none) {
    disarm_failing_malloc();
    require(compiled.clauses == nullptr);
    require(live == 0);
    require(compiled.failure == mode_failure::invalid || successes >= 0);
    return 0;
  }

  int clauses = 0;
  for (const mode_clause* clause = compiled.clauses; clause != nullptr; clause = clause->next) {
    require(clause->operation == '=' || clause->operation == '+' || clause->operation == '-');
    require((clause->who_bits & ~07777) == 0);
    ++clauses;
  }
  require(clauses == live);

  uint16_t result = apply_mode_spec(start, compiled.clauses);
  require((result & ~07777) == 0);
  require(apply_mode_spec(start, compiled.clauses) == result);
  int octal = octal_value(text.c_str());
  if (octal >= 0) {
    require(clauses == 1 && result == octal);
  }
  release_mode_spec(compiled.clauses);
  require(live_allocations() == 0);
  disarm_failing_malloc();
  return 0;
}
