// The QUIC core of the test peers: one UDP socket driven by an EventLoop, ngtcp2 connections
// with GnuTLS, and a ConnectionHandler per connection that speaks the application protocol.
// It serves (several connections, mandatory ALPN, credit returned as data is consumed, the
// fault knobs of QuicOptions) and, for the peers' own tests, dials out as a client.
//
// Everything here runs on the loop thread. Handlers never call into ngtcp2 themselves: they
// queue writes, resets and closes on their QuicConnection, which applies them between packets.
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "event_loop.h"
#include "send_buffer.h"
#include "tls_credentials.h"
#include "vorn/peers/quic_options.h"
#include "vorn/result.h"

namespace vorn::peers {

class QuicConnection;
class QuicEndpoint;

// Application side of one connection. Stream callbacks carry the stream id.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual void on_established() {}
  // The peer opened a stream (before any of its data is delivered).
  virtual void on_stream_open(std::int64_t /*id*/) {}
  virtual void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  // The peer reset its sending side of the stream.
  virtual void on_stream_reset(std::int64_t /*id*/, std::uint64_t /*code*/) {}
  virtual void on_stream_closed(std::int64_t /*id*/) {}
  // Acknowledged bytes of a stream that the handler writes through pull() (below).
  virtual void on_stream_acked(std::int64_t /*id*/, std::uint64_t /*length*/) {}
  // Some queued bytes of a raw stream were acknowledged.
  virtual void on_send_progress(std::int64_t /*id*/) {}
  virtual void on_closed() {}
  // The peer allows more unidirectional streams from this side.
  virtual void on_uni_streams_available() {}

  // An optional second source of outgoing stream data with its own buffering (the HTTP/3
  // layer). pull() names a stream and its bytes; pulled() reports how many ngtcp2 took.
  virtual bool pull(std::int64_t& /*id*/, bool& /*fin*/, std::vector<ngtcp2_vec>& /*vecs*/) {
    return false;
  }
  virtual void pulled(std::int64_t /*id*/, size_t /*n*/) {}
  virtual void pull_blocked(std::int64_t /*id*/) {}
  virtual void pull_shut(std::int64_t /*id*/) {}
  virtual void stream_unblocked(std::int64_t /*id*/) {}
};

using HandlerFactory = std::function<std::unique_ptr<ConnectionHandler>(QuicConnection&)>;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(QuicEndpoint& endpoint, std::uint64_t id, bool server);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  std::uint64_t id() const { return id_; }
  bool established() const { return established_; }
  bool open() const { return state_ == State::kOpen; }
  const sockaddr_storage& remote() const { return remote_; }
  EventLoop& loop();
  const QuicOptions& options() const;

  // Raw stream operations, applied between packets.
  void write(std::int64_t stream, std::span<const std::uint8_t> bytes, bool fin = false);
  void write(std::int64_t stream, std::string_view bytes, bool fin = false) {
    write(stream, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), fin);
  }
  std::optional<std::int64_t> open_bidi();
  std::optional<std::int64_t> open_uni();
  // Hands n received bytes of a stream back to the peer as credit.
  void consume(std::int64_t stream, size_t n);
  // Lets the peer open n more unidirectional streams.
  void allow_uni_streams(size_t n);
  // Adds credit to one stream regardless of return_stream_credit.
  void grant(std::int64_t stream, std::uint64_t n);
  // Ends a stream abruptly: RESET_STREAM (kWrite), STOP_SENDING (kRead) or both.
  enum class Side { kRead, kWrite, kBoth };
  void reset(std::int64_t stream, std::uint64_t code, Side side = Side::kBoth);
  // Bytes written to a raw stream that the peer has not acknowledged.
  std::uint64_t unacked(std::int64_t stream) const;
  // What the peer still lets this side send, on the connection and on one stream.
  std::uint64_t credit_left() const;
  std::uint64_t credit_left(std::int64_t stream) const;
  // CONNECTION_CLOSE with an application error code.
  void close(std::uint64_t app_code, std::string reason);
  // New data from the pull() source: schedule a write pass.
  void kick() { schedule_flush(); }

  // The CONNECTION_CLOSE the peer sent, once one arrived.
  struct CloseInfo {
    bool application = false;  // application error code (else transport)
    std::uint64_t code = 0;
    std::string reason;
  };
  const std::optional<CloseInfo>& peer_close() const { return peer_close_; }

  // Endpoint side.
  Result<void, std::string> init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote,
                                        socklen_t remote_len, std::shared_ptr<TlsCredentials> tls,
                                        const std::string& alpn);
  Result<void, std::string> init_client(const sockaddr* remote, socklen_t remote_len,
                                        const std::string& server_name,
                                        std::shared_ptr<TlsCredentials> tls,
                                        const std::string& alpn);
  void set_handler(std::unique_ptr<ConnectionHandler> handler) { handler_ = std::move(handler); }
  ConnectionHandler* handler() { return handler_.get(); }
  void feed(const std::uint8_t* data, size_t len, const sockaddr* remote, socklen_t remote_len);
  void flush();
  void drop();  // forget the connection without a word

 private:
  enum class State { kOpen, kClosing, kDraining, kGone };
  struct Deferred {
    enum Kind { kReset, kClose } kind;
    std::int64_t stream = -1;
    Side side = Side::kBoth;
    std::uint64_t code = 0;
    std::string reason;
  };

  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t offset,
                                 const uint8_t* data, size_t datalen, void* user, void* stream_user);
  static int on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error,
                             void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t final_size,
                             uint64_t app_error, void* user, void* stream_user);
  static int on_acked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                      void* user, void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t max_data,
                                       void* user, void* stream_user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_extend_max_local_streams_uni(ngtcp2_conn*, uint64_t max_streams, void* user);
  static int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static void on_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  ngtcp2_callbacks callbacks() const;
  ngtcp2_settings settings() const;
  ngtcp2_transport_params params() const;
  Result<void, std::string> init_tls(bool server, const std::string& server_name,
                                     std::shared_ptr<TlsCredentials> tls, const std::string& alpn);
  ngtcp2_path path() const;
  void handle_error(int liberr);
  void close_now(const ngtcp2_connection_close_error& ccerr);
  void enter(State state);
  void arm_timer();
  void on_timer();
  void schedule_flush();
  void run_deferred();
  void send(const std::uint8_t* data, size_t len);  // to the current remote address
  void send(const std::uint8_t* data, size_t len, const ngtcp2_addr& to);
  void trace(const std::string& what) const;

  QuicEndpoint& endpoint_;
  std::uint64_t id_;
  bool server_;
  State state_ = State::kOpen;
  bool established_ = false;
  bool flush_scheduled_ = false;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::shared_ptr<TlsCredentials> tls_;
  std::string alpn_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  std::unique_ptr<ConnectionHandler> handler_;
  std::map<std::int64_t, SendBuffer> streams_;
  std::vector<Deferred> deferred_;
  std::string close_packet_;
  std::optional<CloseInfo> peer_close_;
  EventLoop::TimerId timer_ = 0;
  EventLoop::TimerId close_after_timer_ = 0;
};

