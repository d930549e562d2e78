// The engine's tunables: process-wide values read from environment variables, each once on
// first use and kept for the life of the process (later changes of the environment have
// no effect). Every invalid value falls back to its default.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace brimlet::option {

// Order in which a direct dial tries the resolved addresses.
enum class DialOrder : uint8_t { kOrdered = 0, kRandom = 1, kPartialRandom = 2 };

// One entry of OUTBOUND_BINDS: a local address (port 0, with an IPv6 scope id where one was
// given) or an interface name.
struct OutboundBind {
  struct Address {
    asio::ip::address address;  // for IPv6, the scope id is set on the address itself
    bool operator==(const Address&) const = default;
  };
  struct Interface {
    std::string name;
    bool operator==(const Interface&) const = default;
  };
  std::variant<Address, Interface> value;
  bool operator==(const OutboundBind&) const = default;
};

uint64_t DNS_CACHE_SIZE();             // entries of each DNS cache (0 is read as 1)
// Time settings are in seconds, at most kMaxSeconds.
uint64_t DNS_TIMEOUT();                // seconds
uint64_t MAX_DNS_RETRIES();
uint64_t LINK_BUFFER_SIZE();           // KiB; bytes are LINK_BUFFER_SIZE() * 1024
uint64_t TCP_UPLINK_TIMEOUT();         // seconds
uint64_t TCP_DOWNLINK_TIMEOUT();       // seconds
uint64_t OUTBOUND_DIAL_TIMEOUT();      // seconds
uint64_t OUTBOUND_DIAL_CONCURRENCY();
DialOrder OUTBOUND_DIAL_ORDER();
const std::string& OUTBOUND_INTERFACE();
const std::vector<OutboundBind>& OUTBOUND_BINDS();
uint64_t UDP_SESSION_TIMEOUT();        // seconds
uint64_t DATAGRAM_BUFFER_SIZE();       // KiB
uint64_t UDP_UPLINK_CHANNEL_SIZE();
uint64_t UDP_DOWNLINK_CHANNEL_SIZE();
uint64_t NETSTACK_OUTPUT_CHANNEL_SIZE();
uint64_t NETSTACK_UDP_UPLINK_CHANNEL_SIZE();
bool HTTP_DOMAIN_SNIFFING();
bool HTTP_DOMAIN_SNIFFING_ALL();
bool TLS_DOMAIN_SNIFFING();
bool DOMAIN_SNIFFING();
bool TLS_DOMAIN_SNIFFING_ALL();

inline constexpr bool ENABLE_IPV6 = false;
inline constexpr bool PREFER_IPV6 = false;
// 0.0.0.0 port 0: the default socket addresses of sessions and datagram dispatch.
inline const asio::ip::udp::endpoint UNSPECIFIED_BIND_ADDR{asio::ip::address_v4::any(), 0};

// The longest time a setting may hold: ten years. Larger values (up to 2^64 - 1 seconds)
// are read as this, so that every time setting fits a nanosecond clock with room to add
// it to the current time.
inline constexpr uint64_t kMaxSeconds = 10ull * 365 * 24 * 60 * 60;

// The readers, exposed for tests and for the few places that parse the same forms.
// A missing variable is std::nullopt-like: pass nullptr.
uint64_t parse_size(const char* value, uint64_t fallback);
// As parse_size, saturated at kMaxSeconds.
uint64_t parse_seconds(const char* value, uint64_t fallback);
bool parse_flag(const char* value);
std::vector<OutboundBind> parse_binds(const std::string& text);

// Forgets every computed value so that the next read consults the environment again.
// Tests only.
void reset_for_tests();

}  // namespace brimlet::option
