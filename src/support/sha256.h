// SHA-256 (FIPS 180-4) of the bytes a run places, for a record of them: the
// processor's SHA instructions where it has them (chosen at run time), the
// portable code elsewhere. No library is needed, so the static builds have
// it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A digest being computed: feed it bytes with sha256_add, then take the
// digest with sha256_finish.
struct sha256_state {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint64_t length = 0;      // bytes added so far
  unsigned char block[64];  // a block not yet full
  size_t used = 0;          // its bytes
};

// Adds `size` bytes at `bytes` to the digest.
void sha256_add(sha256_state* state, const void* bytes, size_t size);

// Writes the digest, 64 lower-case hexadecimal digits and a 0, to `hex`.
// The state is used up.
void sha256_finish(sha256_state* state, char hex[65]);

// Which code computes the blocks: the processor's SHA instructions, unless
// it lacks them or PLACE_SHA256=portable is in the environment (for the
// tests of both). True for the instructions.
bool sha256_uses_instructions();
