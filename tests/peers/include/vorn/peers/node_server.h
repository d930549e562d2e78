// A test node: QUIC with ALPN "h3", the HTTP/3 authentication request, then raw streams
// framed as the tunnel protocol's TCP requests (relayed to a loopback target) and UDP
// requests (bridged to a UDP socket with 2-byte length framing). Runs on a thread of its
// own; every method is thread-safe. Several instances may run at once on 127.0.0.x.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/peers/quic_options.h"
#include "vorn/result.h"

namespace vorn::peers {

struct NodeOptions {
  QuicOptions quic;
  // The expected "Hysteria-Auth" value; nullopt accepts any value and a missing header.
  std::optional<std::string> auth;
  // Status of an accepted authentication, and of one whose method ("POST"), path ("/auth"),
  // authority ("hysteria") or auth value is wrong.
  int auth_status = 233;
  int reject_status = 404;
  std::chrono::milliseconds auth_delay{0};
  bool auth_silent = false;  // never answer the authentication request
  // Host names a tunnel request may name, mapped to addresses. Targets must lie in loopback
  // or in one of allowed_targets (CIDR, e.g. "10.200.0.0/24" inside a test's network
  // namespace); anything else is refused, so no test reaches beyond this machine.
  std::map<std::string, std::string> hosts;
  std::vector<std::string> allowed_targets;
};

// One authentication request as received.
struct AuthRecord {
  std::uint64_t connection = 0;
  std::string method;
  std::string scheme;
  std::string authority;  // ":authority", else "host"
  std::string path;
  std::optional<std::string> auth;   // "Hysteria-Auth"
  std::optional<std::string> cc_rx;  // "Hysteria-CC-RX"
  std::optional<size_t> padding_length;  // length of "Hysteria-Padding"
  bool accepted = false;
  int status = 0;  // the status answered; 0 when none was sent
};

// One tunnel stream as received.
struct TunnelRecord {
  enum class Kind { kTcp, kUdp, kUnknown };
  std::uint64_t connection = 0;
  std::int64_t stream = 0;
  Kind kind = Kind::kUnknown;
  std::string address;          // destination text from the header
  bool authenticated = false;   // false: opened before authentication and reset
  bool connected = false;       // the target was reached
  std::uint64_t bytes_up = 0;   // client to target (TCP bytes or UDP payload bytes)
  std::uint64_t bytes_down = 0;
  std::uint64_t datagrams_up = 0;  // UDP only
  std::uint64_t datagrams_down = 0;
};

// Stream reset codes the node uses.
inline constexpr std::uint64_t kNodeResetUnauthenticated = 0x101;
inline constexpr std::uint64_t kNodeResetBadRequest = 0x102;
inline constexpr std::uint64_t kNodeResetTargetFailed = 0x103;

class NodeServer {
 public:
  explicit NodeServer(NodeOptions options);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  Result<void, std::string> start();
  // Drops every connection without a packet and joins the thread. Idempotent.
  void stop();
  std::uint16_t port() const;
  std::string address() const;

  // Fault knobs, effective at once.
  void set_black_hole(bool on);  // drop every packet in and out
  void set_auth(std::optional<std::string> auth);
  void set_auth_status(int status);
  void set_auth_delay(std::chrono::milliseconds delay);
  void set_auth_silent(bool silent);
  void refuse_handshakes(int n);
  // Returns once the closes are sent.
  void close_connections(std::uint64_t app_code, const std::string& reason);

  // What happened so far.
  std::vector<AuthRecord> auths() const;
  std::vector<TunnelRecord> tunnels() const;
  size_t handshakes() const;     // completed handshakes
  size_t open_connections() const;
  bool wait_for_auths(size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_tunnels(size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_handshakes(size_t n, std::chrono::milliseconds timeout) const;
  // Until every connection has ended (the peer's close heard, or its idle timeout).
  bool wait_for_no_connection(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::peers
