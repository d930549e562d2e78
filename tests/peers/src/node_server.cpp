/*
 * Runs a test QUIC server that plays the node side of an HTTP/3 authentication exchange followed
 * by tunnel streams, and records what it sees. NodeServer owns an event loop and a QuicEndpoint,
 * and each accepted connection gets a NodeConnection. That connection routes client unidirectional
 * streams to an H3Session and sorts each client bidirectional stream into an HTTP/3 request or a
 * tunnel request, by its first byte before authentication and always as a tunnel after it. Tunnel
 * headers are parsed, their targets checked against loopback and configured networks, and the
 * bytes handed to a TCP or UDP relay. Records and counts go into journals and tallies that the
 * test thread reads or waits on, while options change only on the loop thread.
 */
#include "vorn/peers/node_server.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "event_loop.h"
#include "h3_session.h"
#include "journal.h"
#include "quic_endpoint.h"
#include "tunnel_relays.h"
#include "varint.h"

namespace vorn::peers {

// State shared by the server object and its connections; the journals and tallies are the only
// parts read from the test thread.
struct NodeServer::Impl {
  explicit Impl(NodeOptions o) : options(std::move(o)) {}
  NodeOptions options;  // read and changed on the loop thread only
  Journal<AuthRecord> auths;
  Journal<TunnelRecord> tunnels;
  // Counts established handshakes and is never decremented.
  Tally handshakes;
  // Connections currently open: +1 when a connection is created and -1 once when it closes or is
  // destroyed.
  Tally open;
  EventLoop loop;  // outlives the endpoint, whose connections unwatch their sockets
  std::unique_ptr<QuicEndpoint> endpoint;
  bool stopped = false;
};

namespace {

constexpr std::uint64_t kTcpRequest = 0x403;
constexpr std::uint64_t kUdpRequest = 0x402;
// Largest address length a tunnel request may declare; a larger one is rejected before its bytes
// arrive.
constexpr size_t kMaxAddress = 2048;
// Credit given to a request stream opened before authentication when the configured
// stream credit is smaller, so that "no stream credit" starves tunnel streams only.
constexpr std::uint64_t kAuthStreamCredit = 64 * 1024;

// Whether the address lies in "A/N" (IPv4 or IPv6 text).
bool in_network(const sockaddr_storage& ss, const std::string& cidr) {
  // Without '/' the whole address is compared; a family mismatch or an unparsable network gives
  // false.
  auto slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  unsigned char want[16];
  const unsigned char* have = nullptr;
  size_t bits_total = 0;
  if (ss.ss_family == AF_INET && inet_pton(AF_INET, net.c_str(), want) == 1) {
    have = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
    bits_total = 32;
  } else if (ss.ss_family == AF_INET6 && inet_pton(AF_INET6, net.c_str(), want) == 1) {
    have = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr.s6_addr;
    bits_total = 128;
  } else {
    return false;
  }
  size_t bits = bits_total;
  if (slash != std::string::npos) {
    std::string len = cidr.substr(slash + 1);
    // The prefix must be 1 to 3 digits, and larger values are clamped to the address size, so /200
    // on IPv6 means /128.
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) return false;
    bits = std::min<size_t>(std::stoul(len), bits_total);
  }
  for (size_t i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((have[i / 8] & mask) != (want[i / 8] & mask)) return false;
  }
  return true;
}

bool allowed(const sockaddr_storage& ss, const std::vector<std::string>& extra) {
  // Loopback is always allowed, also as an IPv4-mapped IPv6 address (96 mapped bits plus 8).
  if (in_network(ss, "127.0.0.0/8") || in_network(ss, "::1/128") || in_network(ss, "::ffff:127.0.0.0/104")) {
    return true;
  }
  for (const auto& cidr : extra) {
    if (in_network(ss, cidr)) return true;
  }
  return false;
}

// "host:port" or "[v6]:port" to a socket address, names through the hosts map; nullopt for
// anything malformed or outside the allowed networks.
std::optional<sockaddr_storage> resolve_target(const std::string& text, const NodeOptions& o) {
  // Splitting at the last colon leaves IPv6 colons in the host: "[::1]:8080" gives port 8080 and,
  // once the brackets are stripped, host "::1".
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  // At most five digits, so stoul cannot overflow; 65536 to 99999 are caught below.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The hosts map is looked up after bracket removal, and its value must be an IP literal, since
  // only inet_pton is tried.
  if (auto it = o.hosts.find(host); it != o.hosts.end()) host = it->second;

  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    return std::nullopt;
  }
  if (!allowed(ss, o.allowed_targets)) return std::nullopt;
  return ss;
}

