/*
 * Allocates a GnuTLS certificate credential inside a shared TlsCredentials, loading either a
 * server key pair or a client trust store; the destructor frees the credential.
 */
#include "tls_credentials.h"

namespace vorn::peers {

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<TlsCredentials>, std::string> TlsCredentials::server(
    const std::string& cert_file, const std::string& key_file) {
  std::shared_ptr<TlsCredentials> c(new TlsCredentials);
  if (gnutls_certificate_allocate_credentials(&c->cred_) != 0) return err(std::string("gnutls credentials"));
  int rv = gnutls_certificate_set_x509_key_file(c->cred_, cert_file.c_str(), key_file.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  // On failure the partly built object is released by its shared_ptr, whose destructor frees the
  // credential.
  if (rv != 0) {
    return err("cannot load " + cert_file + " / " + key_file + ": " + gnutls_strerror(rv));
  }
  return c;
}

Result<std::shared_ptr<TlsCredentials>, std::string> TlsCredentials::client(const std::string& ca_file) {
  std::shared_ptr<TlsCredentials> c(new TlsCredentials);
  if (gnutls_certificate_allocate_credentials(&c->cred_) != 0) return err(std::string("gnutls credentials"));
  if (!ca_file.empty()) {
    int rv = gnutls_certificate_set_x509_trust_file(c->cred_, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    // The trust file call returns how many certificates it loaded, so zero counts as failure too.
    if (rv <= 0) return err("cannot load trust file " + ca_file);
    c->verify_ = true;
  }
  return c;
}

}  // namespace vorn::peers
