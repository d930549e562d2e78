/*
 * Owns one UDP socket shared by every QUIC connection, on both the client and the server side, and
 * routes incoming datagrams to QuicConnection objects by destination connection ID. Connections
 * keep cids_ current through register_cid and unregister_cid, while conns_ holds the owning
 * references; remove clears both. When listening (factory_ set), unknown Initials are accepted as
 * new server connections, and other QUIC versions get a version negotiation reply. Test options
 * can refuse handshakes, hold them back for a delay, or drop every incoming datagram
 * (black_hole_).
 */
#include "quic_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "socket_buffers.h"

namespace vorn::peers {
namespace {

constexpr size_t kCidLen = 18;  // every connection ID we issue has this length
// Large enough for one coalesced read of several datagrams.
constexpr size_t kMaxDatagram = 65536;

}  // namespace

// The raw ID bytes become the map key, so IDs compare by exact bytes and length.
std::string cid_key(const std::uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Nanoseconds since the EventLoop clock's epoch. It is used for every ngtcp2 timestamp, and
// arm_timer converts expiries back from it.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        EventLoop::Clock::now().time_since_epoch())
                                        .count());
}

// IPv4 prints as host:port and IPv6 as [host]:port. Any other family prints as "[?]:0".
std::string addr_text(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

QuicEndpoint::QuicEndpoint(EventLoop& loop, QuicOptions options)
    : loop_(loop), options_(std::move(options)) {
  // The secret behind every stateless reset token this endpoint's connections issue.
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret_, sizeof reset_secret_);
}

QuicEndpoint::~QuicEndpoint() { shutdown(); }

void QuicEndpoint::shutdown() {
  // Connections unregister their IDs as they go; take them out first.
  auto conns = std::move(conns_);
  conns_.clear();
  cids_.clear();
  conns.clear();
  held_.clear();
  if (fd_ >= 0) {
    loop_.unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<void, std::string> QuicEndpoint::bind_socket(const sockaddr* addr, socklen_t len) {
  // A second call would overwrite fd_, so connect only binds when no socket exists yet.
  fd_ = ::socket(addr->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return err(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd_, addr, len) != 0) {
    std::string e = std::string("bind ") + addr_text(addr) + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return err(e);
  }
  // A run of datagrams that a sender on this machine hands over as one segmented send stays
  // one buffer up to our socket: the kernel then neither splits it nor queues and wakes us per
  // datagram, work it does within the sender's own send call and so charges to the process
  // under test. Kernels without it deliver datagrams one by one.
  const int on = 1;
  (void)::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
  // A sender's burst must not overflow the default buffer before the loop reads it: a server
  // elsewhere sizes its buffers for the rates it serves.
  deepen_socket_buffers(fd_, 8 << 20);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  // Reads the bound port back, so binding to port 0 reports the port the kernel actually chose.
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  loop_.watch(fd_, true, false, [this](short) { on_readable(); });
  return {};
}

// Accepts only numeric IPv4 or IPv6 addresses; no name lookup is done. *len is set to match the
// family.
static Result<sockaddr_storage, std::string> parse_address(const std::string& host,
                                                           std::uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return ss;
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return ss;
  }
  return err("not an IP address: " + host);
}

// Setting factory_ here is also what lets on_datagram accept new connections and answer version
// negotiation.
Result<void, std::string> QuicEndpoint::listen(std::string alpn, HandlerFactory factory) {
  auto tls = TlsCredentials::server(options_.cert_file, options_.key_file);
  if (!tls) return err(tls.error());
  tls_ = *tls;
  socklen_t len = 0;
  auto addr = parse_address(options_.address, options_.port, &len);
  if (!addr) return err(addr.error());
  alpn_ = std::move(alpn);
  factory_ = std::move(factory);
  return bind_socket(reinterpret_cast<sockaddr*>(&*addr), len);
}

Result<std::shared_ptr<QuicConnection>, std::string> QuicEndpoint::connect(
    const std::string& host, std::uint16_t port, const std::string& server_name,
    const std::string& ca_file, std::string alpn, HandlerFactory factory) {
  auto tls = TlsCredentials::client(ca_file);
  if (!tls) return err(tls.error());
  socklen_t len = 0;
  auto remote = parse_address(host, port, &len);
  if (!remote) return err(remote.error());
  sockaddr_storage local{};
  // A zeroed address of the remote's family binds to the wildcard address on an ephemeral port.
  local.ss_family = remote->ss_family;
  socklen_t local_len = remote->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (fd_ < 0) {
    if (auto r = bind_socket(reinterpret_cast<sockaddr*>(&local), local_len); !r) return err(r.error());
  }
  auto conn = std::make_shared<QuicConnection>(*this, next_id_++, false);
  if (auto r = conn->init_client(reinterpret_cast<sockaddr*>(&*remote), len, server_name, *tls, alpn);
      !r) {
    return err(r.error());
  }
  // The handler is attached only after init succeeds; a failed connection is discarded before it
  // is ever stored.
  conn->set_handler(factory(*conn));
  conns_[conn->id()] = conn;
  // The first flush sends the client's Initial packet.
  conn->flush();
  return conn;
}

std::vector<std::shared_ptr<QuicConnection>> QuicEndpoint::connections() const {
  std::vector<std::shared_ptr<QuicConnection>> out;
  for (auto& [id, c] : conns_) out.push_back(c);
  return out;
}

void QuicEndpoint::register_cid(const ngtcp2_cid& cid, QuicConnection* conn) {
  cids_[cid_key(cid)] = conn;
}

void QuicEndpoint::unregister_cid(const ngtcp2_cid& cid) { cids_.erase(cid_key(cid)); }

void QuicEndpoint::remove(QuicConnection* conn) {
  // Erases every ID still pointing at this connection, including any that ngtcp2 never removed
  // through on_remove_cid.
  for (auto it = cids_.begin(); it != cids_.end();) {
    it = it->second == conn ? cids_.erase(it) : std::next(it);
  }
  auto it = conns_.find(conn->id());
  if (it == conns_.end()) return;
  // The caller may be a member of the connection: let it unwind before it is destroyed.
  loop_.post([keep = std::move(it->second)] {});
  conns_.erase(it);
}

void QuicEndpoint::on_readable() {
  static thread_local std::vector<std::uint8_t> buf(kMaxDatagram);
  // At most 256 reads per wakeup, so one busy socket cannot hold the loop. Reading stops at the
  // first error, including an empty queue. fd_ is rechecked because a handler may shut the
  // endpoint down.
  for (int i = 0; i < 256 && fd_ >= 0; ++i) {
    sockaddr_storage from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return;
    // Coalesced datagrams come with the size of each but the last, which may be shorter.
    size_t segment = static_cast<size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    // For example, 3000 bytes read with a segment size of 1200 are handled as datagrams of 1200,
    // 1200 and 600 bytes.
    for (size_t at = 0; at < static_cast<size_t>(n) && fd_ >= 0; at += segment) {
      on_datagram(buf.data() + at, std::min(segment, static_cast<size_t>(n) - at),
                  reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
    }
  }
}

void QuicEndpoint::on_datagram(const std::uint8_t* data, size_t len, const sockaddr* from,
                               socklen_t from_len) {
  // A black hole drops every incoming datagram, including those for existing connections.
  if (black_hole_) return;
  ngtcp2_version_cid vc;
  // kCidLen tells the decoder how long short-header destination IDs are, since those packets do
  // not carry the length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a listening endpoint answers unknown versions.
    if (!factory_) return;
    std::uint8_t out[256];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused;
    // The random byte fills the version negotiation packet's unused bits.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid,
                                                          vc.scidlen, vc.dcid, vc.dcidlen,
                                                          versions, 1);
    if (n > 0) ::sendto(fd_, out, static_cast<size_t>(n), MSG_DONTWAIT, from, from_len);
    return;
  }
  if (rv != 0) return;
  auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != cids_.end()) {
    it->second->feed(data, len, from, from_len);
    return;
  }
  // An unknown ID is treated as a possible new connection, but only when listening.
  if (factory_) accept(data, len, from, from_len);
}