class NodeConnection final : public ConnectionHandler {
 public:
  // The H3 layer is server-side, and its header callback is wired to on_request here.
  NodeConnection(QuicConnection& conn, NodeServer::Impl& node)
      : conn_(conn), node_(node), h3_(conn, true) {
    h3_.on_headers = [this](std::int64_t stream, const H3Request& req) { on_request(stream, req); };
    node_.open.add(1);
  }

  ~NodeConnection() override {
    // Delayed auth responses capture this, so their timers are cancelled first.
    for (auto id : timers_) conn_.loop().cancel(id);
    // closed_ makes the open count drop once, whether or not on_closed ran.
    if (!closed_) node_.open.add(-1);
  }

  void on_established() override {
    node_.handshakes.add(1);
    h3_.start();
  }

  void on_stream_open(std::int64_t id) override {
    // Low bits 0 mark a client-initiated bidirectional stream.
    bool client_bidi = (id & 0x3) == 0;
    std::uint64_t credit = conn_.options().max_stream_data;
    if (client_bidi && !authenticated_ && credit < kAuthStreamCredit) {
      // Tops the stream up to kAuthStreamCredit: with max_stream_data 1024 the grant is 65536 -
      // 1024 = 64512.
      conn_.grant(id, kAuthStreamCredit - credit);
    }
  }

  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    if ((id & 0x3) != 0) {  // client unidirectional: HTTP/3 control and QPACK streams
      h3_.read(id, data, fin);
      return;
    }
    Stream& s = streams_[id];
    if (s.kind == Stream::kNew) {
      // An empty first chunk cannot be classified, so the stream stays new until bytes arrive.
      if (data.empty()) return;
      // A tunnel request starts with a two-byte varint (0x44 0x02 / 0x44 0x03); an HTTP/3
      // request stream with a HEADERS frame. After authentication only tunnel streams follow.
      if (authenticated_ || data[0] == 0x44) {
        s.kind = Stream::kHeader;
      } else {
        s.kind = Stream::kH3;
        // adopt() makes owns() true, so later resets, closes and unblocks reach the H3 layer.
        h3_.adopt(id);
      }
    }
    switch (s.kind) {
      case Stream::kH3:
        h3_.read(id, data, fin);
        break;
      case Stream::kHeader:
        on_header_bytes(id, s, data, fin);
        break;
      case Stream::kRelay:
        s.relay->from_client(data, fin);
        break;
      case Stream::kDropped:
      case Stream::kNew:
        // Bytes on dropped streams are still consumed, so flow-control credit keeps returning.
        conn_.consume(id, data.size());
        break;
    }
  }

  void on_stream_reset(std::int64_t id, std::uint64_t) override {
    // Streams owned by HTTP/3, including the peer's control and QPACK streams, go to the session
    // only.
    if (h3_.owns(id)) {
      h3_.stream_reset(id);
      return;
    }
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.kind == Stream::kRelay) {
      // A reset tunnel stream loses its relay and gets its write side reset with code 0; later
      // data is consumed as dropped.
      it->second.relay.reset();
      it->second.kind = Stream::kDropped;
      conn_.reset(id, 0, QuicConnection::Side::kWrite);
    }
  }

  void on_stream_closed(std::int64_t id) override {
    if (h3_.owns(id)) h3_.stream_closed(id);
    // Erasing the entry destroys any relay of the stream.
    streams_.erase(id);
  }

  void on_stream_acked(std::int64_t id, std::uint64_t n) override { h3_.acked(id, n); }

  void on_send_progress(std::int64_t id) override {
    auto it = streams_.find(id);
    // Resumes a relay that waits for send progress on its stream.
    if (it != streams_.end() && it->second.relay) it->second.relay->resume();
  }

  void on_closed() override {
    if (!closed_) node_.open.add(-1);
    closed_ = true;
    // Destroys every relay while the connection goes away.
    streams_.clear();
  }

  // All output taken through pull comes from the H3 session.
  bool pull(std::int64_t& id, bool& fin, std::vector<ngtcp2_vec>& vecs) override {
    return h3_.pull(id, fin, vecs);
  }
  void pulled(std::int64_t id, size_t n) override { h3_.pulled(id, n); }
  void pull_blocked(std::int64_t id) override { h3_.blocked(id); }
  void pull_shut(std::int64_t id) override { h3_.shut(id); }
  void stream_unblocked(std::int64_t id) override { h3_.unblocked(id); }

 private:
  struct Stream {
    enum Kind { kNew, kH3, kHeader, kRelay, kDropped } kind = kNew;
    std::string header;
    std::unique_ptr<Relay> relay;
  };

  // Every request is recorded, rejected or not.
  void on_request(std::int64_t stream, const H3Request& req) {
    const NodeOptions& o = node_.options;
    AuthRecord rec;
    rec.connection = conn_.id();
    rec.method = req.find(":method").value_or("");
    rec.scheme = req.find(":scheme").value_or("");
    rec.authority = req.find(":authority").value_or(req.find("host").value_or(""));
    rec.path = req.find(":path").value_or("");
    rec.auth = req.find("hysteria-auth");
    rec.cc_rx = req.find("hysteria-cc-rx");
    if (auto padding = req.find("hysteria-padding")) rec.padding_length = padding->size();
    // Accepted only for POST /auth with the expected authority and, when an auth value is
    // configured, an auth field equal to it; with none configured, any auth field or none passes.
    rec.accepted = rec.method == "POST" && rec.path == "/auth" && rec.authority == "hysteria" &&
                   (!o.auth || (rec.auth && *rec.auth == *o.auth));
    int status = rec.accepted ? o.auth_status : o.reject_status;
    // Set before any response is sent, so tunnel streams opened after the request count as
    // authenticated even when the response is delayed or never sent.
    if (rec.accepted) authenticated_ = true;
    // Silent mode records the request with no status and never answers.
    if (o.auth_silent) {
      node_.auths.add(rec);
      return;
    }
    if (o.auth_delay.count() <= 0) {
      rec.status = status;
      node_.auths.add(rec);
      h3_.respond(stream, status);
      return;
    }
    // The record is added now, and its status is filled in when the timer sends the response.
    size_t index = node_.auths.add(rec);
    // The timer id is kept so the destructor can cancel a response still pending.
    timers_.push_back(conn_.loop().after(o.auth_delay, [this, stream, status, index] {
      node_.auths.update(index, [status](AuthRecord& r) { r.status = status; });
      h3_.respond(stream, status);
    }));
  }

  void on_header_bytes(std::int64_t id, Stream& s, std::span<const std::uint8_t> data, bool fin) {
    s.header.append(reinterpret_cast<const char*>(data.data()), data.size());
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.header.data()),
                                        s.header.size());
    // read_varint yields a value and its encoded size: the header is a type varint, a length
    // varint, then that many address bytes.
    auto type = read_varint(bytes);
    auto len = type ? read_varint(bytes.subspan(type->second)) : std::nullopt;
    // An oversized length is rejected as soon as it is read, before the address bytes arrive.
    if (len && len->first > kMaxAddress) {
      reject(id, s, kNodeResetBadRequest, {});
      return;
    }
    // With a 2-byte type, a 1-byte length of 14 and a 14-byte address, total is 2 + 1 + 14 = 17;
    // bytes past it belong to the relay.
    size_t total = len ? type->second + len->second + len->first : 0;
    if (!len || bytes.size() < total) {
      // A stream that ends before its header is complete is a bad request; otherwise it waits for
      // more bytes.
      if (fin) reject(id, s, kNodeResetBadRequest, {});
      return;
    }

    TunnelRecord rec;
    rec.connection = conn_.id();
    rec.stream = id;
    rec.kind = type->first == kTcpRequest   ? TunnelRecord::Kind::kTcp
               : type->first == kUdpRequest ? TunnelRecord::Kind::kUdp
                                            : TunnelRecord::Kind::kUnknown;
    rec.address = s.header.substr(type->second + len->second, len->first);
    rec.authenticated = authenticated_;
    // Each complete header is recorded, even one rejected below, and its index lets the relay
    // update the record later.
    size_t index = node_.tunnels.add(rec);

    if (!authenticated_) {
      // Unauthenticated requests consume all buffered bytes, including any past the header.
      reject(id, s, kNodeResetUnauthenticated, s.header.size());
      return;
    }
    // Unknown types are not resolved and reset as bad request; unparsable or disallowed targets
    // reset as target failed.
    auto target = rec.kind == TunnelRecord::Kind::kUnknown
                      ? std::nullopt
                      : resolve_target(rec.address, node_.options);
    if (!target) {
      reject(id, s, rec.kind == TunnelRecord::Kind::kUnknown ? kNodeResetBadRequest
                                                             : kNodeResetTargetFailed,
             s.header.size());
      return;
    }
    // Only the header is consumed here; the remainder goes to the relay below.
    conn_.consume(id, total);
    // Each relay report overwrites the record's byte, datagram and connected figures under the
    // journal lock.
    RelayCounters counters{[journal = &node_.tunnels, index](std::uint64_t up, std::uint64_t down,
                                                            std::uint64_t dgrams_up,
                                                            std::uint64_t dgrams_down, bool connected) {
      journal->update(index, [&](TunnelRecord& r) {
        r.bytes_up = up;
        r.bytes_down = down;
        r.datagrams_up = dgrams_up;
        r.datagrams_down = dgrams_down;
        r.connected = connected;
      });
    }};
    if (rec.kind == TunnelRecord::Kind::kTcp) {
      s.relay = std::make_unique<TcpRelay>(conn_, id, *target, std::move(counters));
    } else {
      // Any kind reaching here that is not TCP is UDP, because unknown kinds were rejected above.
      s.relay = std::make_unique<UdpBridge>(conn_, id, *target, std::move(counters));
    }
    s.kind = Stream::kRelay;
    // Copied out before the buffer is cleared, because the relay gets a span of it.
    std::string rest = s.header.substr(total);
    s.header.clear();
    s.relay->from_client(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()),
                         fin);
  }

  void reject(std::int64_t id, Stream& s, std::uint64_t code, std::optional<size_t> consumed) {
    // Consumes the buffered bytes, or the count given, then resets the stream with the reject
    // code; on_stream_data consumes any later data.
    conn_.consume(id, consumed.value_or(s.header.size()));
    s.header.clear();
    s.kind = Stream::kDropped;
    conn_.reset(id, code);
  }

  QuicConnection& conn_;
  NodeServer::Impl& node_;
  H3Session h3_;
  bool authenticated_ = false;
  bool closed_ = false;
  std::map<std::int64_t, Stream> streams_;
  std::vector<EventLoop::TimerId> timers_;
};

}  // namespace

