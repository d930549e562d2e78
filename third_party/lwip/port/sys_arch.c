/* Our port of lwIP to Linux without an OS layer: the clock, the one lock, randomness,
 * diagnostics and the sequence-number hook. */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "lwip/ip_addr.h"
#include "lwip/sys.h"
#include "lwip_hooks.h"
#include "lwip_port.h"
#include "vorn/inet_checksum.h"

/* Milliseconds since an arbitrary monotonic start, cut to 32 bits, so the value wraps after about
   49.7 days (2^32 ms). */
u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

/* Zero or negative lengths give 0 without calling vorn_ones_sum. */
uint16_t lwip_port_chksum(const void* data, int len) { return len > 0 ? vorn_ones_sum(data, (size_t)len) : 0; }

static pthread_mutex_t stack_lock = PTHREAD_MUTEX_INITIALIZER;
/* Thread-local, so lwip_port_lock_held reports only whether the calling thread holds the mutex;
   while another thread holds it, this thread still reads 0. */
static _Thread_local int stack_lock_held;

void lwip_port_lock(void) {
  pthread_mutex_lock(&stack_lock);
  stack_lock_held = 1;
}

void lwip_port_unlock(void) {
  /* Cleared before unlocking, so this thread never reads 1 once it no longer owns the mutex. */
  stack_lock_held = 0;
  pthread_mutex_unlock(&stack_lock);
}

int lwip_port_lock_held(void) { return stack_lock_held; }

/* Loops because getrandom may return fewer bytes than asked for; EINTR is retried and any other
   error aborts through lwip_port_assert, which does not return. */
static void random_bytes(void* out, size_t len) {
  unsigned char* p = (unsigned char*)out;
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      lwip_port_assert("getrandom failed", __LINE__, __FILE__);
    }
    p += n;
    len -= (size_t)n;
  }
}

uint32_t lwip_port_rand(void) {
  uint32_t v;
  random_bytes(&v, sizeof v);
  return v;
}

void lwip_port_diag(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

void lwip_port_assert(const char* message, int line, const char* file) {
  fprintf(stderr, "lwIP assertion \"%s\" failed at line %d in %s\n", message, line, file);
  fflush(stderr);
  /* The flush comes first so the message reaches stderr before the process ends. */
  abort();
}

/* SipHash-2-4 (Aumasson and Bernstein) as the keyed hash of RFC 6528. */
#define ROTL(x, b) (uint64_t)(((x) << (b)) | ((x) >> (64 - (b))))
#define SIPROUND(v0, v1, v2, v3) \
  do {                           \
    v0 += v1;                    \
    v1 = ROTL(v1, 13);           \
    v1 ^= v0;                    \
    v0 = ROTL(v0, 32);           \
    v2 += v3;                    \
    v3 = ROTL(v3, 16);           \
    v3 ^= v2;                    \
    v0 += v3;                    \
    v3 = ROTL(v3, 21);           \
    v3 ^= v0;                    \
    v2 += v1;                    \
    v1 = ROTL(v1, 17);           \
    v1 ^= v2;                    \
    v2 = ROTL(v2, 32);           \
  } while (0)

/* Reads bytes as little-endian whatever the host order: bytes 01 02 … 08 give 0x0807060504030201. */
static uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

static uint64_t siphash24(const uint64_t key[2], const unsigned char* in, size_t len) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  /* Whole 8-byte words are absorbed first; the last block packs the 0 to 7 leftover bytes with the
     length's low byte on top. For len 12: one word, then four bytes plus 12<<56. */
  size_t full = len - len % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = load_le64(in + i);
    v3 ^= m;
    SIPROUND(v0, v1, v2, v3);
    SIPROUND(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t b = (uint64_t)len << 56;
  for (size_t i = 0; i < len % 8; ++i) b |= (uint64_t)in[full + i] << (8 * i);
  v3 ^= b;
  SIPROUND(v0, v1, v2, v3);
  SIPROUND(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) SIPROUND(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

/* pthread_once makes one key per process, even when several threads make their first call
   together. */
static pthread_once_t isn_key_once = PTHREAD_ONCE_INIT;
static uint64_t isn_key[2];

static void make_isn_key(void) { random_bytes(isn_key, sizeof isn_key); }

static size_t put_addr(unsigned char* out, const ip_addr_t* addr) {
  if (IP_IS_V6(addr)) {
    memcpy(out, ip_2_ip6(addr)->addr, 16);
    return 16;
  }
  memcpy(out, &ip_2_ip4(addr)->addr, 4);
  return 4;
}

u32_t lwip_port_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                        u16_t remote_port) {
  /* 36 bytes is the IPv6 worst case: 16 + 2 + 16 + 2. Ports are copied in the byte order they are
     passed in. */
  unsigned char tuple[36];
  size_t n = 0;
  struct timespec ts;

  pthread_once(&isn_key_once, make_isn_key);
  n += put_addr(tuple + n, local_ip);
  memcpy(tuple + n, &local_port, 2);
  n += 2;
  n += put_addr(tuple + n, remote_ip);
  memcpy(tuple + n, &remote_port, 2);
  n += 2;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  /* Counts 4-microsecond ticks, so one second adds 250000. The hash offset stays fixed for a given
     tuple, so that tuple's numbers rise with time. */
  u32_t ticks = (u32_t)(((uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u) / 4u);
  return ticks + (u32_t)siphash24(isn_key, tuple, n);
}
