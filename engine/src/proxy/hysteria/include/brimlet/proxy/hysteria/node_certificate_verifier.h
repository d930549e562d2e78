// The server-certificate check of every QUIC link of the tunnel client (node links, fastest-mode
// probes, the API link): the chain must lead to a trusted root, name what was dialled (a node's
// IP address as an IP SAN, the API server's host name) and be valid now. Signatures are checked
// by GnuTLS inside the handshake; QUIC runs TLS 1.3 only.
//
//   auto verifier = NodeCertificateVerifier::system_read_ahead();   // production
//   auto test = NodeCertificateVerifier::with_roots(ca_pem);        // a test CA, only this way
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ferrule/proto/crypto/tls.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

class NodeCertificateVerifier final : public ferrule::proto::crypto::ServerCertVerifier {
 public:
  using Roots = vorn::Result<std::shared_ptr<ferrule::proto::crypto::TrustStoreVerifier>, std::string>;

  // The system trust store, read on a thread of its own from now on. Its hundred and more
  // roots take tens of milliseconds to read, time that a start spends better on building the
  // engine and sending its first flight: the store is first needed when the node's
  // certificate arrives, a round trip later. A verify waits for the reading to end; a store
  // that could not be read refuses every chain, with the reason.
  static std::shared_ptr<const NodeCertificateVerifier> system_read_ahead();
  // Only the given PEM roots.
  static vorn::Result<std::shared_ptr<const NodeCertificateVerifier>, std::string> with_roots(
      std::string_view ca_pem);
  // The roots that `load` reads on a thread of its own (what system_read_ahead is made of).
  static std::shared_ptr<const NodeCertificateVerifier> read_ahead(std::function<Roots()> load, bool system);

  vorn::Result<void, std::string> verify(std::span<const ferrule::proto::Bytes> chain,
                                         std::string_view server_name) const override;

  // "NodeCertificateVerifier { roots: system }" or "... { roots: given }".
  std::string debug_string() const;

 private:
  NodeCertificateVerifier(std::shared_future<Roots> roots, bool system)
      : roots_(std::move(roots)), system_(system) {}

  std::shared_future<Roots> roots_;
  bool system_;
};

}  // namespace brimlet::hysteria
