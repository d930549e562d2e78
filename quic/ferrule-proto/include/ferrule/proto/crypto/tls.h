// TLS 1.3 for QUIC clients on GnuTLS: the client configuration (ALPN protocols and the
// server-certificate verifier) and the verifier itself.
//
// Server names: a DNS name is sent as SNI and checked against the certificate's DNS
// names; an IP literal (the nodes are dialled by address) is not sent as SNI and is
// checked against the certificate's IP addresses.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/crypto/session.h"
#include "vorn/result.h"

namespace ferrule::proto::crypto {

// Decides whether the server's certificate chain is good for the name we dialled.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // `chain` is DER, leaf first; `server_name` is a DNS name or an IP literal. The error
  // text says why the chain was refused.
  virtual vorn::Result<void, std::string> verify(std::span<const Bytes> chain,
                                                 std::string_view server_name) const = 0;
};

// Verification against a set of trusted roots: the system's store in production, or the
// roots a caller passes in (test CAs come in only this way, never from the environment or
// a file that production reads).
class TrustStoreVerifier final : public ServerCertVerifier {
 public:
  // The system trust store.
  static vorn::Result<std::shared_ptr<TrustStoreVerifier>, std::string> system();
  // Only the given PEM roots.
  static vorn::Result<std::shared_ptr<TrustStoreVerifier>, std::string> with_roots(
      std::string_view ca_pem);
  ~TrustStoreVerifier() override;

  vorn::Result<void, std::string> verify(std::span<const Bytes> chain,
                                         std::string_view server_name) const override;

 private:
  struct Impl;
  explicit TrustStoreVerifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// No cipher suite for Initial packets (AES-128-GCM) in the configuration.
struct NoInitialCipherSuite {
  bool specific = false;
  std::string to_string() const {
    return specific ? "invalid cipher suite specified" : "no initial cipher suite found";
  }
  std::string debug_string() const {
    return std::string("NoInitialCipherSuite { specific: ") + (specific ? "true" : "false") + " }";
  }
};

struct TlsClientSettings {
  // Offered in this order; a server that selects none is refused (0x178).
  std::vector<std::string> alpn_protocols;
  std::shared_ptr<const ServerCertVerifier> verifier;
};

class QuicClientConfig final : public ClientConfig {
 public:
  // TLS 1.3 only, middlebox compatibility mode off, AES-GCM and ChaCha20-Poly1305 suites.
  static vorn::Result<std::shared_ptr<QuicClientConfig>, NoInitialCipherSuite> create(
      TlsClientSettings settings);
  ~QuicClientConfig() override;

  vorn::Result<std::unique_ptr<Session>, ConnectError> start_session(
      uint32_t version, std::string_view server_name,
      const TransportParameters& params) const override;

  const TlsClientSettings& settings() const { return settings_; }

  struct Shared;  // the GnuTLS credentials and priorities every session uses

 private:
  QuicClientConfig(TlsClientSettings settings, std::shared_ptr<Shared> shared);
  TlsClientSettings settings_;
  std::shared_ptr<Shared> shared_;
};

// Whether `name` is an IPv4 or IPv6 literal (IPv6 with or without brackets).
bool is_ip_literal(std::string_view name);
// A DNS name as certificates and SNI carry it: 1-253 characters, labels of 1-63 letters,
// digits, hyphens and underscores, no trailing dot needed.
bool is_dns_name(std::string_view name);

}  // namespace ferrule::proto::crypto
