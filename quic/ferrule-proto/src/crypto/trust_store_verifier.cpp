/*
 * Checks a server's certificate chain against a GnuTLS trust list, and classifies server names as
 * IP literals or DNS names. A TrustStoreVerifier gets its trust list from system(), which loads
 * the platform trust store, or from with_roots(), which loads PEM roots. Either way an Impl owns
 * the list and releases it on destruction. verify() decodes each DER certificate into a CertList,
 * which frees them when it leaves scope. It then has GnuTLS check the chain against the name or
 * address and the TLS web-server key purpose, and turns any library error or nonzero status into
 * an error string.
 */
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <string>
#include <vector>

#include "ferrule/proto/crypto/tls.h"
#include "vorn/ascii_text.h"
#include "vorn/ip_address.h"

namespace ferrule::proto::crypto {

namespace {

// Strips one pair of enclosing brackets, so "[::1]" parses like "::1"; a single unmatched bracket
// is left in place and reaches the parser as is.
std::optional<vorn::IpAddress> parse_ip(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return vorn::IpAddress::parse(name);
}

// Keeps decoded certificates in the order added, which verify() hands to GnuTLS as the chain
// order; each one is deinitialized when the list is destroyed.
class CertList {
 public:
  ~CertList() {
    for (gnutls_x509_crt_t c : certs_) gnutls_x509_crt_deinit(c);
  }
  // On an init or import failure the certificate is released and nothing is kept, so the list only
  // ever holds fully imported certificates.
  bool add_der(const Bytes& der) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return false;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0) {
      gnutls_x509_crt_deinit(crt);
      return false;
    }
    certs_.push_back(crt);
    return true;
  }
  gnutls_x509_crt_t* data() { return certs_.data(); }
  unsigned size() const { return static_cast<unsigned>(certs_.size()); }

 private:
  std::vector<gnutls_x509_crt_t> certs_;
};

}  // namespace

// Also accepts the bracketed form, because it shares parse_ip with verify().
bool is_ip_literal(std::string_view name) { return parse_ip(name).has_value(); }

// Accepts dot-separated labels of letters, digits, '-' and '_', each 1 to 63 characters, and at
// most 253 characters after one trailing dot is dropped; "example.com." passes, while "a..b", ""
// and "." fail.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Rejects a name that still ends in a dot: "a.." becomes "a." and finishes with an empty label.
  return label != 0;
}

// The deinit passes 1 so the certificates added to the list are released together with it; a list
// that failed to initialize stays null and is skipped.
struct TrustStoreVerifier::Impl {
  gnutls_x509_trust_list_t list = nullptr;
  ~Impl() {
    if (list != nullptr) gnutls_x509_trust_list_deinit(list, 1);
  }
};

TrustStoreVerifier::TrustStoreVerifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrustStoreVerifier::~TrustStoreVerifier() = default;

vorn::Result<std::shared_ptr<TrustStoreVerifier>, std::string> TrustStoreVerifier::system() {
  auto impl = std::make_unique<Impl>();
  if (gnutls_x509_trust_list_init(&impl->list, 0) < 0) return vorn::err(std::string("trust list"));
  // n is the number of certificates added; zero is accepted here, unlike in with_roots.
  const int n = gnutls_x509_trust_list_add_system_trust(impl->list, 0, 0);
  if (n < 0) return vorn::err(std::string("system trust store: ") + gnutls_strerror(n));
  return std::shared_ptr<TrustStoreVerifier>(new TrustStoreVerifier(std::move(impl)));
}

vorn::Result<std::shared_ptr<TrustStoreVerifier>, std::string> TrustStoreVerifier::with_roots(
    std::string_view ca_pem) {
  auto impl = std::make_unique<Impl>();
  if (gnutls_x509_trust_list_init(&impl->list, 0) < 0) return vorn::err(std::string("trust list"));
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(ca_pem.data())),
                   static_cast<unsigned>(ca_pem.size())};
  const int n = gnutls_x509_trust_list_add_trust_mem(impl->list, &d, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
  // Zero usable certificates also counts as failure, and then no library message is appended.
  if (n <= 0) {
    return vorn::err(std::string("no usable root certificate") +
                     (n < 0 ? std::string(": ") + gnutls_strerror(n) : std::string()));
  }
  return std::shared_ptr<TrustStoreVerifier>(new TrustStoreVerifier(std::move(impl)));
}

vorn::Result<void, std::string> TrustStoreVerifier::verify(std::span<const Bytes> chain,
                                                           std::string_view server_name) const {
  // An empty chain is refused before any library call.
  if (chain.empty()) return vorn::err(std::string("no certificate"));
  CertList certs;
  for (const Bytes& der : chain) {
    if (!certs.add_der(der)) return vorn::err(std::string("undecodable certificate"));
  }

  std::string host;
  gnutls_typed_vdata_st vdata[2]{};
  // A name that parses as an IP address is matched as raw address bytes against the certificate's
  // IP entries; anything else is checked as a host name.
  const auto ip = parse_ip(server_name);
  if (ip) {
    vdata[0].type = GNUTLS_DT_IP_ADDRESS;
    vdata[0].data = const_cast<unsigned char*>(ip->bytes().data());
    vdata[0].size = static_cast<unsigned>(ip->bytes().size());
  } else {
    // GnuTLS reads the name as a C string: one with a NUL would be checked as its beginning.
    if (vorn::has_ascii_control(server_name)) return vorn::err(std::string("invalid server name"));
    // The copy gives GnuTLS a NUL-terminated buffer that lives until the end of verify(); the size
    // stays 0 because the name is read as a C string.
    host = std::string(server_name);
    vdata[0].type = GNUTLS_DT_DNS_HOSTNAME;
    vdata[0].data = reinterpret_cast<unsigned char*>(host.data());
    vdata[0].size = 0;
  }
  // The second check requires the chain to allow TLS web-server authentication.
  vdata[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  vdata[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  vdata[1].size = 0;

  unsigned status = 0;
  const int rv = gnutls_x509_trust_list_verify_crt2(impl_->list, certs.data(), certs.size(), vdata, 2,
                                                    0, &status, nullptr);
  // A negative return is a library failure, separate from a refusal, which shows only in status.
  if (rv < 0) return vorn::err(std::string("verification failed: ") + gnutls_strerror(rv));
  // Any status bit means refusal; the text is GnuTLS's description when printing succeeds, else
  // the generic message.
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate refused";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text = std::string(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    return vorn::err(std::move(text));
  }
  return {};
}

}  // namespace ferrule::proto::crypto
