/* The engine's C interface, as the packet-tunnel provider calls it.
 *
 *   brimlet_set_connected_callback(on_ready);
 *   brimlet_set_write_flush_callback(flush_fn);   // optional
 *   brimlet_set_read_ready_callback(ready_fn);     // optional
 *   brimlet_set_cluster_enabled(true);
 *   int32_t rc = brimlet_start(123, read_fn, self, write_fn, self, 1400, "203.0.113.7", 443,
 *                              auth, cc_rx, cc_tx, device_id, "api.example.com:443",
 *                              "1.1.1.1", "smart", "info", 1087, 1086, assets, cidrs, false);
 *
 * Texts are NUL-terminated UTF-8 owned by the caller (the engine copies them); NULL and text
 * that is not UTF-8 count as absent. `brimlet_start` runs the engine on the calling thread
 * and returns only when the engine ends: 0 after a clean end, 1 when the start failed. The
 * setters may be called from any thread at any time, also before the first start. */
#ifndef BRIMLET_BRIMLET_H
#define BRIMLET_BRIMLET_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRIMLET_EXPORT __attribute__((visibility("default")))

/* (context, buffer, capacity) -> bytes of one packet, 0 for none now, negative on failure.
 * Called only from the engine's packet reader thread; it may block. */
typedef int32_t (*brimlet_read_fn)(void *ctx, uint8_t *buf, int32_t cap);
/* (context, packet, length) -> negative on failure. Called on the engine thread. */
typedef int32_t (*brimlet_write_fn)(void *ctx, const uint8_t *buf, int32_t len);
/* (context) -> nothing. Called on the engine thread, with the write context, after the last
 * write_fn call of the packets the engine had ready at once: a caller that gathers written
 * packets hands them to the system now, as one batch. */
typedef void (*brimlet_flush_fn)(void *ctx);
/* (read context) -> how many packets read_fn would return now without waiting (at least 0).
 * Called only from the engine's packet reader thread, between read_fn calls: the reader
 * hands packets on together while more are at hand, and each at once otherwise. */
typedef int32_t (*brimlet_ready_fn)(void *ctx);
/* Called once per start, on the engine thread, when the engine is ready. */
typedef void (*brimlet_connected_fn)(void);

BRIMLET_EXPORT int32_t brimlet_start(uint16_t rt_id, brimlet_read_fn read_fn, void *read_ctx,
                                     brimlet_write_fn write_fn, void *write_ctx, int32_t mtu,
                                     const char *server_ip, uint16_t server_port,
                                     const char *auth, int64_t cc_rx, int64_t cc_tx,
                                     const char *device_id, const char *api_endpoint,
                                     const char *dns_servers, const char *mode,
                                     const char *log_level, uint16_t http_proxy_port,
                                     uint16_t socks_proxy_port, const char *asset_dir,
                                     const char *direct_ip_cidrs, bool fastest_mode);

BRIMLET_EXPORT void brimlet_set_connected_callback(brimlet_connected_fn callback);
/* For the starts that follow; NULL (the default) for a caller whose write_fn passes each packet on
 * at once. */
BRIMLET_EXPORT void brimlet_set_write_flush_callback(brimlet_flush_fn callback);
/* For the starts that follow; NULL (the default): the reader hands each packet on by itself. */
BRIMLET_EXPORT void brimlet_set_read_ready_callback(brimlet_ready_fn callback);
BRIMLET_EXPORT void brimlet_set_fastest_mode(bool enabled);
BRIMLET_EXPORT void brimlet_set_cluster_enabled(bool enabled);
BRIMLET_EXPORT void brimlet_notify_network_change(void);

#ifdef __cplusplus
}
#endif

#endif
