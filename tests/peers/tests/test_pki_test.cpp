/*
 * Tests the test PKI. GnuTLS parses each standard leaf to check its names, signer and validity,
 * and the PKI's directory handling is checked on creation and destruction. Real QUIC handshakes
 * against a node server show which leaves a verifying client accepts. Cert wraps a GnuTLS
 * certificate imported from PEM text and frees it in its destructor. The last test runs the PKI
 * executable and checks the files it writes.
 */
#include "vorn/peers/test_pki.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/fixtures.h"
#include "support/subprocess.h"
#include "support/test_client.h"
#include "vorn/peers/node_server.h"

namespace vorn::peers::testing {
namespace {

class Cert {
 public:
  explicit Cert(const std::string& pem) {
    gnutls_x509_crt_init(&crt_);
    // gnutls_datum_t has a non-const data pointer, hence the const_cast. An import failure is kept
    // in ok_ instead of being thrown, so tests assert ok() first.
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                     static_cast<unsigned>(pem.size())};
    ok_ = gnutls_x509_crt_import(crt_, &d, GNUTLS_X509_FMT_PEM) == 0;
  }
  ~Cert() { gnutls_x509_crt_deinit(crt_); }
  bool ok() const { return ok_; }
  gnutls_x509_crt_t get() const { return crt_; }

  bool names_ip(const std::string& ip) const {
    unsigned char raw[16];
    // A string that parses as IPv4 is checked as 4 raw bytes; anything else is checked as a
    // 16-byte IPv6 address.
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) return gnutls_x509_crt_check_ip(crt_, raw, 4, 0);
    inet_pton(AF_INET6, ip.c_str(), raw);
    return gnutls_x509_crt_check_ip(crt_, raw, 16, 0);
  }
  bool names_host(const std::string& host) const {
    return gnutls_x509_crt_check_hostname2(crt_, host.c_str(), 0) != 0;
  }
  // Verification status against the CA, the clock left out.
  unsigned chain_status(const Cert& ca) const {
    unsigned status = 0;
    gnutls_x509_crt_t cas[] = {ca.crt_};
    // status is a bit mask of GnuTLS verification failures and is 0 when the chain checks out.
    // Time checks are off, so the expired leaf can still be tested for its signer.
    gnutls_x509_crt_verify(crt_, cas, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status);
    return status;
  }
  bool valid_now() const {
    std::time_t now = std::time(nullptr);
    // Valid means activation <= now < expiration, so a certificate whose expiration equals now
    // already counts as expired.
    return gnutls_x509_crt_get_activation_time(crt_) <= now &&
           now < gnutls_x509_crt_get_expiration_time(crt_);
  }

 private:
  gnutls_x509_crt_t crt_ = nullptr;
  bool ok_ = false;
};

class TestPkiTest : public PkiTest {};

