// The authentication of a node link: one HTTP/3 request (nghttp3 over our own QUIC streams)
// that must be answered with status 233. Afterwards only raw QUIC streams are used, but the
// HTTP/3 control and QPACK streams of both sides are critical for the connection's life: ours
// stay open (closing one would be a connection error at the node) and the node's are read
// and discarded, by a task that ends with the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "ferrule/connection.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

struct AuthRequest {
  std::string auth;  // a secret: sent never-indexed, never logged
  std::int64_t cc_rx = 0;
  std::string padding;
};

// POST https://hysteria/auth with the lowercase headers "host", "hysteria-auth",
// "hysteria-cc-rx" and "hysteria-padding", no body. Waits for the response head without a
// limit of its own (the caller bounds it). Fails with "认证失败 - 状态码: {}" (the status with
// its reason phrase) or with the text of what broke the exchange.
asio::awaitable<vorn::Result<void, std::string>> do_h3_auth(const ferrule::Connection& conn,
                                                            AuthRequest request);

// "200 OK", "404 Not Found", "233 <unknown status code>".
std::string status_text(int status);

}  // namespace brimlet::hysteria
