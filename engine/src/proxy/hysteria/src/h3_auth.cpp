#include "h3_auth.h"

#include <nghttp3/nghttp3.h>

#include <array>
#include <asio/this_coro.hpp>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "vorn/async/task.h"
#include "vorn/async/unbounded_channel.h"
#include "vorn/format.h"

namespace brimlet::hysteria {

namespace {

using ferrule::Connection;
using ferrule::RecvStream;
using ferrule::SendStream;

// What a reader task saw on one of the node's streams.
struct Event {
  std::int64_t stream = 0;
  std::optional<ferrule::proto::Bytes> data;  // nothing: the stream ended (or broke)
  std::optional<std::string> error;           // the stream broke
};
using EventSender = vorn::async::UnboundedSender<Event>;

// Our control and QPACK streams. Dropping one would finish it, which the node must treat as
// a connection error, so they live as long as the connection does.
struct LocalStreams {
  std::optional<SendStream> control;
  std::optional<SendStream> encoder;
  std::optional<SendStream> decoder;
};

std::int64_t id_of(const SendStream& s) { return static_cast<std::int64_t>(s.id().value()); }

// Hands every piece of one of the node's streams to the exchange while it runs, and reads
// on (discarding) once it is over, until the stream or the connection ends.
asio::awaitable<void> forward(RecvStream stream, EventSender tx) {
  const auto id = static_cast<std::int64_t>(stream.id().value());
  for (;;) {
    auto chunk = co_await stream.read_chunk(64 * 1024);
    if (!chunk) {
      (void)tx.send(Event{id, std::nullopt, chunk.error().to_string()});
      co_return;
    }
    if (!*chunk) {
      (void)tx.send(Event{id, std::nullopt, std::nullopt});
      co_return;
    }
    (void)tx.send(Event{id, std::move((*chunk)->bytes), std::nullopt});
  }
}

// Accepts the node's unidirectional streams (its control and QPACK streams) for the
// connection's life, and keeps ours open as long.
asio::awaitable<void> serve_peer_streams(Connection conn, std::shared_ptr<LocalStreams> ours,
                                         EventSender tx) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn.accept_uni();
    if (!stream) {
      ours.reset();  // the connection ended; our streams may go now
      co_return;
    }
    vorn::async::spawn(ex, forward(std::move(*stream), tx), "h3-peer-stream");
  }
}

struct ConnDeleter {
  void operator()(nghttp3_conn* c) const { nghttp3_conn_del(c); }
};
using H3Conn = std::unique_ptr<nghttp3_conn, ConnDeleter>;

// The response side of the exchange, filled by nghttp3's callbacks.
struct Response {
  std::int64_t request = -1;
  int status = 0;
  bool head_done = false;

  static int on_header(nghttp3_conn*, std::int64_t stream, std::int32_t token, nghttp3_rcbuf*,
                       nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
    auto* self = static_cast<Response*>(user);
    if (stream != self->request || token != NGHTTP3_QPACK_TOKEN__STATUS) return 0;
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    int status = 0;
    for (std::size_t i = 0; i < v.len && i < 3; ++i) {
      if (v.base[i] < '0' || v.base[i] > '9') return 0;
      status = status * 10 + (v.base[i] - '0');
    }
    self->status = status;
    return 0;
  }
  static int on_end_headers(nghttp3_conn*, std::int64_t stream, int, void* user, void*) {
    auto* self = static_cast<Response*>(user);
    if (stream != self->request) return 0;
    // An interim (1xx) head is followed by the final one.
    if (self->status >= 200) {
      self->head_done = true;
    } else {
      self->status = 0;
    }
    return 0;
  }
};

nghttp3_nv field(std::string_view name, std::string_view value, bool sensitive = false) {
  nghttp3_nv nv{};
  nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  nv.namelen = name.size();
  nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
  nv.valuelen = value.size();
  nv.flags = sensitive ? NGHTTP3_NV_FLAG_NEVER_INDEX : NGHTTP3_NV_FLAG_NONE;
  return nv;
}

std::string h3_error(int code) { return vorn::format("HTTP/3 错误: {}", nghttp3_strerror(code)); }

// Writes out everything nghttp3 has to send, stream by stream.
asio::awaitable<vorn::Result<void, std::string>> flush(nghttp3_conn* h3, LocalStreams& ours,
                                                       SendStream& request) {
  std::array<nghttp3_vec, 16> vec{};
  for (;;) {
    std::int64_t id = -1;
    int fin = 0;
    const nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &id, &fin, vec.data(), vec.size());
    if (n < 0) co_return vorn::err(h3_error(static_cast<int>(n)));
    if (id < 0) co_return vorn::Result<void, std::string>();
    SendStream* s = nullptr;
    for (SendStream* c : {&*ours.control, &*ours.encoder, &*ours.decoder, &request}) {
      if (id_of(*c) == id) s = c;
    }
    if (!s) co_return vorn::err(h3_error(NGHTTP3_ERR_STREAM_NOT_FOUND));
    std::size_t total = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      auto w = co_await s->write_all(std::span<const std::uint8_t>(vec[i].base, vec[i].len));
      if (!w) co_return vorn::err("认证请求发送失败: " + w.error().to_string());
      total += vec[i].len;
    }
    if (int rv = nghttp3_conn_add_write_offset(h3, id, total); rv != 0) co_return vorn::err(h3_error(rv));
    if (fin) {
      if (auto f = s->finish(); !f) co_return vorn::err("认证请求发送失败: " + f.error().to_string());
    }
  }
}

}  // namespace

