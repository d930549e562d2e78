/*
 * Drives an nghttp3 connection over one QUIC connection for a header-only request and response
 * exchange. The QUIC side feeds received bytes, acks, resets and closes in through read(),
 * acked(), stream_reset() and stream_closed(), and takes outgoing frames through pull() and
 * pulled(). nghttp3 reports back through static callbacks that recover the session from the user
 * pointer. Header fields gather in pending_ per stream until the section ends, and then on_headers
 * is called. start() must run before anything is sent or read. After any nghttp3 error failed_
 * stays set and the entry points stop calling nghttp3, though read() still reports the bytes as
 * consumed.
 */
#include "h3_session.h"

#include <cstdio>

namespace vorn::peers {

// Returns the value of the first field with that name; names compare exactly, so the caller must
// pass lower case.
std::optional<std::string> H3Request::find(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

H3Session::H3Session(QuicConnection& conn, bool server) : conn_(conn), server_(server) {}

H3Session::~H3Session() {
  if (h3_) nghttp3_conn_del(h3_);
}

bool H3Session::start() {
  // Zero-initialising leaves every callback not set here null, so nghttp3 skips those events.
  nghttp3_callbacks cb{};
  cb.begin_headers = on_begin_headers;
  cb.recv_header = on_recv_header;
  cb.end_headers = on_end_headers;
  cb.recv_data = on_recv_data;
  cb.deferred_consume = on_deferred_consume;
  cb.stop_sending = on_stop_sending;
  cb.reset_stream = on_reset_stream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // No custom allocator is passed, and this becomes the user pointer that every static callback
  // casts back.
  int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this)
                   : nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
  if (rv != 0) {
    failed_ = true;
    return false;
  }
  // The three unidirectional streams are opened in this order and bound as control, QPACK encoder
  // and QPACK decoder.
  auto control = conn_.open_uni();
  auto qenc = conn_.open_uni();
  auto qdec = conn_.open_uni();
  if (!control || !qenc || !qdec || nghttp3_conn_bind_control_stream(h3_, *control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, *qenc, *qdec) != 0) {
    failed_ = true;
    return false;
  }
  // Remembered so owns() accepts these streams when the QUIC side reports them unblocked, closed
  // or reset.
  own_streams_ = {*control, *qenc, *qdec};
  conn_.kick();
  return true;
}

bool H3Session::owns(std::int64_t stream) const {
  // Stream ids carry initiator and direction in their low two bits (RFC 9000): 0x2 is a client
  // unidirectional stream and 0x3 a server one, so a server session accepts the client's and a
  // client session the server's.
  bool peer_uni = (stream & 0x3) == (server_ ? 0x2 : 0x3);
  return peer_uni || requests_.count(stream) || own_streams_.count(stream);
}

void H3Session::fail(int rv) {
  // Logs only the first failure, and only when the connection is verbose.
  if (!failed_ && conn_.options().verbose) {
    std::fprintf(stderr, "[peers h3 #%llu] HTTP/3 layer stopped: %s\n",
                 static_cast<unsigned long long>(conn_.id()), nghttp3_strerror(rv));
  }
  failed_ = true;
}

void H3Session::read(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
  // Once failed, bytes are still reported consumed, so the peer's flow-control credit keeps coming
  // back while HTTP/3 goes quiet.
  if (failed_ || !h3_) {
    conn_.consume(stream, data.size());
    return;
  }
  // n counts the bytes nghttp3 took as framing; body bytes it passes to on_recv_data or defers go
  // back to QUIC through those callbacks instead.
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_, stream, data.data(), data.size(), fin ? 1 : 0);
  if (n < 0) {
    fail(static_cast<int>(n));
    conn_.consume(stream, data.size());
    return;
  }
  conn_.consume(stream, static_cast<size_t>(n));
}

void H3Session::stream_closed(std::int64_t stream) {
  // Drops any half-collected header section first, even when failed.
  pending_.erase(stream);
  if (failed_ || !h3_) return;
  int rv = nghttp3_conn_close_stream(h3_, stream, 0);
  // nghttp3 may not know a stream that QUIC closes, and that is not treated as an error.
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) fail(rv);
}

void H3Session::stream_reset(std::int64_t stream) {
  if (failed_ || !h3_) return;
  nghttp3_conn_shutdown_stream_read(h3_, stream);
}

void H3Session::acked(std::int64_t stream, std::uint64_t n) {
  if (failed_ || !h3_) return;
  // Acked bytes let nghttp3 release the data it keeps buffered for that stream.
  if (int rv = nghttp3_conn_add_ack_offset(h3_, stream, n); rv != 0) fail(rv);
}

