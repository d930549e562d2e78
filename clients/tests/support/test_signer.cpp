/*
 * Wraps a GnuTLS Ed25519 private key, either newly generated or imported from raw bytes, and uses
 * it to sign whole messages. Failed GnuTLS calls are EXPECT checks, so the test is marked failed
 * but construction and signing carry on.
 */
#include "support/test_signer.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

namespace vorn::ui::test {

TestSigner::TestSigner() {
  gnutls_privkey_t key = nullptr;
  EXPECT_EQ(gnutls_privkey_init(&key), 0);
  // 256 bits is Ed25519's key size; no seed is passed, so each signer gets its own random key.
  EXPECT_EQ(gnutls_privkey_generate2(key, GNUTLS_PK_EDDSA_ED25519, 256, 0, nullptr, 0), 0);
  key_ = key;
  gnutls_pubkey_t pub = nullptr;
  EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
  EXPECT_EQ(gnutls_pubkey_import_privkey(pub, key, 0, 0), 0);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  // For an Ed25519 key the raw export is the x datum alone, which is the 32-byte public key; y is
  // not requested.
  EXPECT_EQ(gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0), 0);
  public_key_ = QByteArray(reinterpret_cast<const char*>(x.data), static_cast<qsizetype>(x.size));
  gnutls_free(x.data);
  gnutls_pubkey_deinit(pub);
}

TestSigner::TestSigner(const QByteArray& privateKey, const QByteArray& publicKey) : public_key_(publicKey) {
  gnutls_privkey_t key = nullptr;
  EXPECT_EQ(gnutls_privkey_init(&key), 0);
  const gnutls_datum_t x{reinterpret_cast<unsigned char*>(const_cast<char*>(publicKey.constData())),
                         static_cast<unsigned int>(publicKey.size())};
  const gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(privateKey.constData())),
                         static_cast<unsigned int>(privateKey.size())};
  // The public key is imported along with the private one; public_key_ keeps the caller's bytes as
  // given rather than deriving them from the private key.
  EXPECT_EQ(gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
  key_ = key;
}

TestSigner::~TestSigner() {
  gnutls_privkey_deinit(static_cast<gnutls_privkey_t>(key_));
}

QByteArray TestSigner::sign(const QByteArray& data) const {
  const gnutls_datum_t message{reinterpret_cast<unsigned char*>(const_cast<char*>(data.constData())),
                               static_cast<unsigned int>(data.size())};
  gnutls_datum_t signature{};
  // Pure Ed25519 signing over the whole message, with no prehash.
  EXPECT_EQ(gnutls_privkey_sign_data2(static_cast<gnutls_privkey_t>(key_), GNUTLS_SIGN_EDDSA_ED25519, 0, &message,
                                      &signature),
            0);
  QByteArray out(reinterpret_cast<const char*>(signature.data), static_cast<qsizetype>(signature.size));
  gnutls_free(signature.data);
  return out;
}

}  // namespace vorn::ui::test
