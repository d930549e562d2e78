/* The compiler and platform glue lwIP asks of its port: x86_64/aarch64 Linux, gcc or clang. */
#ifndef VORN_LWIP_ARCH_CC_H
#define VORN_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define BYTE_ORDER BIG_ENDIAN
#else
#define BYTE_ORDER LITTLE_ENDIAN
#endif

#define PACK_STRUCT_STRUCT __attribute__((packed))

/* The C library's errno values, so that err_t maps onto them. */
#define LWIP_ERRNO_STDINCLUDE 1

#include "lwip_port.h"

#define LWIP_RAND() lwip_port_rand()

/* Diagnostics only matter with LWIP_DEBUG; an assertion is a broken invariant of the stack
   itself and is not survivable, so it reports and aborts. Release builds drop the checks. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    lwip_port_diag x;         \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert((x), __LINE__, __FILE__)
#ifdef NDEBUG
#define LWIP_NOASSERT
#endif

#endif /* VORN_LWIP_ARCH_CC_H */