std::string status_text(int status) {
  static const std::map<int, const char*> kReasons = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(status);
  return vorn::format("{} {}", status, it == kReasons.end() ? "<unknown status code>" : it->second);
}

asio::awaitable<vorn::Result<void, std::string>> do_h3_auth(const Connection& conn,
                                                            AuthRequest request) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;

  auto ours = std::make_shared<LocalStreams>();
  for (std::optional<SendStream>* slot : {&ours->control, &ours->encoder, &ours->decoder}) {
    auto s = co_await conn.open_uni();
    if (!s) co_return vorn::err("HTTP/3 控制流打开失败: " + s.error().to_string());
    slot->emplace(std::move(*s));
  }

  Response response;
  nghttp3_callbacks callbacks{};
  callbacks.recv_header = &Response::on_header;
  callbacks.end_headers = &Response::on_end_headers;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  nghttp3_conn* raw = nullptr;
  if (int rv = nghttp3_conn_client_new(&raw, &callbacks, &settings, nullptr, &response); rv != 0) {
    co_return vorn::err(h3_error(rv));
  }
  H3Conn h3(raw);
  if (int rv = nghttp3_conn_bind_control_stream(h3.get(), id_of(*ours->control)); rv != 0) {
    co_return vorn::err(h3_error(rv));
  }
  if (int rv = nghttp3_conn_bind_qpack_streams(h3.get(), id_of(*ours->encoder), id_of(*ours->decoder));
      rv != 0) {
    co_return vorn::err(h3_error(rv));
  }

  auto bi = co_await conn.open_bi();
  if (!bi) co_return vorn::err("认证请求流打开失败: " + bi.error().to_string());
  SendStream req_send = std::move(bi->first);
  RecvStream req_recv = std::move(bi->second);
  response.request = id_of(req_send);

  const std::string cc_rx = std::to_string(request.cc_rx);
  const std::array<nghttp3_nv, 8> fields = {
      field(":method", "POST"),
      field(":scheme", "https"),
      field(":authority", "hysteria"),
      field(":path", "/auth"),
      field("host", "hysteria"),
      field("hysteria-auth", request.auth, /*sensitive=*/true),
      field("hysteria-cc-rx", cc_rx),
      field("hysteria-padding", request.padding),
  };
  if (int rv = nghttp3_conn_submit_request(h3.get(), response.request, fields.data(), fields.size(),
                                           nullptr, nullptr);
      rv != 0) {
    co_return vorn::err(h3_error(rv));
  }

  auto [tx, rx] = vorn::async::unbounded_channel<Event>();
  vorn::async::AbortOnDrop reader(
      vorn::async::spawn(ex, forward(std::move(req_recv), tx), "h3-auth-response").abort_handle());
  vorn::async::spawn(ex, serve_peer_streams(conn, ours, std::move(tx)), "h3-peer-streams");

  for (;;) {
    if (auto w = co_await flush(h3.get(), *ours, req_send); !w) co_return w;
    if (response.head_done) break;
    auto event = co_await rx.recv();
    if (!event) co_return vorn::err(std::string("认证响应读取失败: connection lost"));
    if (event->error) {
      // A broken critical stream of the node ends the connection, which the exchange
      // then sees on the request stream.
      if (event->stream == response.request) co_return vorn::err("认证响应读取失败: " + *event->error);
      continue;
    }
    const std::uint8_t* data = event->data ? event->data->data() : nullptr;
    const std::size_t len = event->data ? event->data->size() : 0;
    const nghttp3_ssize rv = nghttp3_conn_read_stream(h3.get(), event->stream, data, len, !event->data);
    if (rv < 0) co_return vorn::err(h3_error(static_cast<int>(rv)));
    if (!event->data && event->stream == response.request && !response.head_done) {
      co_return vorn::err(std::string("认证响应读取失败: stream finished without a response"));
    }
  }

  if (response.status != 233) co_return vorn::err("认证失败 - 状态码: " + status_text(response.status));
  // The HTTP/3 layer is done: a GOAWAY tells the node that no request follows, and its state
  // goes. Whatever this last write meets does not matter any more.
  (void)nghttp3_conn_shutdown(h3.get());
  (void)co_await flush(h3.get(), *ours, req_send);
  co_return vorn::Result<void, std::string>();
}

}  // namespace brimlet::hysteria
