/*
 * Resolves host names to addresses and keeps a per-family TTL cache. lookup sends one A query to
 * every configured server at once and keeps the first successful answer. Each query travels over a
 * UDP association obtained from the dispatcher, so it goes through the same routing as other
 * sessions. direct_lookup instead runs the system resolver on a blocking pool. Answers go into the
 * IPv4 or IPv6 cache by the family of their first address, and promote_connected_address later
 * moves an address that actually connected to the front. set_dispatcher must be called before any
 * server query can succeed.
 */
#include "brimlet/dns_client.h"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <limits>

#include "vorn/dns/dns_message.h"
#include "vorn/async/blocking_pool.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"
#include "vorn/async/unbounded_channel.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "dns_client";
// Size of the receive buffer used for each reply, the classic UDP DNS message limit.
constexpr std::size_t kReplyBuffer = 512;

IoError dns_error(std::string text) { return IoError::other(std::move(text)); }

// The deadline `ttl` seconds after `now`, unless the clock cannot represent it.
std::optional<DnsClient::Clock::time_point> deadline_after(DnsClient::Clock::time_point now,
                                                           std::uint32_t ttl) {
  using Dur = DnsClient::Clock::duration;
  const auto max = DnsClient::Clock::time_point::max();
  const auto seconds_left = std::chrono::duration_cast<std::chrono::seconds>(max - now).count();
  // Example: with ttl 300 and far more than 300 seconds left before the clock's maximum, the
  // deadline is now plus 300 s. A ttl that reaches the maximum yields nullopt instead of
  // overflowing.
  if (static_cast<std::int64_t>(ttl) >= seconds_left) return std::nullopt;
  return now + std::chrono::duration_cast<Dur>(std::chrono::seconds(ttl));
}

// What one reply gave: the entry, a failure that ends the task, or a failure that makes
// the next attempt (timeout, receive error).
struct ReplyOutcome {
  enum class Kind : std::uint8_t { kEntry, kFatal, kRetry };
  Kind kind;
  std::optional<CacheEntry> entry;
  std::optional<IoError> error;
};

ReplyOutcome read_reply(std::span<const std::uint8_t> reply, const std::string& host,
                        const SocketAddr& server, DnsClient::Clock::time_point started) {
  auto answer = vorn::dns::read_answer(reply);
  if (!answer) {
    return {ReplyOutcome::Kind::kFatal, std::nullopt,
            dns_error(vorn::format("parse message failed: {}", answer.error()))};
  }
  if (answer->rcode != LDNS_RCODE_NOERROR) {
    return {ReplyOutcome::Kind::kFatal, std::nullopt,
            dns_error(vorn::format("response error {}", answer->rcode_text))};
  }
  if (answer->ips.empty()) {
    return {ReplyOutcome::Kind::kFatal, std::nullopt, dns_error("no records")};
  }
  // A missing TTL becomes 0, so the entry is already expired when cached and the next get_cached
  // misses it.
  const std::uint32_t ttl = answer->first_ttl.value_or(0);
  const auto now = DnsClient::Clock::now();
  VLOG_DEBUG(kTarget, "return {} ips (ttl {}) for {} from {} in {}ms", answer->ips.size(), ttl,
             host, server,
             std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
  auto deadline = deadline_after(now, ttl);
  if (!deadline) return {ReplyOutcome::Kind::kFatal, std::nullopt, dns_error("invalid ttl")};
  CacheEntry entry{std::move(answer->ips), *deadline};
  VLOG_DEBUG(kTarget, "ips for {}: {:?}", host, entry);
  return {ReplyOutcome::Kind::kEntry, std::move(entry), std::nullopt};
}

// Waits until `wait_until` for the reply to `query` from `server`; datagrams from anyone
// else or with another id are skipped.
asio::awaitable<ReplyOutcome> await_reply(OutboundDatagramRecvHalf& recv, const DnsQuery& query,
                                          const std::string& host, const SocketAddr& server,
                                          DnsClient::Clock::time_point started,
                                          DnsClient::Clock::time_point wait_until) {
  const SocksAddr expected_from(server);
  std::array<std::uint8_t, kReplyBuffer> buf{};
  // wait_until is absolute, so skipped datagrams do not extend the wait for the real reply.
  for (;;) {
    auto got = co_await vorn::async::timeout_at(wait_until, recv.recv_from(buf));
    if (!got) {
      co_return ReplyOutcome{ReplyOutcome::Kind::kRetry, std::nullopt,
                             dns_error(vorn::format("recv timeout: {}", got.error().message()))};
    }
    if (!*got) {
      co_return ReplyOutcome{ReplyOutcome::Kind::kRetry, std::nullopt,
                             dns_error(vorn::format("recv failed: {}", got->error()))};
    }
    const auto& received = got->value();
    if (received.from != expected_from) continue;
    // The DNS id is the first two bytes in big-endian order. For example, bytes 0x12 0x34 give
    // 0x1234, which is compared with query.id.
    if (received.size < 2 || ((buf[0] << 8) | buf[1]) != query.id) continue;
    co_return read_reply(std::span(buf.data(), received.size), host, server, started);
  }
}

// Up to `attempts` sends of the query on one association, all with the same id.
asio::awaitable<IoResult<CacheEntry>> exchange(DatagramHalves halves, DnsQuery query,
                                               std::string host, SocketAddr server,
                                               std::uint64_t attempts,
                                               DnsClient::Clock::duration timeout) {
  std::optional<IoError> last;
  // A send failure, a timeout or a receive error moves on to the next attempt. A parse failure, a
  // bad rcode or an empty answer ends the exchange at once.
  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    VLOG_DEBUG(kTarget, "looking up host {} on {}", host, server);
    const auto started = DnsClient::Clock::now();
    auto sent = co_await halves.send->send_to(query.bytes, SocksAddr(server));
    if (!sent) {
      last = dns_error(vorn::format("send failed: {}", sent.error()));
      continue;
    }
    ReplyOutcome r = co_await await_reply(*halves.recv, query, host, server, started,
                                          DnsClient::Clock::now() + timeout);
    if (r.kind == ReplyOutcome::Kind::kEntry) co_return std::move(*r.entry);
    if (r.kind == ReplyOutcome::Kind::kFatal) co_return vorn::err(std::move(*r.error));
    last = std::move(r.error);
  }
  // Only reached when attempts is 0, since every pass that continues the loop sets last.
  if (!last) co_return vorn::err(dns_error("all lookup attempts failed"));
  co_return vorn::err(std::move(*last));
}