void QuicEndpoint::accept(const std::uint8_t* data, size_t len, const sockaddr* from,
                          socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  // Anything ngtcp2 does not accept as a client's first packet is ignored.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::string key = cid_key(hd.dcid);

  if (refused_.count(key) || options_.refuse_handshakes > 0) {
    // Each new ID uses up one refusal, and an ID refused once stays refused. With
    // refuse_handshakes at 2, the first two distinct IDs are refused, the third is accepted, and
    // retransmissions of the first two are refused again without using more budget.
    if (refused_.insert(key).second) --options_.refuse_handshakes;
    refuse(hd, from, from_len);
    return;
  }

  if (options_.handshake_delay.count() > 0) {
    auto [held, first] = held_.try_emplace(key);
    // Packets are held per destination ID, and only the first one starts the release timer. After
    // release, later packets for that ID pass straight through.
    if (!held->second.released) {
      sockaddr_storage ss{};
      std::memcpy(&ss, from, from_len);
      held->second.packets.emplace_back(std::string(reinterpret_cast<const char*>(data), len), ss);
      if (first) loop_.after(options_.handshake_delay, [this, key] { release(key); });
      return;
    }
  }

  auto conn = std::make_shared<QuicConnection>(*this, next_id_++, true);
  if (auto r = conn->init_server(hd, from, from_len, tls_, alpn_); !r) {
    if (options_.verbose) std::fprintf(stderr, "[peers quic] accept failed: %s\n", r.error().c_str());
    return;
  }
  // Stored before the handler is set and before the first packet is fed, so a handler that looks
  // up connections finds it.
  conns_[conn->id()] = conn;
  conn->set_handler(factory_(*conn));
  conn->feed(data, len, from, from_len);
}

void QuicEndpoint::release(const std::string& key) {
  auto it = held_.find(key);
  if (it == held_.end()) return;
  it->second.released = true;
  // Replays go through on_datagram. The first one creates the connection and registers its ID, so
  // the rest are routed to it through cids_.
  auto packets = std::move(it->second.packets);
  for (auto& [bytes, addr] : packets) {
    socklen_t alen = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    on_datagram(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                reinterpret_cast<sockaddr*>(&addr), alen);
  }
}

void QuicEndpoint::refuse(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t from_len) {
  static constexpr char kReason[] = "refused";
  std::uint8_t out[1500];
  // The close is built without any connection state and addressed back to the client's own source
  // ID. The reason length leaves out the terminating NUL.
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      out, sizeof out, hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED,
      reinterpret_cast<const std::uint8_t*>(kReason), sizeof kReason - 1);
  if (n > 0) ::sendto(fd_, out, static_cast<size_t>(n), MSG_DONTWAIT, from, from_len);
}

}  // namespace vorn::peers
