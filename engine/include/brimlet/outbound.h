// The outbounds the dispatcher chooses between, looked up by tag: the direct outbound
// ("Direct", proxy/direct.h) and the tunnel outbound ("hysteria_out"), which the tunnel
// protocol client implements by deriving from `TunnelOutbound`.
//
//   auto outbounds = std::make_shared<OutboundManager>(std::string(kTunnelTag));
//   outbounds->add(std::make_shared<DirectOutbound>());
//   std::shared_ptr<OutboundHandler> h = outbounds->get("Direct");
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brimlet/io_error.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/session.h"

namespace brimlet {

class DnsClient;

inline constexpr std::string_view kDirectTag = "Direct";
inline constexpr std::string_view kTunnelTag = "hysteria_out";

// The two kinds differ for the dispatcher only in the destination they receive: the direct
// kind dials the address the application dialled even when sniffing found a name.
enum class OutboundKind : std::uint8_t { kDirect, kTunnel };

// The outbound opened its side and hands it back for the dispatcher to relay.
struct ConnectedStream {
  ProxyStreamPtr stream;
  // The address it dialled when it resolved a domain destination itself.
  std::optional<asio::ip::address> connected_ip;
};

// The outbound relayed the connection by itself, to its end.
struct RelayedStream {
  std::string detail;  // e.g. the node that carried it; may be empty
  std::uint64_t up = 0;    // towards the destination
  std::uint64_t down = 0;  // towards the application
};

using StreamOutcome = std::variant<ConnectedStream, RelayedStream>;

struct DatagramOutcome {
  OutboundDatagramPtr datagram;  // not yet split
  std::string detail;            // the node name for the tunnel; empty for the direct outbound
};

// Held by shared reference; the operations run concurrently on the engine thread.
class OutboundHandler {
 public:
  explicit OutboundHandler(std::string tag) : tag_(std::move(tag)) {}
  virtual ~OutboundHandler() = default;
  OutboundHandler(const OutboundHandler&) = delete;
  OutboundHandler& operator=(const OutboundHandler&) = delete;

  const std::string& tag() const { return tag_; }
  virtual OutboundKind kind() const = 0;

  // Opens the outbound side of one TCP session. `inbound` is the application's connection:
  // an outbound that relays by itself uses it until the relay ends and reports
  // RelayedStream; one that gives back a ConnectedStream leaves it untouched. `dns` is the
  // engine's resolver for domain destinations.
  virtual asio::awaitable<IoResult<StreamOutcome>> handle_stream(Session session,
                                                                 ProxyStream& inbound,
                                                                 std::shared_ptr<DnsClient> dns) = 0;

  // Opens the datagram association of one UDP session.
  virtual asio::awaitable<IoResult<DatagramOutcome>> handle_datagram(
      Session session, std::shared_ptr<DnsClient> dns) = 0;

 private:
  std::string tag_;
};

// The tunnel outbound's place: the tunnel protocol client derives from it.
class TunnelOutbound : public OutboundHandler {
 public:
  explicit TunnelOutbound(std::string tag = std::string(kTunnelTag))
      : OutboundHandler(std::move(tag)) {}
  OutboundKind kind() const final { return OutboundKind::kTunnel; }
};

// Built once during engine start, then only read: it needs no lock.
class OutboundManager {
 public:
  // `default_tag`: what the route decision falls back to (the first configured outbound).
  explicit OutboundManager(std::optional<std::string> default_tag = std::nullopt)
      : default_(std::move(default_tag)) {}

  // A handler with a tag already present replaces the earlier one.
  void add(std::shared_ptr<OutboundHandler> handler);
  // The handler with exactly this tag.
  std::shared_ptr<OutboundHandler> get(std::string_view tag) const;
  const std::optional<std::string>& default_outbound() const { return default_; }
  std::size_t size() const { return handlers_.size(); }

 private:
  std::optional<std::string> default_;
  std::map<std::string, std::shared_ptr<OutboundHandler>, std::less<>> handlers_;
};

}  // namespace brimlet
