/* lwIP as the tunnel's userspace stack: it terminates every TCP connection and UDP flow that
 * the system routes into the TUN device. One network interface without a link layer, IPv4
 * and IPv6, TCP and UDP on the raw callback API, driven from one thread under one lock. */
#ifndef VORN_LWIPOPTS_H
#define VORN_LWIPOPTS_H

#include "lwip_port.h"

/* ---- system ---------------------------------------------------------------------------- */
#define NO_SYS 1
#define LWIP_TIMERS 1
/* Callers hold lwip_port_lock(); the stack itself protects nothing. */
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_ASSERT_CORE_LOCKED() \
  LWIP_ASSERT("lwIP entered without the stack lock", lwip_port_lock_held())
#define LWIP_HOOK_FILENAME "lwip_hooks.h"

/* Every flow entering the stack is ours, whatever its destination (see lwip.patch). */
#define LWIP_TUN_CATCHALL 1
/* What any packet makes the stack do stays defined (see lwip.patch). */
#define LWIP_INPUT_HARDENING 1

/* ---- memory: the C heap for everything, so that nothing runs out of a fixed pool and the
 * sanitizers see every buffer --------------------------------------------------------------- */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0

/* ---- interface ------------------------------------------------------------------------- */
#define LWIP_SINGLE_NETIF 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* ---- IP -------------------------------------------------------------------------------- */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define IP_FORWARD 0
#define IP_DEFAULT_TTL 64
/* The system fragments UDP datagrams larger than the tunnel's MTU. */
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 256
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* 64-bit pointers do not fit the fragment header that lwIP would reuse for its helper. */
#define IPV6_FRAG_COPYHEADER 1
/* No ICMP for IPv4: with every destination accepted, the stack would answer pings for hosts
   it is not. IPv6 cannot do without ICMPv6 (lwIP's IPv6 input reports malformed headers
   through it). */
#define LWIP_ICMP 0
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_ND6_QUEUEING 0

/* ---- UDP ------------------------------------------------------------------------------- */
#define LWIP_UDP 1
#define LWIP_UDPLITE 0

/* ---- TCP: large windows, so that one connection can fill a fast link over the loopback
 * round trip of the tunnel --------------------------------------------------------------- */
#define LWIP_TCP 1
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* Only the netconn API reads the low-water mark; it must stay below 16 bits. */
#define TCP_SNDLOWAT (32 * 1024)
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
/* The send window holds hundreds of segments: tcp_output appends without walking them
   (see lwip.patch). */
#define LWIP_TCP_UNACKED_TAIL 1
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 255
#define TCP_OVERSIZE TCP_MSS
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_CHKSUM lwip_port_chksum

/* ---- APIs: the raw callback API only --------------------------------------------------- */
#define LWIP_CALLBACK_API 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

/* ---- statistics and debugging ------------------------------------------------------------ */
#define LWIP_STATS 0
#define MIB2_STATS 0

#endif /* VORN_LWIPOPTS_H */
