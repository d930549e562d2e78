// HTTP/3 on one QUIC connection, through nghttp3, as much as the node's authentication
// exchange needs: the server reads requests and answers with a status line; the client (the
// peers' own tests) sends a header-only request and reads the response head. After the
// exchange the node's client drops its HTTP/3 layer and only raw streams follow, so HTTP/3
// errors (such as the client closing its control stream) never close the QUIC connection;
// the layer just goes quiet.
#pragma once

#include <nghttp3/nghttp3.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quic_endpoint.h"

namespace vorn::peers {

struct H3Request {
  // Header fields in arrival order, pseudo-headers included; names are lower case.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> find(std::string_view name) const;
};

class H3Session {
 public:
  H3Session(QuicConnection& conn, bool server);
  ~H3Session();
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  // Opens this side's control and QPACK streams; call once the handshake is done.
  bool start();
  bool failed() const { return failed_; }
  // Whether the stream belongs to HTTP/3 (the peer's unidirectional streams always do; a
  // bidirectional one once adopt() was called for it or a request was sent on it).
  bool owns(std::int64_t stream) const;
  void adopt(std::int64_t stream) { requests_.insert(stream); }

  void read(std::int64_t stream, std::span<const std::uint8_t> data, bool fin);
  void stream_closed(std::int64_t stream);
  void stream_reset(std::int64_t stream);
  void acked(std::int64_t stream, std::uint64_t n);

  // ConnectionHandler's pull() interface.
  bool pull(std::int64_t& stream, bool& fin, std::vector<ngtcp2_vec>& vecs);
  void pulled(std::int64_t stream, size_t n);
  void blocked(std::int64_t stream);
  void shut(std::int64_t stream);
  void unblocked(std::int64_t stream);

  // Server: a response without a body; ends the stream.
  void respond(std::int64_t stream, int status);
  // Client: a request without a body on a new stream; nullopt when no stream can be opened.
  std::optional<std::int64_t> request(const std::vector<std::pair<std::string, std::string>>& fields);

  // A header section: the request (server) or the response head (client).
  std::function<void(std::int64_t stream, const H3Request&)> on_headers;

 private:
  static int on_begin_headers(nghttp3_conn*, int64_t stream, void* user, void*);
  static int on_recv_header(nghttp3_conn*, int64_t stream, int32_t token, nghttp3_rcbuf* name,
                            nghttp3_rcbuf* value, uint8_t flags, void* user, void*);
  static int on_end_headers(nghttp3_conn*, int64_t stream, int fin, void* user, void*);
  static int on_recv_data(nghttp3_conn*, int64_t stream, const uint8_t* data, size_t len,
                          void* user, void*);
  static int on_deferred_consume(nghttp3_conn*, int64_t stream, size_t consumed, void* user, void*);
  static int on_stop_sending(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*);
  static int on_reset_stream(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*);
  void fail(int rv);

  QuicConnection& conn_;
  bool server_;
  nghttp3_conn* h3_ = nullptr;
  bool failed_ = false;
  std::set<std::int64_t> requests_;
  std::set<std::int64_t> own_streams_;
  std::map<std::int64_t, H3Request> pending_;
};

}  // namespace vorn::peers
