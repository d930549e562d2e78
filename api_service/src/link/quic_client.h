// The link's fixed connection parameters (the server's address text and the QUIC client
// configuration) and one connection attempt: address lookup, a fresh endpoint, handshake.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferrule/connection.h"
#include "ferrule/endpoint.h"
#include "ferrule/proto/config.h"
#include "ferrule/proto/crypto/tls.h"
#include "link/link_error.h"
#include "vorn/api/link_settings.h"
#include "vorn/result.h"

namespace vorn::api {

// TLS 1.3 for QUIC with exactly these ALPN protocols and this verifier.
Result<std::shared_ptr<ferrule::proto::crypto::QuicClientConfig>, std::string> make_tls_config(
    std::vector<std::string> alpn, std::shared_ptr<const ferrule::proto::crypto::ServerCertVerifier> verifier);

// The link's transport profile: idle timeout, keep-alive, windows, BBR.
Result<ferrule::proto::TransportConfig, std::string> api_transport(const LinkSettings& settings);

struct Connected {
  ferrule::Endpoint endpoint;
  ferrule::Connection connection;
};

class QuicClient {
 public:
  // The API server is verified against the system's trust store, or only against
  // `trust_roots_pem` when given (tests pass their CA this way).
  static Result<std::shared_ptr<const QuicClient>, std::string> create(
      std::string server_host, LinkSettings settings, const std::optional<std::string>& trust_roots_pem);

  const std::string& server_host() const { return server_host_; }
  const LinkSettings& settings() const { return settings_; }

  // One attempt; every failure leaves nothing behind.
  asio::awaitable<Result<Connected, LinkError>> connect() const;

 private:
  QuicClient(std::string server_host, LinkSettings settings, ferrule::proto::ClientConfig config)
      : server_host_(std::move(server_host)), settings_(std::move(settings)), config_(std::move(config)) {}

  std::string server_host_;
  LinkSettings settings_;
  ferrule::proto::ClientConfig config_;
};

}  // namespace vorn::api
