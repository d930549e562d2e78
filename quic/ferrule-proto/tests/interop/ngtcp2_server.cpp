/*
 * An in-memory QUIC server for tests, built on ngtcp2 with GnuTLS, serving one connection on a
 * fixed loopback path. The first datagram goes through accept, which may answer with a Retry until
 * the client echoes the token, then creates the ngtcp2 connection and TLS session; receive passes
 * that datagram and every later one to ngtcp2. flush first returns any queued Retry. After a
 * failure or a requested close it writes one CONNECTION_CLOSE and stops; otherwise it writes
 * queued datagrams, then stream chunks, then other pending packets. Static callbacks recover the
 * server from ngtcp2's user data to record handshake completion, datagrams, stream data and
 * acknowledgements, and expiry and handle_expiry bridge ngtcp2's timers to the shared Instant
 * clock.
 */
#include "ngtcp2_server.h"

#include <arpa/inet.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace ferrule::proto::test {

namespace {

// Limits the TLS session to TLS 1.3 with three AEAD ciphers.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
constexpr size_t kCidLen = 9;  // unlike ours, so that mixing the two up shows

std::mt19937_64& gen() {
  // One generator per thread with a fixed seed, so IDs, tokens and the reset secret repeat from
  // run to run.
  static thread_local std::mt19937_64 g{0x5eed};
  return g;
}

ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid cid{};
  // Fills len random bytes; the callers pass kCidLen or the length ngtcp2 asks for.
  cid.datalen = len;
  for (size_t i = 0; i < len; ++i) cid.data[i] = static_cast<uint8_t>(gen()());
  return cid;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Ngtcp2Server::Ngtcp2Server(Ngtcp2ServerOptions options)
    : options_(std::move(options)), local_(loopback(4433)), remote_(loopback(50000)) {
  // The reset secret is drawn once per server, and every stateless reset token is derived from it.
  for (auto& b : reset_secret_) b = static_cast<uint8_t>(gen()());
  // Credentials are loaded here, so an unreadable certificate or key file makes construction throw
  // instead of failing the handshake.
  if (gnutls_certificate_allocate_credentials(&creds_) < 0 ||
      gnutls_certificate_set_x509_key_file(creds_, options_.cert_file.c_str(), options_.key_file.c_str(),
                                           GNUTLS_X509_FMT_PEM) < 0) {
    throw std::runtime_error("server credentials");
  }
}

Ngtcp2Server::~Ngtcp2Server() {
  // Freed in dependency order: the connection holds the TLS session, and the session holds the
  // credentials.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (creds_ != nullptr) gnutls_certificate_free_credentials(creds_);
}

uint64_t Ngtcp2Server::ts(Instant now) {
  // ngtcp2 timestamps are nanoseconds; expiry() converts back from the same epoch, so both sides
  // share one clock.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

ngtcp2_path Ngtcp2Server::path() {
  ngtcp2_path p{};
  // The path points into this object's members, so it is valid only while the server lives and is
  // rebuilt for each call.
  p.local.addr = reinterpret_cast<sockaddr*>(&local_);
  p.local.addrlen = sizeof local_;
  p.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
  p.remote.addrlen = sizeof remote_;
  return p;
}

ngtcp2_conn* Ngtcp2Server::get_conn(ngtcp2_crypto_conn_ref* ref) {
  // Used by ngtcp2's crypto helpers, which reach the connection through ref_ stored on the TLS
  // session.
  return static_cast<Ngtcp2Server*>(ref->user_data)->conn_;
}

void Ngtcp2Server::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(gen()());
}

int Ngtcp2Server::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto* self = static_cast<Ngtcp2Server*>(user);
  *cid = random_cid(len);
  // Each new ID gets a reset token derived from reset_secret_ and that ID.
  ngtcp2_crypto_generate_stateless_reset_token(token, self->reset_secret_, sizeof self->reset_secret_, cid);
  return 0;
}

int Ngtcp2Server::on_handshake_completed(ngtcp2_conn*, void* user) {
  static_cast<Ngtcp2Server*>(user)->handshake_completed_ = true;
  return 0;
}

