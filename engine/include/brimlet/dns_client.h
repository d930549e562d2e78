// The engine's resolver. Dispatched lookups (`lookup`) send A queries to the configured DNS
// servers as UDP flows through the engine's own dispatcher, so that the routing rules decide
// where a query goes; direct lookups (`direct_lookup`) ask the operating system's resolver on
// the blocking pool. Both share the answer caches: one for entries whose first address is
// IPv4, one for IPv6, each a least-recently-used map.
//
//   auto dns = std::make_shared<DnsClient>(DnsClient::Settings{.servers = {{ip, 53}}});
//   dns->set_dispatcher(dispatcher);                 // once, before any lookup
//   IoResult<std::vector<asio::ip::address>> ips = co_await dns->lookup("example.com");
//
// Every failure is an IoError of kind other with the texts listed at each operation; the
// caller logs it. Lookups run concurrently on the engine thread; the caches are locked only
// for one get or put.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brimlet/config/option.h"
#include "brimlet/datagram_dispatcher.h"
#include "brimlet/io_error.h"
#include "brimlet/lru_cache.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/resolver.h"
#include "brimlet/session.h"

namespace brimlet {

struct CacheEntry {
  std::vector<asio::ip::address> ips;  // non-empty, in answer order
  std::chrono::steady_clock::time_point deadline;

  // `CacheEntry { ips: [1.2.3.4, 5.6.7.8], deadline: <ms from now> }`.
  std::string debug_string() const;
};

enum class QueryType : std::uint16_t { kA = 1, kAAAA = 28 };

// An encoded query and the message id it carries.
struct DnsQuery {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> bytes;
};

// Held by shared_ptr (lookups hand it to their query tasks).
class DnsClient : public std::enable_shared_from_this<DnsClient> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    // Each configured server address with port 53, in configuration order.
    std::vector<SocketAddr> servers;
    std::size_t cache_size = option::DNS_CACHE_SIZE();
    // One wait for a reply, and the attempts of one query to one server.
    Clock::duration timeout = std::chrono::seconds(option::DNS_TIMEOUT());
    std::uint64_t max_retries = option::MAX_DNS_RETRIES();
    // Lifetime of a direct lookup's answer.
    Clock::duration direct_ttl = std::chrono::seconds(300);
    // Empty: the process's installed resolver (set_system_resolver), by default the system's.
    SystemResolver system_resolver;
  };

  explicit DnsClient(Settings settings);
  DnsClient(const DnsClient&) = delete;
  DnsClient& operator=(const DnsClient&) = delete;

  // The dispatcher that carries dispatched queries; set once by the engine's start. Held
  // weakly: the dispatcher holds this client.
  void set_dispatcher(std::weak_ptr<DatagramDispatcher> dispatcher);

  const std::vector<SocketAddr>& servers() const { return settings_.servers; }

  // Dispatched lookup: an IP literal gives itself; a cached answer gives its addresses;
  // otherwise one A query per server, raced. Fails with "invalid domain name [{}]: {}",
  // "encode message to buffer failed: {}" or "all dns servers failed, last error: {}".
  asio::awaitable<IoResult<std::vector<asio::ip::address>>> lookup(std::string host);

  // Direct lookup through the system resolver on the blocking pool; only IPv4 answers are
  // kept and cached for `direct_ttl`. Fails with "direct dns resolve {} failed: {}" or
  // "direct dns could not resolve {} to any address".
  asio::awaitable<IoResult<std::vector<asio::ip::address>>> direct_lookup(std::string host);

  // The IPv4 cache's answer for `host` (a hit counts as a use). Fails with "empty result" or
  // "entry expired" (the expired entry stays until replaced or evicted).
  IoResult<std::vector<asio::ip::address>> get_cached(std::string_view host);

  // Stores `entry` in the cache of its first address's family; an empty entry is ignored.
  void cache_insert(const std::string& host, CacheEntry entry);

  // A standard query with recursion desired and a random id. The name must be absolute
  // (end in "."), its labels 1 to 63 bytes of printable ASCII, the whole at most 253 bytes
  // without the final dot. Fails with "invalid domain name [{}]: {}" (name, reason) or
  // "encode message to buffer failed: {}".
  static IoResult<DnsQuery> new_query(std::string_view name, QueryType type);

  // One server's task: opens an association through the dispatcher and sends `query` up to
  // `max_retries` times, each waiting `timeout` for the reply.
  asio::awaitable<IoResult<CacheEntry>> query(DnsQuery query, std::string host,
                                              SocketAddr server);

  // After a direct dial connected to `connected`: when the cached entry for `host` holds
  // that address but not first, rotate it to the front (deadline kept).
  void promote_connected_address(const std::string& host, const asio::ip::address& connected);

 private:
  struct Cache {
    explicit Cache(std::size_t capacity) : map(capacity) {}
    std::mutex mutex;
    LruCache<std::string, CacheEntry> map;
  };
  Cache& cache_for(const asio::ip::address& first) { return first.is_v6() ? ipv6_ : ipv4_; }

  Settings settings_;
  Cache ipv4_;
  Cache ipv6_;
  std::mutex dispatcher_mutex_;
  bool has_dispatcher_ = false;
  std::weak_ptr<DatagramDispatcher> dispatcher_;
};

}  // namespace brimlet
