#include "brimlet/proxy/hysteria/node_certificate_verifier.h"

namespace brimlet::hysteria {

using ferrule::proto::crypto::TrustStoreVerifier;

vorn::Result<std::shared_ptr<const NodeCertificateVerifier>, std::string>
NodeCertificateVerifier::system() {
  auto inner = TrustStoreVerifier::system();
  if (!inner) return vorn::err(std::move(inner).error());
  return std::shared_ptr<const NodeCertificateVerifier>(
      new NodeCertificateVerifier(std::move(*inner), true));
}

vorn::Result<std::shared_ptr<const NodeCertificateVerifier>, std::string>
NodeCertificateVerifier::with_roots(std::string_view ca_pem) {
  auto inner = TrustStoreVerifier::with_roots(ca_pem);
  if (!inner) return vorn::err(std::move(inner).error());
  return std::shared_ptr<const NodeCertificateVerifier>(
      new NodeCertificateVerifier(std::move(*inner), false));
}

vorn::Result<void, std::string> NodeCertificateVerifier::verify(
    std::span<const ferrule::proto::Bytes> chain, std::string_view server_name) const {
  return inner_->verify(chain, server_name);
}

std::string NodeCertificateVerifier::debug_string() const {
  return std::string("NodeCertificateVerifier { roots: ") + (system_ ? "system" : "given") + " }";
}

}  // namespace brimlet::hysteria
