/*
 * Runs one QUIC connection on top of ngtcp2 and GnuTLS, for either the client or the server side,
 * over a socket that QuicEndpoint owns and shares. init_server or init_client creates the ngtcp2
 * connection first and then binds a TLS session to it. Incoming datagrams arrive through feed.
 * Outgoing data comes from the handler's pull or from per-stream SendBuffers filled by write, and
 * flush packs it into packets. Resets and closes are queued in deferred_ and applied at the start
 * of the next flush. The connection moves from kOpen to kClosing or kDraining, lingers there, then
 * reaches kGone in drop, which asks the endpoint to remove it.
 */
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "quic_endpoint.h"

namespace vorn::peers {
namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacket = 1500;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// len must fit in ngtcp2_cid's data array; the bytes come from GnuTLS's nonce generator, so IDs
// differ across connections and endpoints.
ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
  return cid;
}

}  // namespace

QuicConnection::QuicConnection(QuicEndpoint& endpoint, std::uint64_t id, bool server)
    : endpoint_(endpoint), id_(id), server_(server) {}

// Releases the handler first, cancels both loop timers, then frees the ngtcp2 connection before
// the GnuTLS session that init_tls bound to it.
QuicConnection::~QuicConnection() {
  handler_.reset();
  if (timer_) endpoint_.loop().cancel(timer_);
  if (close_after_timer_) endpoint_.loop().cancel(close_after_timer_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

EventLoop& QuicConnection::loop() { return endpoint_.loop(); }
const QuicOptions& QuicConnection::options() const { return endpoint_.options(); }

void QuicConnection::trace(const std::string& what) const {
  if (endpoint_.options().verbose) {
    std::fprintf(stderr, "[peers quic %s #%llu] %s\n", server_ ? "server" : "client",
                 static_cast<unsigned long long>(id_), what.c_str());
  }
}

// ngtcp2's GnuTLS glue calls this to find the connection behind a session, through the ref_ that
// init_tls stores as the session pointer.
ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

void QuicConnection::on_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  // Only used for things like padding and packet number skips: need not be cryptographic.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  for (size_t i = 0; i < destlen; ++i) dest[i] = static_cast<uint8_t>(gen());
}

// Only the Initial-packet hooks differ between server and client. Every on_* hook receives this
// object as user data, because init_server and init_client pass `this` to ngtcp2.
ngtcp2_callbacks QuicConnection::callbacks() const {
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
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
  cb.get_new_connection_id = on_get_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.acked_stream_data_offset = on_acked;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.extend_max_local_streams_uni = on_extend_max_local_streams_uni;
  return cb;
}

// initial_ts comes from now_ts, the same clock arm_timer converts back from. A handshake that is
// still unfinished after ten seconds surfaces as NGTCP2_ERR_HANDSHAKE_TIMEOUT, which handle_error
// drops without sending a close.
ngtcp2_settings QuicConnection::settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.handshake_timeout = 10 * NGTCP2_SECONDS;
  return s;
}

ngtcp2_transport_params QuicConnection::params() const {
  const QuicOptions& o = options();
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = o.max_data;
  p.initial_max_stream_data_bidi_remote = o.max_stream_data;
  p.initial_max_stream_data_bidi_local = o.max_stream_data;
  // Unidirectional streams carry control data (HTTP/3 settings, pushes), not the payloads
  // the credit knobs are about.
  p.initial_max_stream_data_uni = std::max<std::uint64_t>(o.max_stream_data, 1 << 20);
  p.initial_max_streams_bidi = o.max_streams_bidi;
  p.initial_max_streams_uni = o.max_streams_uni;
  // The idle timeout's count is taken as milliseconds, so 30000 becomes 30000 *
  // NGTCP2_MILLISECONDS nanoseconds.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(o.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  return p;
}

