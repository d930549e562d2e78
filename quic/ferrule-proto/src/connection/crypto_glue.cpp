// Moving handshake bytes between the TLS session and the CRYPTO streams of the three
// encryption levels, and installing the keys TLS hands out.
#include "ferrule/proto/connection/connection.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";
}

void Connection::write_crypto() {
  if (!crypto_) return;
  // Loops until TLS gives no more output and no new keys at the current level. New keys raise
  // highest_space_, and the loop then asks again at the new level.
  for (;;) {
    const SpaceId level = highest_space_;
    std::vector<uint8_t> out;
    if (auto keys = crypto_->write_handshake(level, out)) {
      if (level == SpaceId::kData) {
        VLOG_ERROR(kLog, "internal invariant failure: got updated secrets during 1-RTT");
      } else {
        // Keys from TLS belong to the level after the one being written.
        upgrade_crypto(static_cast<SpaceId>(static_cast<uint8_t>(level) + 1), std::move(*keys));
      }
    }
    if (out.empty()) {
      // Level unchanged and no output: done. If the level moved, try again at the new level.
      if (highest_space_ == level) return;
      continue;
    }
    PacketSpace& sp = space(level);
    const uint64_t offset = sp.crypto_offset;
    // The first Initial CRYPTO bytes a client writes are its ClientHello; they are saved in the
    // handshake state.
    if (is_client(side_) && level == SpaceId::kInitial && offset == 0) {
      if (State::Handshake* hs = state_.handshake()) {
        hs->saved_client_hello = Bytes::copy_from(out);
      }
    }
    // The offset advances before queueing, so successive frames are contiguous.
    sp.crypto_offset += out.size();
    VLOG_TRACE(kLog, "wrote {} {} CRYPTO bytes", out.size(), to_string(level));
    sp.pending.crypto_due.push_back(frame::Crypto{offset, Bytes(std::move(out))});
  }
}

void Connection::upgrade_crypto(SpaceId level, crypto::Keys keys) {
  VLOG_TRACE(kLog, "{} keys ready", to_string(level));
  set_space_keys(level, std::move(keys));
  if (level == SpaceId::kData) {
    prepare_next_1rtt_keys();
    if (!next_crypto_) VLOG_ERROR(kLog, "internal invariant failure: handshake should be complete");
    if (is_client(side_)) zero_rtt_crypto_.reset();
  }
}

void Connection::prepare_next_1rtt_keys() {
  if (crypto_) next_crypto_ = crypto_->next_1rtt_keys();
}

vorn::Result<void, TransportError> Connection::read_crypto(SpaceId level, const frame::Crypto& frame,
                                                           size_t payload_len) {
  (void)payload_len;  // the reassembler keeps only new bytes, so no defragmentation budget
  // Data level once the handshake is over; Initial until Handshake keys exist; Handshake
  // otherwise.
  const SpaceId expected = !state_.is_handshake()          ? SpaceId::kData
                           : highest_space_ == SpaceId::kInitial ? SpaceId::kInitial
                                                                 : SpaceId::kHandshake;
  PacketSpace& sp = space(level);
  const uint64_t end = frame.offset + frame.data.size();
  const uint64_t read = sp.crypto_stream.bytes_read();
  // Old data retransmitted at an earlier level is accepted; only bytes past what was read are a
  // violation.
  if (level < expected && end > read) {
    VLOG_WARN(kLog, "received new {} CRYPTO data when expecting {}", to_string(level), to_string(expected));
    return vorn::err(TransportError::protocol_violation("new data at unexpected encryption level"));
  }
  // Limits data buffered beyond the read point. Example: read 1000, frame end 6000 and limit 4096
  // gives 5000, which is too much.
  if (end > read && end - read > config_->crypto_buffer_size) {
    return vorn::err(TransportError::crypto_buffer_exceeded(""));
  }
  sp.crypto_stream.insert(frame.offset, frame.data);
  while (auto chunk = sp.crypto_stream.read()) {
    VLOG_TRACE(kLog, "consumed {} CRYPTO bytes", chunk->size());
    // Without a TLS session, the bytes are consumed and discarded.
    if (!crypto_) continue;
    auto ready = crypto_->read_handshake(level, chunk->span());
    if (!ready) return vorn::err(std::move(ready.error()));
    // Tells the application once TLS reports that handshake data is available.
    if (*ready) events_.push_back(event::HandshakeDataReady{});
  }
  return {};
}

std::optional<crypto::HandshakeData> Connection::handshake_data() const {
  // Without a session there is nothing to report.
  if (!crypto_) return std::nullopt;
  return crypto_->handshake_data();
}

std::optional<std::vector<Bytes>> Connection::peer_identity() const {
  if (!crypto_) return std::nullopt;
  return crypto_->peer_identity();
}

}  // namespace ferrule::proto