int Ngtcp2Server::on_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  static_cast<Ngtcp2Server*>(user)->received_datagrams_.emplace_back(data, data + len);
  return 0;
}

int Ngtcp2Server::on_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* user, void*) {
  auto* self = static_cast<Ngtcp2Server*>(user);
  auto& buf = self->stream_data_[id];
  buf.insert(buf.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->finished_streams_.push_back(id);
  // Both the stream window and the connection window are extended by every byte delivered, so flow
  // control never stalls the client beyond the initial windows in flight.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

int Ngtcp2Server::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                       void*) {
  auto* self = static_cast<Ngtcp2Server*>(user);
  auto it = self->unacked_streams_.find(id);
  // Example: a chunk at stream offset 0 holding 100 bytes is dropped once an ack covers offset 50
  // with length 50, since 0 + 100 <= 100. A chunk only partly covered stays.
  if (it == self->unacked_streams_.end()) return 0;
  // Acknowledgements come in offset order: what ends at or below this one is done with.
  auto& q = it->second;
  while (!q.empty() && q.front().stream_offset + q.front().data.size() <= offset + len) q.pop_front();
  // A stream whose chunks are all acknowledged leaves the map entirely.
  if (q.empty()) self->unacked_streams_.erase(it);
  return 0;
}

int Ngtcp2Server::on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
  // Once a stream closes, none of its chunks need keeping.
  static_cast<Ngtcp2Server*>(user)->unacked_streams_.erase(id);
  return 0;
}

bool Ngtcp2Server::accept(std::span<const uint8_t> datagram, Instant now, std::vector<std::vector<uint8_t>>& out) {
  ngtcp2_pkt_hd hd{};
  // A datagram that ngtcp2_accept does not take as a client Initial is dropped without creating a
  // connection.
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return false;

  std::optional<ngtcp2_cid> retry_scid;
  if (options_.retry) {
    // The token must match byte for byte, and an empty stored token never matches, so the first
    // Initial always gets a Retry.
    const bool echoed = hd.token.len == retry_token_.size() && !retry_token_.empty() &&
                        std::memcmp(hd.token.base, retry_token_.data(), retry_token_.size()) == 0;
    if (!echoed) {
      // First contact: ask the client to come back with a token (and a new destination ID).
      const ngtcp2_cid scid = random_cid(kCidLen);
      // The first destination ID is kept so it can later be sent as original_dcid.
      retry_odcid_ = hd.dcid;
      retry_token_.assign(24, 0);
      for (auto& b : retry_token_) b = static_cast<uint8_t>(gen()());
      std::vector<uint8_t> pkt(1500);
      const ngtcp2_ssize n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid,
                                                       &hd.dcid, retry_token_.data(), retry_token_.size());
      // If writing the Retry fails, nothing is queued and the datagram is dropped.
      if (n < 0) return false;
      pkt.resize(static_cast<size_t>(n));
      out.push_back(std::move(pkt));
      ++retries_sent_;
      // false tells receive to stop; the Retry waits in out, which is pending_out_, until the next
      // flush.
      return false;
    }
    // The client now addresses the Retry's new source ID, so its destination ID here is what goes
    // out as retry_scid.
    retry_scid = hd.dcid;
  }

  // Packet protection and the TLS exchange come from ngtcp2's GnuTLS helpers. The remaining
  // callbacks record events on this object, which ngtcp2 passes back as user data.
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_datagram = on_datagram;
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_close = on_stream_close;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts(now);
  // No handshake timeout, so a slow handshake through a faulty pipe is not cut off.
  settings.handshake_timeout = UINT64_MAX;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // 1 << 20 bytes (1 MiB) for the connection and 1 << 18 (256 KiB) per stream; on_stream_data
  // grows both as data arrives.
  params.initial_max_data = 1 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 18;
  params.initial_max_stream_data_bidi_remote = 1 << 18;
  params.initial_max_stream_data_uni = 1 << 18;
  params.initial_max_streams_bidi = 16;
  params.initial_max_streams_uni = 16;
  // Milliseconds become ngtcp2's nanosecond units: 2000 ms gives the 2 s the client later reports.
  params.max_idle_timeout = options_.idle_timeout_ms * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = options_.max_datagram_frame_size;
  // After a Retry the original ID is the one from the first Initial; without a Retry it is this
  // Initial's destination ID.
  params.original_dcid = retry_odcid_ && retry_scid ? *retry_odcid_ : hd.dcid;
  if (retry_scid) {
    params.retry_scid = *retry_scid;
    params.retry_scid_present = 1;
  }
  const ngtcp2_cid scid = random_cid(kCidLen);
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_, sizeof reset_secret_,
                                               &scid);
  // The token is kept so stateless_reset() can write a reset that the client matches against the
  // token it receives here.
  reset_token_.assign(params.stateless_reset_token, params.stateless_reset_token + NGTCP2_STATELESS_RESET_TOKENLEN);

  ngtcp2_path p = path();
  // The client's source ID becomes the peer's ID. On failure conn_ is left null, so the next
  // datagram goes through accept again.
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) < 0 ||
      gnutls_priority_set_direct(session_, kPriority, nullptr) < 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_) < 0) {
    // A TLS setup failure throws, unlike the connection steps above, which return false.
    throw std::runtime_error("server TLS session");
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                       static_cast<unsigned>(options_.alpn.size())};
  // Without GNUTLS_ALPN_MANDATORY, the server does not fail its handshake when no protocol
  // matches.
  gnutls_alpn_set_protocols(session_, &proto, 1, options_.alpn_mandatory ? GNUTLS_ALPN_MANDATORY : 0);
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  // The crypto callbacks find the connection through ref_: the session pointer leads to ref_, and
  // get_conn returns this object's conn_.
  gnutls_session_set_ptr(session_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

void Ngtcp2Server::receive(std::span<const uint8_t> datagram, Instant now) {
  // After a failure, or once draining, incoming datagrams are ignored; a failure is reported on
  // the next flush.
  if (failure_ || draining_) return;
  // The datagram that creates the connection is then read as an ordinary packet below.
  if (conn_ == nullptr && !accept(datagram, now, pending_out_)) return;
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, datagram.data(), datagram.size(), ts(now));
  // Draining means the client has closed, and from here on both receive and flush do nothing.
  if (rv == NGTCP2_ERR_DRAINING) {
    draining_ = true;
  } else if (rv != 0) {
    failure_ = rv;
  }
}

