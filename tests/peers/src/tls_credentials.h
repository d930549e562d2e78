// GnuTLS pieces of the QUIC endpoint: certificate credentials and session set-up for TLS 1.3
// over QUIC with one mandatory ALPN token.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "vorn/result.h"

namespace vorn::peers {

class TlsCredentials {
 public:
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // A server identity from PEM files (chain, then key).
  static Result<std::shared_ptr<TlsCredentials>, std::string> server(const std::string& cert_file,
                                                                     const std::string& key_file);
  // Client trust: the CA file's certificates, or none (no verification) when empty.
  static Result<std::shared_ptr<TlsCredentials>, std::string> client(const std::string& ca_file);

  gnutls_certificate_credentials_t get() const { return cred_; }
  bool verifies() const { return verify_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool verify_ = false;
};

// TLS 1.3 only, the AEADs QUIC defines.
inline constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

}  // namespace vorn::peers
