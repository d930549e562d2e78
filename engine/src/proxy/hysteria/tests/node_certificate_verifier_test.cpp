// The node verifier whose roots are read on a thread of their own: a verify waits for the
// reading and then judges as a verifier with those roots read at once would; a reading that
// failed refuses every chain with its reason.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "brimlet/proxy/hysteria/node_certificate_verifier.h"
#include "vorn/file_io.h"
#include "vorn/peers/test_pki.h"

namespace brimlet::hysteria {
namespace {

using ferrule::proto::Bytes;
using ferrule::proto::crypto::TrustStoreVerifier;
using Roots = NodeCertificateVerifier::Roots;

// The DER certificate of a PEM file, as a handshake hands it over.
Bytes der_of(const std::string& pem_file) {
  auto pem = vorn::read_file(pem_file);
  if (!pem) return {};
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(pem->data()), static_cast<unsigned>(pem->size())};
  gnutls_datum_t out{};
  if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &out) < 0) return {};
  std::vector<std::uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return Bytes(std::move(der));
}

Roots test_roots() { return TrustStoreVerifier::with_roots(vorn::peers::TestPki::process_pki().ca_pem()); }

TEST(NodeCertificateVerifier, RootsReadAheadJudgeAsRootsReadAtOnce) {
  const auto& certs = vorn::peers::TestPki::process_certs();
  auto at_once = NodeCertificateVerifier::with_roots(vorn::peers::TestPki::process_pki().ca_pem());
  ASSERT_TRUE(at_once.has_value());
  const auto ahead = NodeCertificateVerifier::read_ahead(test_roots, false);
  struct Case {
    const char* what;
    const vorn::peers::CertFiles& leaf;
    std::string_view name;
    bool accepted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"good leaf, its IP", certs.good, "127.0.0.1", true},
      {"good leaf, another IP", certs.good, "10.9.9.9", false},
      {"expired leaf", certs.expired, "127.0.0.1", false},
      {"leaf of another issuer", certs.self_signed, "127.0.0.1", false},
      // The whole name is checked: what stands before a NUL is not the name.
      {"good leaf, its IP and a NUL", certs.good, "127.0.0.1\0.evil.test"sv, false},
      {"good leaf, its name and a NUL", certs.good, "localhost\0.evil.test"sv, false},
  };
  for (const Case& c : cases) {
    const Bytes chain[] = {der_of(c.leaf.cert_file)};
    ASSERT_FALSE(chain[0].empty()) << c.what;
    const auto expected = (*at_once)->verify(chain, c.name);
    const auto got = ahead->verify(chain, c.name);
    EXPECT_EQ(got.has_value(), c.accepted) << c.what;
    EXPECT_EQ(got.has_value(), expected.has_value()) << c.what;
    if (!got && !expected) {
      EXPECT_EQ(got.error(), expected.error()) << c.what;
    }
  }
}

TEST(NodeCertificateVerifier, VerifyWaitsForTheReading) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto ahead = NodeCertificateVerifier::read_ahead(
      [released] {
        released.wait();
        return test_roots();
      },
      true);
  const Bytes chain[] = {der_of(vorn::peers::TestPki::process_certs().good.cert_file)};
  auto verdict = std::async(std::launch::async, [&] { return ahead->verify(chain, "127.0.0.1"); });
  // The roots are not read yet, so no verdict can be either.
  EXPECT_EQ(verdict.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "a verdict came before the roots were read";
  release.set_value();
  EXPECT_TRUE(verdict.get().has_value());
}

TEST(NodeCertificateVerifier, RootsThatCouldNotBeReadRefuseEveryChain) {
  const auto ahead =
      NodeCertificateVerifier::read_ahead([]() -> Roots { return vorn::err(std::string("no such file")); }, true);
  const Bytes chain[] = {der_of(vorn::peers::TestPki::process_certs().good.cert_file)};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = ahead->verify(chain, "127.0.0.1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "系统证书库加载失败: no such file");
  }
  EXPECT_EQ(ahead->debug_string(), "NodeCertificateVerifier { roots: system }");
}

}  // namespace
}  // namespace brimlet::hysteria