std::vector<std::vector<uint8_t>> Ngtcp2Server::flush(Instant now) {
  // Retry packets queued by accept go out first, even when no connection exists yet.
  std::vector<std::vector<uint8_t>> out = std::move(pending_out_);
  pending_out_.clear();
  if (conn_ == nullptr || draining_ || closed_) return out;
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};

  // A failure or a requested close produces at most one CONNECTION_CLOSE. closed_ is set even if
  // writing it fails, which stops all further writing and timers.
  if (failure_ || close_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (close_) {
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, close_->first, reinterpret_cast<const uint8_t*>(close_->second.data()), close_->second.size());
    } else {
      // The library error is turned into a transport error code with an empty reason.
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, *failure_, nullptr, 0);
    }
    std::vector<uint8_t> pkt(1500);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &p, &pi, pkt.data(), pkt.size(), &ccerr, ts(now));
    if (n > 0) {
      pkt.resize(static_cast<size_t>(n));
      out.push_back(std::move(pkt));
    }
    closed_ = true;
    return out;
  }

  // At most 256 packets per flush, each written into a 1452-byte buffer.
  for (int guard = 0; guard < 256; ++guard) {
    std::vector<uint8_t> pkt(1452);
    ngtcp2_ssize n = 0;
    // Datagrams go first, then stream data, then whatever else ngtcp2 has queued; neither
    // datagrams nor stream data are sent before the handshake completes.
    if (!outgoing_datagrams_.empty() && handshake_completed_) {
      ngtcp2_vec v{outgoing_datagrams_.front().data(), outgoing_datagrams_.front().size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn_, &p, &pi, pkt.data(), pkt.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts(now));
      // A datagram that did not fit into this packet stays queued for the next one.
      if (accepted) outgoing_datagrams_.pop_front();
    } else if (!outgoing_streams_.empty() && handshake_completed_) {
      StreamOut& s = outgoing_streams_.front();
      ngtcp2_vec v{s.data.data() + s.offset, s.data.size() - s.offset};
      ngtcp2_ssize written = -1;
      n = ngtcp2_conn_writev_stream(conn_, &p, &pi, pkt.data(), pkt.size(), &written,
                                    s.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, s.id, &v, 1, ts(now));
      // written is the number of stream bytes taken into the packet, or negative when none were.
      if (written >= 0) s.offset += static_cast<size_t>(written);
      if (s.offset == s.data.size() && written >= 0) {
        // A fully written chunk moves to unacked_streams_ and stays there until
        // on_acked_stream_data finds it covered.
        unacked_streams_[s.id].push_back(std::move(s));
        outgoing_streams_.pop_front();
      }
    } else {
      n = ngtcp2_conn_write_pkt(conn_, &p, &pi, pkt.data(), pkt.size(), ts(now));
    }
    if (n < 0) {
      // A blocked or unknown stream is not fatal: a plain packet is written instead, and the loop
      // stops if there is nothing to send.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        n = ngtcp2_conn_write_pkt(conn_, &p, &pi, pkt.data(), pkt.size(), ts(now));
        if (n <= 0) break;
      } else {
        // Any other error is stored in failure_, so the next flush sends a CONNECTION_CLOSE for
        // it.
        failure_ = static_cast<int>(n);
        break;
      }
    }
    // Zero bytes means ngtcp2 has nothing more to send right now.
    if (n == 0) break;
    pkt.resize(static_cast<size_t>(n));
    out.push_back(std::move(pkt));
  }
  return out;
}