// Must run after conn_ exists, because the last step attaches the session to it. tls_ is kept as a
// member so the credentials set on the session live as long as the connection does.
Result<void, std::string> QuicConnection::init_tls(bool server, const std::string& server_name,
                                                   std::shared_ptr<TlsCredentials> tls,
                                                   const std::string& alpn) {
  tls_ = std::move(tls);
  // alpn_ is also what on_handshake_completed compares the negotiated protocol against.
  alpn_ = alpn;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session_, flags) != 0) return err(std::string("gnutls_init"));
  if (gnutls_priority_set_direct(session_, kQuicPriority, nullptr) != 0) {
    return err(std::string("gnutls priority"));
  }
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                  : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return err(std::string("ngtcp2 gnutls session set-up"));
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_->get()) != 0) {
    return err(std::string("gnutls credentials"));
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()),
                       static_cast<unsigned>(alpn_.size())};
  // A server requires a protocol match; a client only offers its one protocol.
  gnutls_alpn_set_protocols(session_, &proto, 1, server ? GNUTLS_ALPN_MANDATORY : 0);
  if (!server) {
    // SNI is sent only for DNS names: an IPv4 or IPv6 literal, or an empty name, gets none.
    // Certificate verification still checks against server_name when the credentials ask for it.
    in6_addr probe;
    bool literal = inet_pton(AF_INET, server_name.c_str(), &probe) == 1 ||
                   inet_pton(AF_INET6, server_name.c_str(), &probe) == 1;
    if (!literal && !server_name.empty()) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    }
    if (tls_->verifies()) gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  }
  // Links the session back to this object, so get_conn can find conn_ from inside TLS callbacks.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// The returned path points into local_ and remote_. It is only valid while this object lives, and
// it reflects any later change to remote_, such as the one close_now makes.
ngtcp2_path QuicConnection::path() const {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local_));
  p.local.addrlen = local_len_;
  p.remote.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote_));
  p.remote.addrlen = remote_len_;
  return p;
}

Result<void, std::string> QuicConnection::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote,
                                                      socklen_t remote_len,
                                                      std::shared_ptr<TlsCredentials> tls,
                                                      const std::string& alpn) {
  local_len_ = sizeof local_;
  // The local address is whatever the endpoint's shared socket is bound to; the result of
  // getsockname is not checked.
  getsockname(endpoint_.fd(), reinterpret_cast<sockaddr*>(&local_), &local_len_);
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;

  ngtcp2_cid scid = random_cid(kCidLen);
  ngtcp2_transport_params p = params();
  // The server echoes the client's chosen destination ID as original_dcid in its transport
  // parameters.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  // The reset token is derived from the endpoint-wide secret and this connection's ID, so it can
  // be produced again without per-connection state.
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, endpoint_.reset_secret(),
                                               32, &scid);
  ngtcp2_callbacks cb = callbacks();
  ngtcp2_settings s = settings();
  ngtcp2_path ps = path();
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps, hd.version, &cb, &s, &p, nullptr, this) != 0) {
    return err(std::string("ngtcp2_conn_server_new"));
  }
  if (auto r = init_tls(true, {}, std::move(tls), alpn); !r) return r;
  // Both IDs are routed here: the client's initial destination ID, so retransmitted Initials reach
  // this connection, and our own source ID, which the client switches to.
  endpoint_.register_cid(hd.dcid, this);
  endpoint_.register_cid(scid, this);
  trace("accepted from " + addr_text(remote));
  return {};
}

Result<void, std::string> QuicConnection::init_client(const sockaddr* remote, socklen_t remote_len,
                                                      const std::string& server_name,
                                                      std::shared_ptr<TlsCredentials> tls,
                                                      const std::string& alpn) {
  local_len_ = sizeof local_;
  getsockname(endpoint_.fd(), reinterpret_cast<sockaddr*>(&local_), &local_len_);
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;

  // Only scid is registered, because packets from the server carry our source ID as their
  // destination. The random dcid just names the connection until the server picks its own ID.
  ngtcp2_cid dcid = random_cid(kCidLen);
  ngtcp2_cid scid = random_cid(kCidLen);
  ngtcp2_callbacks cb = callbacks();
  ngtcp2_settings s = settings();
  ngtcp2_transport_params p = params();
  ngtcp2_path ps = path();
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                             this) != 0) {
    return err(std::string("ngtcp2_conn_client_new"));
  }
  if (auto r = init_tls(false, server_name, std::move(tls), alpn); !r) return r;
  endpoint_.register_cid(scid, this);
  return {};
}