// One UDP socket with its connections.
class QuicEndpoint {
 public:
  QuicEndpoint(EventLoop& loop, QuicOptions options);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Binds options.address:options.port and starts accepting connections that offer `alpn`.
  // Call before the loop starts or on the loop thread.
  Result<void, std::string> listen(std::string alpn, HandlerFactory factory);
  // Binds an ephemeral port and dials out; the connection is returned at once.
  Result<std::shared_ptr<QuicConnection>, std::string> connect(
      const std::string& host, std::uint16_t port, const std::string& server_name,
      const std::string& ca_file, std::string alpn, HandlerFactory factory);

  std::uint16_t port() const { return port_; }
  EventLoop& loop() { return loop_; }
  QuicOptions& options() { return options_; }

  // Loop thread only.
  void set_black_hole(bool on) { black_hole_ = on; }
  bool black_hole() const { return black_hole_; }
  void refuse_handshakes(int n) { options_.refuse_handshakes = n; }
  std::vector<std::shared_ptr<QuicConnection>> connections() const;
  // Drops every connection without a packet and closes the socket.
  void shutdown();

  // Connection side.
  int fd() const { return fd_; }
  void register_cid(const ngtcp2_cid& cid, QuicConnection* conn);
  void unregister_cid(const ngtcp2_cid& cid);
  void remove(QuicConnection* conn);
  const std::uint8_t* reset_secret() const { return reset_secret_; }

 private:
  Result<void, std::string> bind_socket(const sockaddr* addr, socklen_t len);
  void on_readable();
  void on_datagram(const std::uint8_t* data, size_t len, const sockaddr* from, socklen_t from_len);
  void accept(const std::uint8_t* data, size_t len, const sockaddr* from, socklen_t from_len);
  void refuse(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t from_len);
  void release(const std::string& key);

  EventLoop& loop_;
  QuicOptions options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string alpn_;
  HandlerFactory factory_;
  std::shared_ptr<TlsCredentials> tls_;
  std::uint8_t reset_secret_[32];
  std::uint64_t next_id_ = 1;
  bool black_hole_ = false;
  std::map<std::uint64_t, std::shared_ptr<QuicConnection>> conns_;
  std::map<std::string, QuicConnection*> cids_;
  std::set<std::string> refused_;
  // First packets of new connections held back by handshake_delay, by client DCID.
  struct Held {
    bool released = false;
    std::vector<std::pair<std::string, sockaddr_storage>> packets;
  };
  std::map<std::string, Held> held_;
};

std::string cid_key(const std::uint8_t* data, size_t len);
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }
ngtcp2_tstamp now_ts();
std::string addr_text(const sockaddr* addr);

}  // namespace vorn::peers
