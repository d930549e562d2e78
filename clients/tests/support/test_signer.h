// An Ed25519 key pair made for one test, signing what the test serves as "ours".
#pragma once

#include <QByteArray>

namespace vorn::ui::test {

class TestSigner {
 public:
  // A key pair of its own.
  TestSigner();
  // A known key pair: its raw 32-byte private key and the public key that belongs to it.
  TestSigner(const QByteArray& privateKey, const QByteArray& publicKey);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The raw 32-byte public key.
  const QByteArray& publicKey() const { return public_key_; }
  // The raw 64-byte signature.
  QByteArray sign(const QByteArray& data) const;

 private:
  void* key_ = nullptr;  // gnutls_privkey_t
  QByteArray public_key_;
};

}  // namespace vorn::ui::test