// --- callbacks ---------------------------------------------------------------------------

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
                                        const uint8_t* data, size_t datalen, void* user, void*) {
  // Returning anything but 0 would make ngtcp2 fail the connection, so handler outcomes are not
  // reported back here.
  auto* self = static_cast<QuicConnection*>(user);
  if (self->handler_) {
    self->handler_->on_stream_data(stream_id, std::span(data, datalen),
                                   (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  }
  return 0;
}

int QuicConnection::on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->trace("stream " + std::to_string(stream_id) + " opened by peer");
  if (self->handler_) self->handler_->on_stream_open(stream_id);
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t,
                                    void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // Drops our send buffer for the stream. Until this point ngtcp2 may still reference its bytes.
  self->streams_.erase(stream_id);
  if (self->handler_) self->handler_->on_stream_closed(stream_id);
  if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
    // Stream limits count streams ever opened; hand a closed one back to the peer.
    if (ngtcp2_is_bidi_stream(stream_id)) {
      // For example, with max_streams_bidi at 100, a peer that has opened 100 streams can open a
      // 101st once one of them closes.
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error,
                                    void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->handler_) self->handler_->on_stream_reset(stream_id, app_error);
  return 0;
}

int QuicConnection::on_acked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                             void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // Only streams written through write() have a SendBuffer. Data pulled from the handler has none,
  // so the handler is told the acknowledged byte count instead.
  auto it = self->streams_.find(stream_id);
  if (it != self->streams_.end()) {
    it->second.ack(offset, datalen);
    if (self->handler_) self->handler_->on_send_progress(stream_id);
  } else if (self->handler_) {
    self->handler_->on_stream_acked(stream_id, datalen);
  }
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user,
                                              void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->handler_) self->handler_->stream_unblocked(stream_id);
  // New stream credit may unblock data that flush skipped earlier, so another pass is scheduled.
  self->schedule_flush();
  return 0;
}

int QuicConnection::on_extend_max_local_streams_uni(ngtcp2_conn*, uint64_t, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->handler_) self->handler_->on_uni_streams_available();
  return 0;
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(self->session_, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != self->alpn_) {
    // A peer that offered no ALPN at all gets here; one that offered others was refused by TLS.
    ngtcp2_conn_set_tls_alert(self->conn_, kAlertNoApplicationProtocol);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->established_ = true;
  self->trace("handshake completed");
  auto close_after = self->options().close_after;
  if (close_after.count() > 0) {
    // Captures a weak pointer so a connection that has already gone is not touched. The timer id
    // is cleared before close so later code does not cancel a timer that has already fired.
    self->close_after_timer_ = self->loop().after(close_after, [w = self->weak_from_this()] {
      if (auto s = w.lock()) {
        s->close_after_timer_ = 0;
        s->close(0, "closing");
      }
    });
  }
  if (self->handler_) self->handler_->on_established();
  return 0;
}

int QuicConnection::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                   void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  *cid = random_cid(cidlen);
  ngtcp2_crypto_generate_stateless_reset_token(token, self->endpoint_.reset_secret(), 32, cid);
  self->endpoint_.register_cid(*cid, self);
  return 0;
}

int QuicConnection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  static_cast<QuicConnection*>(user)->endpoint_.unregister_cid(*cid);
  return 0;
}

// --- application operations ----------------------------------------------------------------

void QuicConnection::write(std::int64_t stream, std::span<const std::uint8_t> bytes, bool fin) {
  // Writes on a connection that is no longer open are dropped silently. Once FIN is queued,
  // further bytes for that stream are ignored too.
  if (state_ != State::kOpen) return;
  // The first write to a stream creates its SendBuffer.
  SendBuffer& buf = streams_[stream];
  if (buf.fin_queued()) return;
  buf.append(bytes);
  if (fin) buf.finish();
  schedule_flush();
}