NodeServer::NodeServer(NodeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

NodeServer::~NodeServer() { stop(); }

Result<void, std::string> NodeServer::start() {
  // A stopped server cannot be started again.
  if (impl_->endpoint || impl_->stopped) return err(std::string("node server already started"));
  // The endpoint is created before the loop thread starts, so listen() runs on the calling thread.
  impl_->endpoint = std::make_unique<QuicEndpoint>(impl_->loop, impl_->options.quic);
  Impl* impl = impl_.get();
  // Each handler refers to Impl, which outlives the endpoint and its connections.
  auto r = impl_->endpoint->listen("h3", [impl](QuicConnection& c) {
    return std::make_unique<NodeConnection>(c, *impl);
  });
  if (!r) {
    // Dropping the endpoint lets a later start() try again.
    impl_->endpoint.reset();
    return r;
  }
  impl_->loop.start();
  return {};
}

void NodeServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The loop stops before the endpoint is destroyed, so no loop callback runs during its teardown.
  impl_->loop.stop();
  impl_->endpoint.reset();
}

// 0 before start() and after stop().
std::uint16_t NodeServer::port() const { return impl_->endpoint ? impl_->endpoint->port() : 0; }
std::string NodeServer::address() const { return impl_->options.quic.address; }

void NodeServer::set_black_hole(bool on) {
  // Options and the endpoint are only touched on the loop thread, so each setter runs its change
  // there.
  impl_->loop.call([&] {
    if (impl_->endpoint) impl_->endpoint->set_black_hole(on);
  });
}
void NodeServer::set_auth(std::optional<std::string> auth) {
  impl_->loop.call([&] { impl_->options.auth = auth; });
}
void NodeServer::set_auth_status(int status) {
  impl_->loop.call([&] { impl_->options.auth_status = status; });
}
void NodeServer::set_auth_delay(std::chrono::milliseconds delay) {
  impl_->loop.call([&] { impl_->options.auth_delay = delay; });
}
void NodeServer::set_auth_silent(bool silent) {
  impl_->loop.call([&] { impl_->options.auth_silent = silent; });
}
void NodeServer::refuse_handshakes(int n) {
  impl_->loop.call([&] {
    if (impl_->endpoint) impl_->endpoint->refuse_handshakes(n);
  });
}
void NodeServer::close_connections(std::uint64_t app_code, const std::string& reason) {
  impl_->loop.call([&] {
    if (!impl_->endpoint) return;
    // Every connection gets the same application code and reason.
    for (auto& c : impl_->endpoint->connections()) c->close(app_code, reason);
  });
  // The closes are written on the loop's next turn: a stop right after must not drop them.
  impl_->loop.call([] {});
}

std::vector<AuthRecord> NodeServer::auths() const { return impl_->auths.snapshot(); }
std::vector<TunnelRecord> NodeServer::tunnels() const { return impl_->tunnels.snapshot(); }
size_t NodeServer::handshakes() const { return static_cast<size_t>(impl_->handshakes.value()); }
size_t NodeServer::open_connections() const { return static_cast<size_t>(impl_->open.value()); }
bool NodeServer::wait_for_auths(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->auths.wait_size(n, timeout);
}
bool NodeServer::wait_for_tunnels(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->tunnels.wait_size(n, timeout);
}
bool NodeServer::wait_for_handshakes(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->handshakes.wait_at_least(static_cast<long>(n), timeout);
}
// True once every connection counted as open has closed, also when none was ever opened.
bool NodeServer::wait_for_no_connection(std::chrono::milliseconds timeout) const {
  return impl_->open.wait_at_most(0, timeout);
}

}  // namespace vorn::peers
