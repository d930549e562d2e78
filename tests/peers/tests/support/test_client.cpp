/*
 * Runs a QUIC client on its own event-loop thread and turns the connection's callbacks into state
 * that test threads wait on. Handler gets the connection's events on the loop thread. It feeds
 * HTTP/3 streams to H3Session and records everything else under the client's mutex, notifying cv_
 * each time. Calls that touch the connection run a lambda through loop_.call and read its result
 * afterwards, while the waiting calls block on cv_ with a timeout. Until connect has set conn_ and
 * handler_, the stream and HTTP/3 calls return nullopt, 0 or nothing.
 */
#include "support/test_client.h"

namespace vorn::peers::testing {

// One Handler exists per connection, made by the factory passed to connect. It keeps references to
// the client and the connection, so both must stay alive for as long as the loop can call it.
class TestClient::Handler final : public ConnectionHandler {
 public:
  Handler(TestClient& client, QuicConnection& conn)
      : client_(client), conn_(conn), h3_(conn, false) {
    // Records each response status by stream: a response without :status is stored as -1, and atoi
    // turns a non-numeric value into 0.
    h3_.on_headers = [this](std::int64_t stream, const H3Request& head) {
      auto status = head.find(":status");
      std::lock_guard lock(client_.mutex_);
      client_.statuses_[stream] = status ? std::atoi(status->c_str()) : -1;
      client_.cv_.notify_all();
    };
  }

  H3Session& h3() { return h3_; }

  void on_established() override {
    // H3Session is started only when HTTP/3 was requested, and only once the handshake is done.
    if (client_.options_.http3) h3_.start();
    std::lock_guard lock(client_.mutex_);
    client_.established_ = true;
    client_.cv_.notify_all();
  }

  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    // Streams that H3Session owns go to it alone; every other stream is buffered raw for read and
    // read_to_end.
    if (client_.options_.http3 && h3_.owns(id)) {
      h3_.read(id, data, fin);
      return;
    }
    // The data is credited as consumed as soon as it arrives, no matter when a test reads it.
    conn_.consume(id, data.size());
    // A finished push frees its slot at once: ngtcp2 never reports such a stream closed.
    if (fin && (id & 0x3) == 0x3) conn_.allow_uni_streams(1);
    std::lock_guard lock(client_.mutex_);
    bool server_initiated = (id & 0x1) != 0;
    // A server-initiated ID is listed once, on its first data, because streams_ has no entry for
    // it until the line below creates one.
    if (server_initiated && !client_.streams_.count(id)) client_.peer_streams_.push_back(id);
    Stream& s = client_.streams_[id];
    s.data.append(reinterpret_cast<const char*>(data.data()), data.size());
    s.fin = s.fin || fin;
    client_.cv_.notify_all();
  }

  void on_stream_reset(std::int64_t id, std::uint64_t code) override {
    if (client_.options_.http3 && h3_.owns(id)) h3_.stream_reset(id);
    std::lock_guard lock(client_.mutex_);
    // The reset code is stored even for a stream with no data yet, and it ends waits in read and
    // wait_reset.
    client_.streams_[id].reset = code;
    client_.cv_.notify_all();
  }

  void on_stream_closed(std::int64_t id) override {
    if (client_.options_.http3 && h3_.owns(id)) h3_.stream_closed(id);
  }
  void on_stream_acked(std::int64_t id, std::uint64_t n) override { h3_.acked(id, n); }

  void on_closed() override {
    std::lock_guard lock(client_.mutex_);
    client_.closed_ = true;
    // peer_close is copied here under the lock, so test threads can read it later without touching
    // the connection.
    client_.peer_close_ = conn_.peer_close();
    client_.cv_.notify_all();
  }

  bool pull(std::int64_t& id, bool& fin, std::vector<ngtcp2_vec>& vecs) override {
    // Without HTTP/3 this reports nothing to pull.
    return client_.options_.http3 && h3_.pull(id, fin, vecs);
  }
  void pulled(std::int64_t id, size_t n) override { h3_.pulled(id, n); }
  void pull_blocked(std::int64_t id) override { h3_.blocked(id); }
  void pull_shut(std::int64_t id) override { h3_.shut(id); }
  void stream_unblocked(std::int64_t id) override { h3_.unblocked(id); }

 private:
  TestClient& client_;
  QuicConnection& conn_;
  H3Session h3_;
};

TestClient::TestClient(ClientOptions options) : options_(std::move(options)) {
  if (options_.server_name.empty()) options_.server_name = options_.host;
  endpoint_ = std::make_unique<QuicEndpoint>(loop_, options_.quic);
  loop_.start();
}

TestClient::~TestClient() {
  // The loop is stopped first, so no callback can reach the connection or the handler while they
  // are destroyed.
  loop_.stop();
  conn_.reset();
  endpoint_.reset();
}