std::optional<std::int64_t> QuicConnection::open_bidi() {
  std::int64_t id = -1;
  // Yields no ID when the connection is not open or ngtcp2 refuses, for example when the peer's
  // stream limit is used up.
  if (state_ != State::kOpen || ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return {};
  return id;
}

std::optional<std::int64_t> QuicConnection::open_uni() {
  std::int64_t id = -1;
  if (state_ != State::kOpen || ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return {};
  return id;
}

// Returns credit only where the options enable it. With both options off, consumed data is never
// re-advertised, and the peer eventually blocks.
void QuicConnection::consume(std::int64_t stream, size_t n) {
  if (state_ != State::kOpen || n == 0) return;
  if (options().return_stream_credit) ngtcp2_conn_extend_max_stream_offset(conn_, stream, n);
  if (options().return_connection_credit) ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

void QuicConnection::allow_uni_streams(size_t n) {
  if (state_ != State::kOpen) return;
  ngtcp2_conn_extend_max_streams_uni(conn_, n);
  schedule_flush();
}

// Grants stream credit whatever the return_* options say.
void QuicConnection::grant(std::int64_t stream, std::uint64_t n) {
  if (state_ != State::kOpen) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream, n);
  schedule_flush();
}

// Does not check state: once the connection has left kOpen, schedule_flush does nothing and
// run_deferred skips the entry.
void QuicConnection::reset(std::int64_t stream, std::uint64_t code, Side side) {
  Deferred d{Deferred::kReset, stream, side, code, {}};
  deferred_.push_back(std::move(d));
  schedule_flush();
}

std::uint64_t QuicConnection::unacked(std::int64_t stream) const {
  auto it = streams_.find(stream);
  // Yields 0 both for a stream with nothing outstanding and for one that has no buffer.
  return it == streams_.end() ? 0 : it->second.unacked();
}

std::uint64_t QuicConnection::credit_left() const {
  return state_ == State::kOpen ? ngtcp2_conn_get_max_data_left(conn_) : 0;
}

std::uint64_t QuicConnection::credit_left(std::int64_t stream) const {
  return state_ == State::kOpen ? ngtcp2_conn_get_max_stream_data_left(conn_, stream) : 0;
}

// The reason text travels in the CONNECTION_CLOSE as the application reason. It is applied in
// queue order after any resets queued before it.
void QuicConnection::close(std::uint64_t app_code, std::string reason) {
  deferred_.push_back({Deferred::kClose, -1, Side::kBoth, app_code, std::move(reason)});
  schedule_flush();
}

// --- driving ---------------------------------------------------------------------------------

void QuicConnection::schedule_flush() {
  // At most one flush is posted at a time; flush clears the flag first, so a request made during a
  // flush posts a new one.
  if (flush_scheduled_ || state_ != State::kOpen) return;
  flush_scheduled_ = true;
  loop().post([w = weak_from_this()] {
    if (auto self = w.lock()) self->flush();
  });
}

void QuicConnection::feed(const std::uint8_t* data, size_t len, const sockaddr* remote,
                          socklen_t remote_len) {
  // handle_error can lead to drop, and through it to the endpoint releasing its reference, so a
  // local strong reference keeps this object alive to the end of the call.
  auto keep = shared_from_this();
  if (state_ == State::kClosing) {
    // While closing, every incoming packet is answered by resending the stored CONNECTION_CLOSE.
    // Packets in kDraining or kGone are ignored.
    if (!close_packet_.empty()) {
      send(reinterpret_cast<const std::uint8_t*>(close_packet_.data()), close_packet_.size());
    }
    return;
  }
  if (state_ != State::kOpen) return;
  sockaddr_storage from{};
  std::memcpy(&from, remote, remote_len);
  ngtcp2_path p = path();
  // Uses the datagram's actual source address so ngtcp2 can see a change of path.
  p.remote.addr = reinterpret_cast<sockaddr*>(&from);
  p.remote.addrlen = remote_len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Reading may create acknowledgements or handshake data, which are sent right away.
  flush();
}

void QuicConnection::run_deferred() {
  // The queue is moved out so that entries added while it is processed wait for the next flush.
  auto work = std::move(deferred_);
  deferred_.clear();
  for (Deferred& d : work) {
    // A close earlier in the list moves the state away from kOpen; everything after it is
    // discarded.
    if (state_ != State::kOpen) return;
    if (d.kind == Deferred::kReset) {
      if (d.side == Side::kRead) {
        // A read-side reset leaves our send buffer alone.
        ngtcp2_conn_shutdown_stream_read(conn_, d.stream, d.code);
        continue;
      }
      if (d.side == Side::kWrite) {
        ngtcp2_conn_shutdown_stream_write(conn_, d.stream, d.code);
      } else {
        ngtcp2_conn_shutdown_stream(conn_, d.stream, d.code);
      }
      // Keep the buffer: ngtcp2 may still point into it until the stream is closed.
      auto it = streams_.find(d.stream);
      if (it != streams_.end()) it->second.abandon();
    } else {
      trace("closing: " + d.reason);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, d.code, reinterpret_cast<const uint8_t*>(d.reason.data()), d.reason.size());
      close_now(ccerr);
    }
  }
}

void QuicConnection::flush() {
  // Cleared before any early return, so later schedule_flush calls are not lost.
  flush_scheduled_ = false;
  if (state_ != State::kOpen) return;
  auto keep = shared_from_this();
  run_deferred();
  if (state_ != State::kOpen) return;
  // A black-holed endpoint sends nothing, but the timer is still armed, so loss recovery and idle
  // timeouts keep running.
  if (endpoint_.black_hole()) {
    arm_timer();
    return;
  }

  std::uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  std::vector<ngtcp2_vec> vecs;
  std::set<std::int64_t> skip;  // raw streams blocked or shut during this pass
  bool stream_data = true;       // false once connection-level credit ran out
  size_t packets = 0;

  // Bounded, so that no misbehaving source can keep the loop thread here.
  for (int pass = 0; pass < 4096; ++pass) {
    std::int64_t sid = -1;
    bool fin = false;
    bool external = false;
    vecs.clear();
    // Handler-supplied data takes priority. Only when the handler offers none are our own buffers
    // scanned. After connection credit runs out, sid stays -1 and only control frames are written.
    if (stream_data && handler_ && handler_->pull(sid, fin, vecs) && sid >= 0) {
      external = true;
    } else {
      sid = -1;
      vecs.clear();
      if (stream_data) {
        for (auto& [id, sb] : streams_) {
          if (!sb.pending() || skip.count(id)) continue;
          sid = id;
          // Takes the first stream with unsent data that has not been skipped in this pass.
          sb.unsent(vecs, &fin);
          break;
        }
      }
    }
    // FLAG_MORE lets ngtcp2 report NGTCP2_ERR_WRITE_MORE while room is left in the packet, so
    // several streams can share one packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &accepted,
                                               flags, sid, vecs.data(), vecs.size(), ts);
    // Records what ngtcp2 took. FIN counts as sent only if every offered byte was accepted: with
    // 3000 bytes offered plus FIN and 1200 accepted, mark_sent(1200, false) runs and FIN is
    // retried later.
    auto account = [&] {
      if (sid < 0 || accepted < 0) return;
      if (external) {
        handler_->pulled(sid, static_cast<size_t>(accepted));
      } else {
        size_t total = 0;
        for (auto& v : vecs) total += v.len;
        streams_[sid].mark_sent(static_cast<std::uint64_t>(accepted),
                                fin && static_cast<size_t>(accepted) == total);
      }
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // When connection-level credit is zero, no stream can progress, so stream data is given up
        // for the rest of the pass.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && ngtcp2_conn_get_max_data_left(conn_) == 0) {
          stream_data = false;
        } else if (external) {
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            handler_->pull_blocked(sid);
          } else {
            handler_->pull_shut(sid);
          }
        } else if (n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          streams_.erase(sid);  // ngtcp2 has forgotten it, so nothing points into the buffer
        } else if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          streams_[sid].abandon();
        } else {
          // This remaining case is an internal stream blocked by its own credit. It is skipped for
          // the rest of the pass so the loop does not offer it again.
          skip.insert(sid);
        }
        continue;
      }
      handle_error(static_cast<int>(n));
      return;
    }
    account();
    // 0 means ngtcp2 has nothing more to send right now.
    if (n == 0) break;
    send(buf, static_cast<size_t>(n), ps.path.remote);
    if (++packets >= 64) {
      // Let the loop read and run timers before the next burst.
      schedule_flush();
      break;
    }
  }
  // Run on every path out of the loop, so pacing and the next timer reflect this pass.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void QuicConnection::send(const std::uint8_t* data, size_t len) {
  send(data, len, path().remote);
}

