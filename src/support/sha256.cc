// SHA-256, from FIPS 180-4: the portable compression of section 6.2.2, and
// the same with the x86 SHA instructions.
#include "support/sha256.h"

#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// The constants of section 4.2.2: the first 32 bits of the fractional
// parts of the cube roots of the first 64 primes.
const uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotate(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline uint32_t big_endian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Section 6.2.2, once per 64-byte block.
void compress_portable(uint32_t h[8], const unsigned char* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      w[t] = big_endian(blocks + 4 * t);
    }
    for (int t = 16; t < 64; ++t) {
      uint32_t s0 = rotate(w[t - 15], 7) ^ rotate(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = rotate(w[t - 2], 17) ^ rotate(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
      uint32_t t1 =
          hh + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
      uint32_t t2 = (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

#if defined(__x86_64__)

// The same with the SHA extensions: the state as ABEF and CDGH, four rounds
// per sha256rnds2 pair, the message schedule by sha256msg1 and sha256msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_instructions(uint32_t h[8],
                                                                       const unsigned char* blocks,
                                                                       size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i state0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));      // DCBA
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));  // HGFE
  __m128i tmp = _mm_shuffle_epi32(state0, 0xB1);                              // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                   // EFGH
  state0 = _mm_alignr_epi8(tmp, state1, 8);                                   // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                // CDGH

  for (; count > 0; --count, blocks += 64) {
    __m128i abef = state0;
    __m128i cdgh = state1;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                byte_swap);
    }
    // Sixteen groups of four rounds; msg[] holds the schedule's words four
    // at a time, each group's taken from the four groups before it.
    for (int i = 0; i < 16; ++i) {
      __m128i current = msg[i & 3];
      __m128i rounds =
          _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * i)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, rounds);
      if (i >= 3 && i < 15) {
        __m128i& next = msg[(i + 1) & 3];
        __m128i shifted = _mm_alignr_epi8(current, msg[(i - 1) & 3], 4);
        next = _mm_sha256msg2_epu32(_mm_add_epi32(next, shifted), current);
      }
      state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(rounds, 0x0E));
      if (i >= 1 && i < 13) {
        __m128i& older = msg[(i - 1) & 3];
        older = _mm_sha256msg1_epu32(older, current);
      }
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

bool processor_has_instructions() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSE4_1) == 0 || (c & bit_SSSE3) == 0) {
    return false;
  }
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_SHA) != 0;
}

#endif

void compress(uint32_t h[8], const unsigned char* blocks, size_t count) {
#if defined(__x86_64__)
  if (sha256_uses_instructions()) {
    compress_instructions(h, blocks, count);
    return;
  }
#endif
  compress_portable(h, blocks, count);
}

}  // namespace

bool sha256_uses_instructions() {
#if defined(__x86_64__)
  static int known = -1;
  if (known < 0) {
    const char* forced = getenv("PLACE_SHA256");
    known = (forced == nullptr || strcmp(forced, "portable") != 0) && processor_has_instructions();
  }
  return known == 1;
#else
  return false;
#endif
}

void sha256_add(sha256_state* state, const void* bytes, size_t size) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  state->length += size;
  if (state->used > 0) {
    size_t taken = size < 64 - state->used ? size : 64 - state->used;
    memcpy(state->block + state->used, in, taken);
    state->used += taken;
    in += taken;
    size -= taken;
    if (state->used < 64) {
      return;
    }
    compress(state->h, state->block, 1);
    state->used = 0;
  }
  compress(state->h, in, size / 64);
  in += size / 64 * 64;
  state->used = size % 64;
  memcpy(state->block, in, state->used);
}

void sha256_finish(sha256_state* state, char hex[65]) {
  // Section 5.1.1: a 1 bit, zeros to 56 bytes of the block, the length in
  // bits as 64 bits, big-endian.
  uint64_t bits = state->length * 8;
  unsigned char padding[72] = {0x80};
  size_t pad = (state->used < 56 ? 56 : 120) - state->used;
  for (int i = 0; i < 8; ++i) {
    padding[pad + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  }
  sha256_add(state, padding, pad + 8);
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    unsigned char byte = static_cast<unsigned char>(state->h[i / 4] >> (24 - 8 * (i % 4)));
    hex[2 * i] = digits[byte >> 4];
    hex[2 * i + 1] = digits[byte & 15];
  }
  hex[64] = '\0';
}