bool TestClient::connect(std::chrono::milliseconds timeout) {
  bool started = false;
  // connect runs on the loop thread. The factory keeps a raw pointer to the Handler, while the
  // returned unique_ptr hands ownership of it to the endpoint side.
  loop_.call([&] {
    auto r = endpoint_->connect(options_.host, options_.port, options_.server_name, options_.ca_file,
                                options_.alpn, [this](QuicConnection& c) {
                                  auto h = std::make_unique<Handler>(*this, c);
                                  handler_ = h.get();
                                  return h;
                                });
    if (r) {
      conn_ = *r;
      started = true;
    }
  });
  if (!started) return false;
  std::unique_lock lock(mutex_);
  // The wait ends on either outcome. A close before the handshake gives false, and so does the
  // timeout.
  return cv_.wait_for(lock, timeout, [&] { return established_ || closed_; }) && established_;
}

bool TestClient::established() const {
  std::lock_guard lock(mutex_);
  return established_ && !closed_;
}

bool TestClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::optional<QuicConnection::CloseInfo> TestClient::peer_close() const {
  std::lock_guard lock(mutex_);
  return peer_close_;
}

void TestClient::close(std::uint64_t code, const std::string& reason) {
  loop_.call([&] {
    if (conn_) conn_->close(code, reason);
  });
}

std::optional<int> TestClient::h3_request(const std::vector<std::pair<std::string, std::string>>& fields,
                                          std::chrono::milliseconds timeout) {
  std::optional<std::int64_t> stream;
  loop_.call([&] {
    if (handler_) stream = handler_->h3().request(fields);
  });
  // Returns nullopt when there is no handler yet, or when request returned no stream.
  if (!stream) return std::nullopt;
  std::unique_lock lock(mutex_);
  // A close also ends the wait; the following check then turns a closed connection with no status
  // into nullopt.
  if (!cv_.wait_for(lock, timeout, [&] { return statuses_.count(*stream) || closed_; })) return std::nullopt;
  if (!statuses_.count(*stream)) return std::nullopt;
  return statuses_[*stream];
}

std::optional<int> TestClient::authenticate(std::optional<std::string> auth,
                                            std::chrono::milliseconds timeout) {
  // The request carries fixed pseudo-headers and two further fields, 300 bytes of padding among
  // them. The auth field is added only when auth holds a value.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"}, {":scheme", "https"}, {":authority", "hysteria"}, {":path", "/auth"}};
  if (auth) fields.emplace_back("hysteria-auth", *auth);
  fields.emplace_back("hysteria-cc-rx", "0");
  fields.emplace_back("hysteria-padding", std::string(300, 'A'));
  return h3_request(fields, timeout);
}

std::optional<std::int64_t> TestClient::open_bidi() {
  std::optional<std::int64_t> id;
  loop_.call([&] {
    if (conn_) id = conn_->open_bidi();
  });
  return id;
}

void TestClient::send(std::int64_t stream, std::string_view bytes, bool fin) {
  std::string copy(bytes);
  loop_.call([&] {
    if (conn_) conn_->write(stream, copy, fin);
  });
}

std::string TestClient::read(std::int64_t stream, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Looking up a stream that has no entry creates an empty one. On timeout the call still returns
  // up to n buffered bytes; for example, with 3 bytes buffered and n=5 it takes those 3.
  cv_.wait_for(lock, timeout, [&] {
    const Stream& s = streams_[stream];
    return s.data.size() >= n || s.fin || s.reset || closed_;
  });
  Stream& s = streams_[stream];
  std::string out = s.data.substr(0, n);
  s.data.erase(0, out.size());
  return out;
}

std::optional<std::string> TestClient::read_to_end(std::int64_t stream, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Only fin ends this wait early; after a reset or a close it runs until the timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return streams_[stream].fin; })) return std::nullopt;
  // The buffer is taken and left empty.
  return std::exchange(streams_[stream].data, {});
}

std::optional<std::uint64_t> TestClient::wait_reset(std::int64_t stream, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On timeout this returns nullopt, unless a reset arrived in the meantime.
  cv_.wait_for(lock, timeout, [&] { return streams_[stream].reset.has_value(); });
  return streams_[stream].reset;
}

std::uint64_t TestClient::credit_left() {
  // Returns 0 without a connection, the same value as fully used credit.
  std::uint64_t v = 0;
  loop_.call([&] {
    if (conn_) v = conn_->credit_left();
  });
  return v;
}

std::uint64_t TestClient::credit_left(std::int64_t stream) {
  std::uint64_t v = 0;
  loop_.call([&] {
    if (conn_) v = conn_->credit_left(stream);
  });
  return v;
}

std::vector<std::int64_t> TestClient::peer_streams() const {
  std::lock_guard lock(mutex_);
  return peer_streams_;
}

bool TestClient::wait_peer_streams(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return peer_streams_.size() >= n; });
}

}  // namespace vorn::peers::testing