void QuicConnection::send(const std::uint8_t* data, size_t len, const ngtcp2_addr& to) {
  // An empty address means ngtcp2 filled in no path, so the packet goes to the stored remote_.
  if (to.addrlen == 0) {
    send(data, len);
    return;
  }
  // Drops on a full socket buffer: QUIC's loss recovery resends what matters.
  ::sendto(endpoint_.fd(), data, len, MSG_DONTWAIT, to.addr, to.addrlen);
}

void QuicConnection::arm_timer() {
  if (timer_) loop().cancel(timer_);
  timer_ = 0;
  if (state_ != State::kOpen) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means ngtcp2 has no pending deadline, so no timer is armed.
  if (expiry == UINT64_MAX) return;
  // Expiry is in nanoseconds on the clock now_ts reads, so it converts straight back to a time
  // point of that clock.
  auto when = EventLoop::Clock::time_point(std::chrono::nanoseconds(expiry));
  timer_ = loop().at(when, [w = weak_from_this()] {
    if (auto self = w.lock()) self->on_timer();
  });
}

void QuicConnection::on_timer() {
  timer_ = 0;
  if (state_ != State::kOpen) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Expiry handling can queue retransmissions, probes or acknowledgements, which flush sends.
  flush();
}

void QuicConnection::handle_error(int liberr) {
  trace(std::string("error: ") + ngtcp2_strerror(liberr));
  // The peer has closed: its close reason is recorded, and the connection drains without sending
  // anything.
  if (liberr == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseInfo info;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    if (ccerr.reason) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    peer_close_ = std::move(info);
    enter(State::kDraining);
    return;
  }
  // These end the connection with nothing sent to the peer.
  if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_RETRY || liberr == NGTCP2_ERR_IDLE_CLOSE ||
      liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    drop();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A TLS alert takes precedence. For example, the ALPN check in on_handshake_completed sets alert
  // 120, and the peer receives that rather than a generic callback failure.
  uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  close_now(ccerr);
}