asio::awaitable<void> race_one(std::shared_ptr<DnsClient> client, DnsQuery query,
                               std::string host, SocketAddr server,
                               vorn::async::UnboundedSender<IoResult<CacheEntry>> results) {
  IoResult<CacheEntry> r = co_await client->query(std::move(query), std::move(host), server);
  (void)results.send(std::move(r));
}

}  // namespace

std::string CacheEntry::debug_string() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return vorn::format("CacheEntry {{ ips: {}, deadline: {}ms from now }}", address_list_text(ips),
                      left.count());
}

DnsClient::DnsClient(Settings settings)
    : settings_(std::move(settings)),
      ipv4_(settings_.cache_size),
      ipv6_(settings_.cache_size) {
  // A caller-supplied resolver wins; otherwise the installed system resolver is used.
  if (!settings_.system_resolver) settings_.system_resolver = installed_system_resolver();
}

void DnsClient::set_dispatcher(std::weak_ptr<DatagramDispatcher> dispatcher) {
  std::lock_guard lock(dispatcher_mutex_);
  // has_dispatcher_ records that a dispatcher was ever set, so query can tell a missing dispatcher
  // from one that has since been destroyed.
  has_dispatcher_ = true;
  dispatcher_ = std::move(dispatcher);
}

IoResult<std::vector<asio::ip::address>> DnsClient::get_cached(std::string_view host) {
  // Only the IPv4 cache is read here.
  std::lock_guard lock(ipv4_.mutex);
  const CacheEntry* entry = ipv4_.map.get(std::string(host));
  if (!entry) return vorn::err(dns_error("empty result"));
  // An expired entry is left in the map until the next cache_insert for the host overwrites it.
  if (entry->deadline <= Clock::now()) return vorn::err(dns_error("entry expired"));
  return entry->ips;
}

void DnsClient::cache_insert(const std::string& host, CacheEntry entry) {
  if (entry.ips.empty()) return;
  // The family of the first address picks the cache, so an entry with mixed families lands in one
  // cache only.
  Cache& cache = cache_for(entry.ips.front());
  std::lock_guard lock(cache.mutex);
  cache.map.put(host, std::move(entry));
}

IoResult<DnsQuery> DnsClient::new_query(std::string_view name, QueryType type) {
  auto made = vorn::dns::make_query(name, static_cast<ldns_rr_type>(type));
  if (!made) {
    const vorn::dns::QueryError& e = made.error();
    return vorn::err(dns_error(e.bad_name ? vorn::format("invalid domain name [{}]: {}", name, e.reason)
                                          : vorn::format("encode message to buffer failed: {}", e.reason)));
  }
  DnsQuery q;
  q.id = made->id;
  q.bytes = std::move(made->bytes);
  return q;
}

