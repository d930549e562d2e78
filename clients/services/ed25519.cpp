/*
 * Checks a detached Ed25519 signature with GnuTLS. The raw 32-byte public key is imported into a
 * GnuTLS key, the data is verified against the 64-byte signature, and the key is released on every
 * path once it has been initialised. Any failure along the way gives false.
 */
#include "services/ed25519.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <limits>

namespace vorn::ui {
namespace {

// Wraps the bytes without copying them, so the array must outlive the returned datum. The
// const_cast is needed only because the GnuTLS struct has a non-const pointer.
gnutls_datum_t datum(const QByteArray& bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData())),
          static_cast<unsigned int>(bytes.size())};
}

}  // namespace

bool verifyEd25519(const QByteArray& publicKey, const QByteArray& data, const QByteArray& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  // The datum's length is an unsigned int, so larger data would be truncated. It is refused here
  // instead.
  if (data.size() > std::numeric_limits<unsigned int>::max()) return false;
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return false;
  const gnutls_datum_t x = datum(publicKey);
  bool valid = false;
  // An Ed25519 raw key is a single 32-byte value, so it is passed as x and no y is given.
  if (gnutls_pubkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) >= 0) {
    const gnutls_datum_t message = datum(data);
    const gnutls_datum_t sig = datum(signature);
    valid = gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_EDDSA_ED25519, 0, &message, &sig) >= 0;
  }
  gnutls_pubkey_deinit(key);
  return valid;
}

}  // namespace vorn::ui
