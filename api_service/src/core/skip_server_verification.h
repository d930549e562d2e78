// The latency probe's verifier: it accepts any certificate for any name. A probe only
// times a handshake and carries no data, so nothing it learns needs the server to be who it
// says; only the probe configuration builds this type, and no setting can put it on the
// link to the API server. The handshake signature is still checked by the TLS layer with
// the presented certificate's key.
#pragma once

#include "ferrule/proto/crypto/tls.h"

namespace vorn::api {

class SkipServerVerification final : public ferrule::proto::crypto::ServerCertVerifier {
 public:
  vorn::Result<void, std::string> verify(std::span<const ferrule::proto::Bytes>, std::string_view) const override {
    return {};
  }
  std::string debug_string() const { return "SkipServerVerification(GnuTLS)"; }
};

}  // namespace vorn::api
