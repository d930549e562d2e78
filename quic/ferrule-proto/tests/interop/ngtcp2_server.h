// An independent QUIC server for the client's tests: one ngtcp2 server connection with
// GnuTLS, fed datagrams in memory on the test's virtual clock. No sockets: what it would
// send comes back from flush().
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ferrule/proto/time.h"

namespace ferrule::proto::test {

struct Ngtcp2ServerOptions {
  std::string cert_file;
  std::string key_file;
  // Offered ALPN protocol; mandatory refuses clients that offer none of them.
  std::string alpn = "vorn-test";
  bool alpn_mandatory = true;
  // Answer the first Initial with a Retry and accept only the echoed token.
  bool retry = false;
  uint64_t idle_timeout_ms = 30'000;
  uint64_t max_datagram_frame_size = 65'535;
};

class Ngtcp2Server {
 public:
  explicit Ngtcp2Server(Ngtcp2ServerOptions options);
  ~Ngtcp2Server();
  Ngtcp2Server(const Ngtcp2Server&) = delete;
  Ngtcp2Server& operator=(const Ngtcp2Server&) = delete;

  // A datagram from the client.
  void receive(std::span<const uint8_t> datagram, Instant now);
  // Everything the server wants to send now.
  std::vector<std::vector<uint8_t>> flush(Instant now);
  std::optional<Instant> expiry() const;
  void handle_expiry(Instant now);

  void send_datagram(std::vector<uint8_t> payload) { outgoing_datagrams_.push_back(std::move(payload)); }
  void write_stream(int64_t id, std::vector<uint8_t> data, bool fin);
  void initiate_key_update(Instant now);
  void close(uint64_t app_code, std::string reason) { close_ = std::pair{app_code, std::move(reason)}; }
  // A stateless reset for the connection, as ngtcp2 writes it with the token it gave us.
  std::vector<uint8_t> stateless_reset(size_t len) const;

  bool handshake_completed() const { return handshake_completed_; }
  bool has_connection() const { return conn_ != nullptr; }
  // ngtcp2 gave up on the connection (the error it reported).
  std::optional<int> failure() const { return failure_; }
  const std::vector<std::vector<uint8_t>>& received_datagrams() const { return received_datagrams_; }
  const std::map<int64_t, std::vector<uint8_t>>& stream_data() const { return stream_data_; }
  const std::vector<int64_t>& finished_streams() const { return finished_streams_; }
  uint64_t retries_sent() const { return retries_sent_; }
  // The client's CONNECTION_CLOSE arrived (ngtcp2 entered its draining state).
  bool draining() const { return draining_; }
  ngtcp2_conn* conn() { return conn_; }

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user);
  static int on_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* user, void*);
  static int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*);
  static int on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*);

  bool accept(std::span<const uint8_t> datagram, Instant now, std::vector<std::vector<uint8_t>>& out);
  ngtcp2_path path();
  static uint64_t ts(Instant now);

  Ngtcp2ServerOptions options_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_in local_{};
  sockaddr_in remote_{};
  uint8_t reset_secret_[32]{};
  std::vector<uint8_t> reset_token_;  // of the server's first CID
  bool handshake_completed_ = false;
  std::optional<int> failure_;
  std::vector<std::vector<uint8_t>> pending_out_;  // Retry, written before a connection exists
  std::optional<ngtcp2_cid> retry_odcid_;
  std::vector<uint8_t> retry_token_;
  uint64_t retries_sent_ = 0;
  std::deque<std::vector<uint8_t>> outgoing_datagrams_;
  std::vector<std::vector<uint8_t>> received_datagrams_;
  // ngtcp2 reads written stream data again when it retransmits, so a buffer lives until
  // the peer acknowledged all of it (or the stream closed), not until it was written.
  struct StreamOut {
    int64_t id;
    std::vector<uint8_t> data;  // moved between the queues below, its storage stays put
    uint64_t stream_offset = 0;  // of data[0]
    size_t offset = 0;           // bytes of data handed to ngtcp2
    bool fin = false;
  };
  std::deque<StreamOut> outgoing_streams_;
  std::map<int64_t, std::deque<StreamOut>> unacked_streams_;
  std::map<int64_t, uint64_t> stream_written_;  // next stream offset per stream
  std::map<int64_t, std::vector<uint8_t>> stream_data_;
  std::vector<int64_t> finished_streams_;
  std::optional<std::pair<uint64_t, std::string>> close_;
  bool closed_ = false;
  bool draining_ = false;
};

}  // namespace ferrule::proto::test