std::optional<Instant> Ngtcp2Server::expiry() const {
  if (conn_ == nullptr || draining_ || closed_) return std::nullopt;
  const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX is ngtcp2's value for no timer being set.
  if (t == UINT64_MAX) return std::nullopt;
  return Instant{} + std::chrono::nanoseconds(static_cast<int64_t>(t));
}

void Ngtcp2Server::handle_expiry(Instant now) {
  if (conn_ == nullptr || draining_ || closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts(now));
  // An idle timeout closes silently: closed_ stops all writing, and no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    closed_ = true;
  } else if (rv != 0) {
    failure_ = rv;
  }
}

void Ngtcp2Server::write_stream(int64_t id, std::vector<uint8_t> data, bool fin) {
  // stream_written_ counts the bytes queued so far per stream, so each chunk starts where the last
  // one ended. For example, writing 100 bytes then 50 gives the second chunk stream offset 100.
  uint64_t& at = stream_written_[id];
  const uint64_t base = at;
  at += data.size();
  // The third field is the chunk's position in the stream; the fourth is how much of the chunk
  // flush has written, starting at 0.
  outgoing_streams_.push_back(StreamOut{id, std::move(data), base, 0, fin});
}

void Ngtcp2Server::initiate_key_update(Instant now) {
  if (conn_ != nullptr) ngtcp2_conn_initiate_key_update(conn_, ts(now));
}

std::vector<uint8_t> Ngtcp2Server::stateless_reset(size_t len) const {
  // The random part leaves room for the 16-byte token and one leading byte: for len 60 that is 60
  // - 16 - 1 = 43 bytes. Lengths of 17 or less fall back to 5 random bytes.
  std::vector<uint8_t> rand(len > NGTCP2_STATELESS_RESET_TOKENLEN + 1 ? len - NGTCP2_STATELESS_RESET_TOKENLEN - 1 : 5);
  for (auto& b : rand) b = static_cast<uint8_t>(gen()());
  // The buffer has 64 bytes of slack over len, and a failed write leaves an empty packet.
  std::vector<uint8_t> pkt(len + 64);
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(pkt.data(), pkt.size(), reset_token_.data(),
                                                          rand.data(), rand.size());
  pkt.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return pkt;
}

}  // namespace ferrule::proto::test
