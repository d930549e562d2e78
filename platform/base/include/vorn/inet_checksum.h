// The Internet checksum's ones' complement sum (RFC 1071), shared by the TUN packet flow and
// the userspace TCP/IP stack. C-compatible: lwIP's C sources use it as their checksum routine.
#ifndef VORN_INET_CHECKSUM_H
#define VORN_INET_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// The ones' complement sum of the 16-bit words as they lie in memory from `data` on, folded
// to 16 bits and not inverted. A trailing odd byte is the first byte of a word whose second
// is zero. The words are read in host order, so on a little-endian host the result is the
// byte swap of the sum in network order (RFC 1071 §2(B)); alignment does not matter.
static inline uint16_t vorn_ones_sum(const void* data, size_t len) {
  const unsigned char* d = (const unsigned char*)data;
  // Eight bytes at a time, each split into its 32-bit halves, into four independent
  // accumulators: a 64-bit accumulator gains under 2^33 per step, so no carry is lost below
  // 2^36 bytes. Folding the halves' sum later gives what 16-bit additions give.
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    uint64_t w0, w1, w2, w3;
    memcpy(&w0, d + i, 8);
    memcpy(&w1, d + i + 8, 8);
    memcpy(&w2, d + i + 16, 8);
    memcpy(&w3, d + i + 24, 8);
    a0 += (w0 & 0xffffffffu) + (w0 >> 32);
    a1 += (w1 & 0xffffffffu) + (w1 >> 32);
    a2 += (w2 & 0xffffffffu) + (w2 >> 32);
    a3 += (w3 & 0xffffffffu) + (w3 >> 32);
  }
  uint64_t acc = a0 + a1 + a2 + a3;
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    memcpy(&w, d + i, 4);
    acc += w;
  }
  if (i + 2 <= len) {
    uint16_t w;
    memcpy(&w, d + i, 2);
    acc += w;
    i += 2;
  }
  if (i < len) {
    uint16_t w = 0;
    memcpy(&w, d + i, 1);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return (uint16_t)acc;
}

#ifdef __cplusplus
}
#endif

#endif  // VORN_INET_CHECKSUM_H
