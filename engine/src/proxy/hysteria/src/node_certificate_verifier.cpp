/*
 * Builds certificate verifiers for node links, with the root store held as a shared future. The
 * system store is read on a background thread started at construction, while given PEM roots are
 * parsed at once and wrapped in a future that is already ready. verify waits on that future the
 * first time it is used, so a handshake that starts before the read finishes waits for it. If the
 * system read fails, every later verification fails with the load error's text.
 */
#include "brimlet/proxy/hysteria/node_certificate_verifier.h"

#include <system_error>

namespace brimlet::hysteria {

using ferrule::proto::crypto::TrustStoreVerifier;

namespace {

// Wraps a result that is already computed in a ready shared future, so given roots and the
// fallback without a thread have the same type as the background read.
std::shared_future<NodeCertificateVerifier::Roots> ready(NodeCertificateVerifier::Roots roots) {
  std::promise<NodeCertificateVerifier::Roots> promise;
  promise.set_value(std::move(roots));
  return promise.get_future().share();
}

}  // namespace

std::shared_ptr<const NodeCertificateVerifier> NodeCertificateVerifier::system_read_ahead() {
  return read_ahead([]() -> Roots { return TrustStoreVerifier::system(); }, true);
}

vorn::Result<std::shared_ptr<const NodeCertificateVerifier>, std::string>
NodeCertificateVerifier::with_roots(std::string_view ca_pem) {
  auto inner = TrustStoreVerifier::with_roots(ca_pem);
  if (!inner) return vorn::err(std::move(inner).error());
  return std::shared_ptr<const NodeCertificateVerifier>(new NodeCertificateVerifier(ready(std::move(inner)), false));
}

std::shared_ptr<const NodeCertificateVerifier> NodeCertificateVerifier::read_ahead(std::function<Roots()> load,
                                                                                   bool system) {
  std::shared_future<Roots> roots;
  try {
    // The future of std::async waits for its thread when its last copy goes: a verifier
    // dropped early still ends only after the reading.
    roots = std::async(std::launch::async, load).share();
  } catch (const std::system_error&) {
    roots = ready(load());  // no thread to be had: read them here
  }
  return std::shared_ptr<const NodeCertificateVerifier>(new NodeCertificateVerifier(std::move(roots), system));
}

vorn::Result<void, std::string> NodeCertificateVerifier::verify(
    std::span<const ferrule::proto::Bytes> chain, std::string_view server_name) const {
  // get() blocks the calling thread until the read has finished; after that, every call returns
  // the same stored result without reading again.
  const Roots& roots = roots_.get();
  if (!roots) return vorn::err("系统证书库加载失败: " + roots.error());
  return (*roots)->verify(chain, server_name);
}

std::string NodeCertificateVerifier::debug_string() const {
  return std::string("NodeCertificateVerifier { roots: ") + (system_ ? "system" : "given") + " }";
}

}  // namespace brimlet::hysteria
