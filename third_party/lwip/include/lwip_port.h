/* What our port of lwIP provides beside the stack: its one lock, its checksum, randomness and
 * diagnostics.
 * lwIP keeps global state and runs without an OS layer (NO_SYS), so every call into it,
 * from any thread, is made while holding lwip_port_lock(); the stack checks it on entry. */
#ifndef VORN_LWIP_PORT_H
#define VORN_LWIP_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stack's process-wide lock (not recursive). */
void lwip_port_lock(void);
void lwip_port_unlock(void);
/* Whether the calling thread holds the lock. */
int lwip_port_lock_held(void);

/* The stack's checksum routine (LWIP_CHKSUM): the ones' complement sum of the words as they
 * lie in memory, folded and not inverted, word-at-a-time rather than lwIP's 16 bits a step. */
uint16_t lwip_port_chksum(const void* data, int len);

/* Uniform random bits from the kernel. */
uint32_t lwip_port_rand(void);

/* printf-style diagnostics to stderr (only with LWIP_DEBUG). */
void lwip_port_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* A broken invariant of the stack: reports and aborts. */
void lwip_port_assert(const char* message, int line, const char* file) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* VORN_LWIP_PORT_H */