TEST_F(TestPkiTest, IssuesLeavesWithTheRequestedNamesSignerAndValidity) {
  Cert ca(pki().ca_pem());
  ASSERT_TRUE(ca.ok());
  struct Case {
    const char* what;
    CertFiles files;
    bool good_names;
    bool signed_by_ca;
    bool valid_now;
  };
  // Each row differs from "good" in exactly one property, so each one isolates a single check.
  const Case cases[] = {
      {"good", certs().good, true, true, true},
      {"wrong name", certs().wrong_name, false, true, true},
      {"expired", certs().expired, true, true, false},
      {"self-signed", certs().self_signed, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cert cert(c.files.cert_pem());
    ASSERT_TRUE(cert.ok());
    EXPECT_TRUE(std::filesystem::exists(c.files.key_file));
    // Every leaf except wrong_name carries these loopback addresses and test host names;
    // wrong_name carries none of them.
    for (const char* ip : {"127.0.0.1", "127.0.0.16", "::1"}) EXPECT_EQ(cert.names_ip(ip), c.good_names) << ip;
    for (const char* host : {"localhost", "api.vorn.test", "node.vorn.test"}) {
      EXPECT_EQ(cert.names_host(host), c.good_names) << host;
    }
    EXPECT_FALSE(cert.names_ip("127.0.0.17"));
    EXPECT_EQ(cert.chain_status(ca) == 0, c.signed_by_ca);
    EXPECT_EQ(cert.valid_now(), c.valid_now);
  }
  // wrong_name does carry a name, a documentation-range address, so its failures above come from a
  // mismatch and not from having no names.
  EXPECT_TRUE(Cert(certs().wrong_name.cert_pem()).names_ip("192.0.2.1"));
}

TEST_F(TestPkiTest, RemovesItsDirectoryButNeverOneItWasGiven) {
  std::string made;
  {
    auto own = TestPki::create();
    ASSERT_TRUE(own) << own.error();
    made = own->dir();
    EXPECT_TRUE(std::filesystem::exists(own->ca_file()));
  }
  // A PKI that created its own directory removes it when it goes out of scope.
  EXPECT_FALSE(std::filesystem::exists(made));

  std::string given = pki().dir() + "/given";
  std::filesystem::create_directory(given);
  {
    auto kept = TestPki::create(given);
    ASSERT_TRUE(kept) << kept.error();
  }
  // A directory passed to create stays, together with its files, after the PKI is destroyed.
  EXPECT_TRUE(std::filesystem::exists(given + "/ca.pem"));
}

// The certificates as a QUIC client meets them: only the good leaf passes verification, by
// IP address as the node link checks it and by host name as the API link does.
TEST_F(TestPkiTest, HandshakesVerifyOnlyTheGoodLeaf) {
  struct Case {
    const char* what;
    CertFiles files;
    std::string server_name;
    bool connects;
  };
  const Case cases[] = {
      {"good by IP", certs().good, "127.0.0.1", true},
      {"good by name", certs().good, "api.vorn.test", true},
      {"wrong name", certs().wrong_name, "127.0.0.1", false},
      {"expired", certs().expired, "127.0.0.1", false},
      {"self-signed", certs().self_signed, "127.0.0.1", false},
  };
  // Each case starts a fresh node with its leaf and dials it with the test CA, so the outcome
  // depends only on the certificate and the server name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeOptions o;
    o.quic.cert_file = c.files.cert_file;
    o.quic.key_file = c.files.key_file;
    NodeServer node(o);
    ASSERT_TRUE(node.start());
    ClientOptions co;
    co.port = node.port();
    co.server_name = c.server_name;
    co.ca_file = pki().ca_file();
    co.alpn = "h3";
    TestClient client(co);
    EXPECT_EQ(client.connect(), c.connects);
  }
}

TEST_F(TestPkiTest, ServersRefuseAClientWithoutTheirAlpn) {
  NodeOptions o;
  o.quic.cert_file = certs().good.cert_file;
  o.quic.key_file = certs().good.key_file;
  NodeServer node(o);
  ASSERT_TRUE(node.start());
  ClientOptions co;
  co.port = node.port();
  co.alpn = "vornvpn";
  TestClient client(co);
  EXPECT_FALSE(client.connect());
  // The ALPN mismatch stops the handshake, so the node's handshakes() count stays at 0.
  EXPECT_EQ(node.handshakes(), 0u);
}

TEST_F(TestPkiTest, ExecutableWritesTheStandardSetIntoTheGivenDirectory) {
  std::string dir = pki().dir() + "/tool";
  std::filesystem::create_directory(dir);
  auto out = run({VORN_PEER_PKI_EXE, "--dir", dir}, std::chrono::seconds(60));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->output;
  // The tool prints READY with the directory it wrote into, on its combined stdout and stderr.
  EXPECT_NE(out->output.find("READY dir=" + dir), std::string::npos);
  for (const char* f : {"ca.pem", "good.pem", "good.key", "wrong_name.pem", "expired.pem", "self_signed.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;
  }
}

}  // namespace
}  // namespace vorn::peers::testing
