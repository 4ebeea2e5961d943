// malloc and free, wrapped at link time (--wrap) for tests.
#include "common/failing_malloc.h"

#include <stddef.h>

// Tracks a budget of successful allocations and the number of live blocks while armed; otherwise
// both wrappers pass straight through to the real functions.
extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* block);

namespace {
bool armed = false;
int remaining = -1;
int live = 0;
}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  if (!armed) {
    return __real_malloc(size);
  }
  // With a budget of 2, two calls bring it to 0 and the third returns null; -1 matches neither
  // test, so it never runs out.
  if (remaining == 0) {
    return nullptr;
  }
  if (remaining > 0) {
    --remaining;
  }
  void* block = __real_malloc(size);
  if (block != nullptr) {
    ++live;
  }
  return block;
}

extern "C" void __wrap_free(void* block) {
  if (armed && block != nullptr) {
    --live;
  }
  __real_free(block);
}

void arm_failing_malloc(int successes) {
  remaining = successes;
  live = 0;
  armed = true;
}

void disarm_failing_malloc() {
  armed = false;
}

int live_allocations() {
  return live;
}
