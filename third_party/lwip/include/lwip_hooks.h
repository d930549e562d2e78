/* lwIP hooks of our port (LWIP_HOOK_FILENAME). */
#ifndef VORN_LWIP_HOOKS_H
#define VORN_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Initial sequence numbers after RFC 6528: a 4-microsecond clock plus a keyed hash of the
   connection's addresses, so that they are neither guessable nor reused by a quick
   reconnection of the same four-tuple. lwIP's own choice is a counter. */
u32_t lwip_port_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                        u16_t remote_port);
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  lwip_port_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))

#ifdef __cplusplus
}
#endif

#endif /* VORN_LWIP_HOOKS_H */
