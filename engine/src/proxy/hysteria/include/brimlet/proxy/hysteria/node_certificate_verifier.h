// The server-certificate check of every QUIC link of the tunnel client (node links, fastest-mode
// probes, the API link): the chain must lead to a trusted root, name what was dialled (a node's
// IP address as an IP SAN, the API server's host name) and be valid now. Signatures are checked
// by GnuTLS inside the handshake; QUIC runs TLS 1.3 only.
//
//   auto verifier = NodeCertificateVerifier::system();          // production
//   auto test = NodeCertificateVerifier::with_roots(ca_pem);    // a test CA, only this way
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ferrule/proto/crypto/tls.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

class NodeCertificateVerifier final : public ferrule::proto::crypto::ServerCertVerifier {
 public:
  // The system trust store.
  static vorn::Result<std::shared_ptr<const NodeCertificateVerifier>, std::string> system();
  // Only the given PEM roots.
  static vorn::Result<std::shared_ptr<const NodeCertificateVerifier>, std::string> with_roots(
      std::string_view ca_pem);

  vorn::Result<void, std::string> verify(std::span<const ferrule::proto::Bytes> chain,
                                         std::string_view server_name) const override;

  // "NodeCertificateVerifier { roots: system }" or "... { roots: given }".
  std::string debug_string() const;

 private:
  NodeCertificateVerifier(std::shared_ptr<ferrule::proto::crypto::TrustStoreVerifier> inner,
                          bool system)
      : inner_(std::move(inner)), system_(system) {}

  std::shared_ptr<ferrule::proto::crypto::TrustStoreVerifier> inner_;
  bool system_;
};

}  // namespace brimlet::hysteria
