// Fake DNS: answers the applications' A queries with addresses from the pool
// 198.18.0.1–198.18.255.254 and remembers which domain each address stands for, so that a
// later connection to such an address can be routed by name.
//
//   auto fake = std::make_shared<FakeDns>(FakeDnsMode::kExclude);
//   fake->add_filter("ads");
//   if (auto reply = fake->generate_fake_response(query)) send(*reply);
//   else forward(query);                              // refused: ask the real server
//   std::optional<std::string> name = fake->query_domain(dst_ip);
//
// One reader-writer lock guards everything; no operation waits while holding it, so every
// call is synchronous. Answering holds it for writing through decode, allocation and encode.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brimlet {

enum class FakeDnsMode : std::uint8_t { kInclude, kExclude };
// "Include" or "Exclude".
std::string debug_string(FakeDnsMode mode);
inline std::string to_string(FakeDnsMode mode) { return debug_string(mode); }

class FakeDns {
 public:
  static constexpr std::uint32_t kPoolFirst = 0xC6120001;  // 198.18.0.1
  static constexpr std::uint32_t kPoolLast = 0xC612FFFE;   // 198.18.255.254
  static constexpr std::uint32_t kTtl = 1;                 // seconds, of every answer

  explicit FakeDns(FakeDnsMode mode);

  // Filters are substrings of the domain, or "*" for every domain. In Exclude mode a match
  // refuses the domain; in Include mode only a match accepts it.
  void add_filter(std::string filter);

  // Whether `ip` lies in the pool's block 198.18.0.0/16 (mapped or not).
  bool is_fake_ip(const asio::ip::address& ip) const;
  // The domain a pool address stands for.
  std::optional<std::string> query_domain(const asio::ip::address& ip) const;
  // The pool address allocated to `domain`.
  std::optional<asio::ip::address> query_fake_ip(std::string_view domain) const;

  // The response to a DNS request: for an accepted A question a pool address with TTL 1, for
  // AAAA and HTTPS questions NOERROR without records (the domain still gets its address).
  // Nothing when the request is refused (not DNS, no question, class other than IN, another
  // type, filtered domain): the caller forwards it to the real server.
  std::optional<std::vector<std::uint8_t>> generate_fake_response(
      std::span<const std::uint8_t> request);

 private:
  bool accepts_locked(const std::string& domain) const;
  std::optional<std::uint32_t> query_fake_ip_locked(std::string_view domain) const;
  // Gives `domain` the cursor's address and advances the cursor; nothing when the cursor
  // cannot advance (the allocation stays).
  std::optional<std::uint32_t> allocate_locked(const std::string& domain);

  mutable std::shared_mutex mutex_;
  std::vector<std::string> filters_;
  std::unordered_map<std::uint32_t, std::string> ip_to_domain_;
  std::unordered_map<std::string, std::uint32_t> domain_to_ip_;
  std::uint32_t cursor_ = kPoolFirst;
  std::uint32_t min_ = kPoolFirst;
  std::uint32_t max_ = kPoolLast;
  std::uint32_t ttl_ = kTtl;
  FakeDnsMode mode_;
};

}  // namespace brimlet