bool H3Session::pull(std::int64_t& stream, bool& fin, std::vector<ngtcp2_vec>& vecs) {
  if (failed_ || !h3_) return false;
  // At most 16 vectors per call; nghttp3 fills in the stream id, the fin flag and the vector
  // count.
  nghttp3_vec v[16];
  int f = 0;
  nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &stream, &f, v, 16);
  if (n < 0) {
    fail(static_cast<int>(n));
    return false;
  }
  // A negative stream id means nghttp3 has nothing to send now.
  if (stream < 0) return false;
  fin = f != 0;
  vecs.clear();
  for (nghttp3_ssize i = 0; i < n; ++i) vecs.push_back({v[i].base, v[i].len});
  return true;
}

void H3Session::pulled(std::int64_t stream, size_t n) {
  if (failed_ || !h3_) return;
  // nghttp3 advances its write offset by the n bytes QUIC took from the last pull.
  if (int rv = nghttp3_conn_add_write_offset(h3_, stream, n); rv != 0) fail(rv);
}

void H3Session::blocked(std::int64_t stream) {
  if (h3_ && !failed_) nghttp3_conn_block_stream(h3_, stream);
}

void H3Session::shut(std::int64_t stream) {
  if (h3_ && !failed_) nghttp3_conn_shutdown_stream_write(h3_, stream);
}

void H3Session::unblocked(std::int64_t stream) {
  // owns() keeps tunnel and other non-HTTP/3 streams away from nghttp3.
  if (h3_ && !failed_ && owns(stream)) nghttp3_conn_unblock_stream(h3_, stream);
}

void H3Session::respond(std::int64_t stream, int status) {
  if (failed_ || !h3_) return;
  std::string code = std::to_string(status);
  static constexpr char kStatus[] = ":status";
  // kStatus is static so its pointer stays valid; nghttp3_nv takes non-const pointers, hence the
  // casts.
  nghttp3_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                reinterpret_cast<uint8_t*>(code.data()), sizeof kStatus - 1, code.size(),
                NGHTTP3_NV_FLAG_NONE};
  // A null data reader submits headers only, so the stream ends after them.
  if (int rv = nghttp3_conn_submit_response(h3_, stream, &nv, 1, nullptr); rv != 0) {
    fail(rv);
    return;
  }
  conn_.kick();
}

std::optional<std::int64_t> H3Session::request(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  if (failed_ || !h3_) return std::nullopt;
  auto stream = conn_.open_bidi();
  if (!stream) return std::nullopt;
  std::vector<nghttp3_nv> nva;
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  // nghttp3 copies the fields, so they need not outlive the call.
  if (int rv = nghttp3_conn_submit_request(h3_, *stream, nva.data(), nva.size(), nullptr, nullptr);
      rv != 0) {
    fail(rv);
    return std::nullopt;
  }
  // Recorded so owns() routes the events of the response stream here.
  requests_.insert(*stream);
  conn_.kick();
  return stream;
}

int H3Session::on_begin_headers(nghttp3_conn*, int64_t stream, void* user, void*) {
  // Starts an empty section and discards anything left over for the stream.
  static_cast<H3Session*>(user)->pending_[stream] = {};
  return 0;
}

int H3Session::on_recv_header(nghttp3_conn*, int64_t stream, int32_t, nghttp3_rcbuf* name,
                             nghttp3_rcbuf* value, uint8_t, void* user, void*) {
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  // rcbuf memory belongs to nghttp3, so name and value are copied.
  static_cast<H3Session*>(user)->pending_[stream].fields.emplace_back(
      std::string(reinterpret_cast<const char*>(n.base), n.len),
      std::string(reinterpret_cast<const char*>(v.base), v.len));
  return 0;
}

int H3Session::on_end_headers(nghttp3_conn*, int64_t stream, int, void* user, void*) {
  auto* self = static_cast<H3Session*>(user);
  // extract removes the entry, so a later header section on the same stream starts from empty.
  auto node = self->pending_.extract(stream);
  // Act on the header section alone: neither side's message carries a body worth waiting for.
  if (!node.empty() && self->on_headers) self->on_headers(stream, node.mapped());
  return 0;
}

int H3Session::on_recv_data(nghttp3_conn*, int64_t stream, const uint8_t*, size_t len, void* user,
                           void*) {
  // Body bytes are discarded but returned to QUIC flow control at once.
  static_cast<H3Session*>(user)->conn_.consume(stream, len);
  return 0;
}

int H3Session::on_deferred_consume(nghttp3_conn*, int64_t stream, size_t consumed, void* user,
                                  void*) {
  // Bytes that nghttp3 held back and processed later are returned to flow control here.
  static_cast<H3Session*>(user)->conn_.consume(stream, consumed);
  return 0;
}

int H3Session::on_stop_sending(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
  // Stop-sending and reset requests pass to the QUIC stream with the same application code.
  static_cast<H3Session*>(user)->conn_.reset(stream, code, QuicConnection::Side::kRead);
  return 0;
}

int H3Session::on_reset_stream(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
  static_cast<H3Session*>(user)->conn_.reset(stream, code, QuicConnection::Side::kWrite);
  return 0;
}

}  // namespace vorn::peers
