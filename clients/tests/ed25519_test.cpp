/*
 * Checks verifyEd25519 against a table: two valid key, data and signature triples, then variants
 * that each change one input (the data, the key, one bit of the signature, its length, the key's
 * length, or an empty signature), all of which must be rejected. A signature made by TestSigner
 * over its own key must also verify.
 */
#include "services/ed25519.h"

#include <gtest/gtest.h>

#include "support/test_signer.h"

namespace vorn::ui::test {
namespace {

// RFC 8032, section 7.1, test 1 (the empty message) and test 2 (one byte).
const QByteArray kKey1 = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const QByteArray kSig1 = QByteArray::fromHex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
const QByteArray kKey2 = QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const QByteArray kSig2 = QByteArray::fromHex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

TEST(Ed25519, VerifiesOnlyTheSignersSignatureOfThatData) {
  QByteArray flipped = kSig2;
  // Flips the lowest bit of byte 10 and leaves the signature's length at 64.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  struct Case {
    const char* name;
    QByteArray key;
    QByteArray data;
    QByteArray signature;
    bool valid;
  };
  const Case cases[] = {
      {"empty message", kKey1, QByteArray(), kSig1, true},
      {"one byte", kKey2, QByteArray::fromHex("72"), kSig2, true},
      {"other data", kKey2, QByteArray::fromHex("73"), kSig2, false},
      {"other key", kKey1, QByteArray::fromHex("72"), kSig2, false},
      {"flipped bit", kKey2, QByteArray::fromHex("72"), flipped, false},
      {"short signature", kKey2, QByteArray::fromHex("72"), kSig2.left(63), false},
      {"long key", kKey2 + '\0', QByteArray::fromHex("72"), kSig2, false},
      {"no signature", kKey2, QByteArray::fromHex("72"), QByteArray(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyEd25519(c.key, c.data, c.signature), c.valid) << c.name;
  }
  TestSigner signer;
  EXPECT_TRUE(verifyEd25519(signer.publicKey(), "package", signer.sign("package")));
}

}  // namespace
}  // namespace vorn::ui::test