asio::awaitable<IoResult<std::vector<asio::ip::address>>> DnsClient::lookup(std::string host) {
  // IP literals bypass both the cache and the network.
  if (auto ip = parse_ip_literal(host)) co_return std::vector<asio::ip::address>{*ip};
  if (auto cached = get_cached(host)) co_return std::move(*cached);

  // The trailing dot makes the name fully qualified, and only A records are requested.
  auto query = new_query(host + ".", QueryType::kA);
  if (!query) co_return vorn::err(std::move(query).error());

  // Every server gets the same query; the first answer wins and the other tasks are
  // aborted when `tasks` goes out of scope.
  auto ex = co_await asio::this_coro::executor;
  auto [results_tx, results] = vorn::async::unbounded_channel<IoResult<CacheEntry>>();
  std::vector<vorn::async::AbortOnDrop> tasks;
  tasks.reserve(settings_.servers.size());
  for (const SocketAddr& server : settings_.servers) {
    auto task = vorn::async::spawn(
        ex, race_one(shared_from_this(), *query, host, server, results_tx), "dns query");
    tasks.emplace_back(task.abort_handle());
  }
  // Dropping the local sender leaves only the tasks' copies, so recv ends once every task has
  // finished. With no servers it ends at once and the "no dns servers" error is reported.
  results_tx = {};

  IoError last = dns_error("no dns servers");
  for (;;) {
    auto r = co_await results.recv();
    if (!r) break;  // every task has reported (or ended without a report)
    if (r->has_value()) {
      CacheEntry entry = std::move(*r).value();
      // The entry is cached before returning. Returning destroys tasks, which aborts the servers
      // still pending.
      cache_insert(host, entry);
      co_return std::move(entry.ips);
    }
    last = std::move(*r).error();
  }
  co_return vorn::err(dns_error(vorn::format("all dns servers failed, last error: {}", last)));
}

asio::awaitable<IoResult<CacheEntry>> DnsClient::query(DnsQuery query, std::string host,
                                                       SocketAddr server) {
  VLOG_DEBUG(kTarget, "dispatched lookup");
  std::shared_ptr<DatagramDispatcher> dispatcher;
  {
    std::lock_guard lock(dispatcher_mutex_);
    if (!has_dispatcher_) co_return vorn::err(dns_error("could not find a dispatcher"));
    // The weak pointer is turned into a strong pointer only for the dispatch call and is reset
    // right after, so a pending exchange does not keep the dispatcher alive.
    dispatcher = dispatcher_.lock();
  }
  if (!dispatcher) co_return vorn::err(dns_error("dispatcher is deallocated"));

  Session session;
  session.network = Network::kUdp;
  session.destination = SocksAddr(server);
  session.inbound_tag = std::string(kInternalInboundTag);
  // The server is reached as a UDP session from the internal inbound, so pick_outbound decides
  // which outbound carries the query.
  auto dispatched = co_await dispatcher->dispatch_datagram(std::move(session));
  dispatcher.reset();
  if (!dispatched) co_return vorn::err(std::move(dispatched).error());
  DatagramHalves halves = dispatched->datagram->split();
  // Only the halves are kept, and the datagram object itself is released.
  dispatched->datagram.reset();

  co_return co_await exchange(std::move(halves), std::move(query), std::move(host), server,
                              settings_.max_retries, settings_.timeout);
}

asio::awaitable<IoResult<std::vector<asio::ip::address>>> DnsClient::direct_lookup(
    std::string host) {
  if (auto ip = parse_ip_literal(host)) co_return std::vector<asio::ip::address>{*ip};
  if (auto cached = get_cached(host)) co_return std::move(*cached);

  auto ex = co_await asio::this_coro::executor;
  auto job = vorn::async::spawn_blocking(
      ex, [resolve = settings_.system_resolver, host] { return resolve(host); }, "dns resolve");
  auto joined = co_await job.join();
  if (!joined) {
    co_return vorn::err(dns_error(
        vorn::format("direct dns resolve {} failed: {}", host, joined.error().message())));
  }
  auto& resolved = joined.value();
  if (!resolved) {
    co_return vorn::err(
        dns_error(vorn::format("direct dns resolve {} failed: {}", host, resolved.error())));
  }
  std::vector<asio::ip::address> ips;
  for (const auto& ip : *resolved) {
    // Only IPv4 results are kept, matching the A-only network lookup. With none left, the lookup
    // fails.
    if (ip.is_v4()) ips.push_back(ip);
  }
  if (ips.empty()) {
    co_return vorn::err(
        dns_error(vorn::format("direct dns could not resolve {} to any address", host)));
  }
  // Cached for the fixed direct_ttl rather than for a record TTL.
  cache_insert(host, CacheEntry{ips, Clock::now() + settings_.direct_ttl});
  co_return ips;
}

void DnsClient::promote_connected_address(const std::string& host,
                                          const asio::ip::address& connected) {
  // The cache is chosen by the connected address's family, which must match the family the entry
  // was stored under.
  Cache& cache = cache_for(connected);
  std::lock_guard lock(cache.mutex);
  const CacheEntry* entry = cache.map.peek(host);
  // Nothing changes when the host is not cached, the address is already first, or the address is
  // not in the list.
  if (!entry || entry->ips.empty() || entry->ips.front() == connected) return;
  auto it = std::find(entry->ips.begin(), entry->ips.end(), connected);
  if (it == entry->ips.end()) return;
  CacheEntry updated = *entry;
  // Rotation keeps the other addresses in order: [a, b, c] with c connected becomes [c, a, b].
  std::rotate(updated.ips.begin(), updated.ips.begin() + (it - entry->ips.begin()),
              updated.ips.end());
  VLOG_TRACE(kTarget, "updates DNS cache item from {:?}", *entry);
  VLOG_TRACE(kTarget, "to {:?}", updated);
  cache.map.put(host, std::move(updated));
  VLOG_TRACE(kTarget, "updated cache");
}

}  // namespace brimlet
