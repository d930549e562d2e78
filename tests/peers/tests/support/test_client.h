// A QUIC client for the peers' own tests, on the same ngtcp2 core as the servers: it dials a
// test server, optionally runs HTTP/3 (for the node's authentication), and exposes streams as
// blocking calls with timeouts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "h3_session.h"
#include "quic_endpoint.h"

namespace vorn::peers::testing {

using namespace std::chrono_literals;

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string server_name;  // verification name; the host when empty
  std::string ca_file;      // empty: the server is not verified
  std::string alpn;
  QuicOptions quic;         // what the client offers the server
  bool http3 = false;
};

class TestClient {
 public:
  explicit TestClient(ClientOptions options);
  ~TestClient();

  bool connect(std::chrono::milliseconds timeout = 10s);
  bool established() const;
  bool wait_closed(std::chrono::milliseconds timeout = 10s);
  std::optional<QuicConnection::CloseInfo> peer_close() const;
  void close(std::uint64_t code, const std::string& reason = {});

  // HTTP/3: a header-only request; the response status, or nullopt on timeout.
  std::optional<int> h3_request(const std::vector<std::pair<std::string, std::string>>& fields,
                                std::chrono::milliseconds timeout = 10s);
  // The node's authentication request with the given "Hysteria-Auth" (none when nullopt).
  std::optional<int> authenticate(std::optional<std::string> auth,
                                  std::chrono::milliseconds timeout = 10s);

  std::optional<std::int64_t> open_bidi();
  void send(std::int64_t stream, std::string_view bytes, bool fin = false);
  // Waits for n bytes (fewer when the stream ends first) and takes them.
  std::string read(std::int64_t stream, size_t n, std::chrono::milliseconds timeout = 10s);
  // Waits for the end of the stream and takes what was not read yet.
  std::optional<std::string> read_to_end(std::int64_t stream, std::chrono::milliseconds timeout = 10s);
  // The code of the peer's RESET_STREAM.
  std::optional<std::uint64_t> wait_reset(std::int64_t stream, std::chrono::milliseconds timeout = 10s);
  // What the server still lets this client send (connection, one stream).
  std::uint64_t credit_left();
  std::uint64_t credit_left(std::int64_t stream);
  std::vector<std::int64_t> peer_streams() const;
  bool wait_peer_streams(size_t n, std::chrono::milliseconds timeout = 10s);

 private:
  class Handler;
  struct Stream {
    std::string data;
    bool fin = false;
    std::optional<std::uint64_t> reset;
  };

  ClientOptions options_;
  EventLoop loop_;
  std::unique_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> conn_;
  Handler* handler_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool established_ = false;
  bool closed_ = false;
  std::optional<QuicConnection::CloseInfo> peer_close_;
  std::map<std::int64_t, Stream> streams_;
  std::vector<std::int64_t> peer_streams_;
  std::map<std::int64_t, int> statuses_;
};

}  // namespace vorn::peers::testing
