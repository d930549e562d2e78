// Detached Ed25519 signatures (RFC 8032), checked with GnuTLS: how the update's installer
// proves that it comes from us.
#pragma once

#include <QByteArray>

namespace vorn::ui {

// Whether `signature` (64 bytes) is a valid signature of `data` by the holder of
// `publicKey` (the 32-byte raw key).
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& data, const QByteArray& signature);

}  // namespace vorn::ui