void QuicConnection::close_now(const ngtcp2_connection_close_error& ccerr) {
  if (state_ != State::kOpen) return;
  // If ngtcp2 is already closing or draining, no new close can be written, so only the local state
  // follows.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    enter(State::kDraining);
    return;
  }
  std::uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr,
                                                      now_ts());
  // If no close packet could be written, the connection is removed at once.
  if (n <= 0) {
    drop();
    return;
  }
  // The packet is kept so feed can resend it to each packet the peer sends while closing.
  close_packet_.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  if (ps.path.remote.addrlen > 0) {
    // Aims remote_ at the address ngtcp2 used, so this send and later resends go to the same
    // place.
    std::memcpy(&remote_, ps.path.remote.addr, ps.path.remote.addrlen);
    remote_len_ = ps.path.remote.addrlen;
  }
  if (!endpoint_.black_hole()) send(buf, static_cast<size_t>(n));
  enter(State::kClosing);
}

// Called only on leaving kOpen. It notifies the handler, so on_closed fires once overall: here, or
// in drop when drop is reached directly from kOpen.
void QuicConnection::enter(State state) {
  state_ = state;
  if (timer_) loop().cancel(timer_);
  // Linger for three probe timeouts so late packets meet a closed connection, not silence.
  auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  timer_ = loop().after(linger, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->timer_ = 0;
      self->drop();
    }
  });
  if (handler_) handler_->on_closed();
}

// Idempotent. Besides notifying on a direct drop from kOpen, it has the endpoint unregister every
// connection ID and release this connection.
void QuicConnection::drop() {
  if (state_ == State::kGone) return;
  bool notify = state_ == State::kOpen;
  state_ = State::kGone;
  if (timer_) loop().cancel(timer_);
  timer_ = 0;
  if (notify && handler_) handler_->on_closed();
  endpoint_.remove(this);
}

}  // namespace vorn::peers
