// The router: the engine's ordered routing rules, each a target outbound tag and a
// `Condition` on the session's destination; the first rule whose condition holds decides.
// It also keeps the dispatcher's route cache and its domain-resolution switch.
//
//   auto router = Router::build(config.rules, dns, config.domain_resolve);
//   if (!router) return err(router.error());            // "无法加载 MMDB 文件: {}"
//   std::optional<std::string> tag = (*router)->match_rules(session);
//
// Built once at engine start and then only read, except for the route cache, which has its
// own lock held for one lookup or one insert.
#pragma once

#include <asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brimlet/config/domain_rule.h"
#include "brimlet/router_smart.h"
#include "brimlet/session.h"
#include "vorn/result.h"

namespace brimlet {

class DnsClient;

// A rule's test. Reads only the destination, never waits, and has no side effect except the
// one-time loading of the domestic-site list. Problems inside count as no match.
class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool apply(const Session& session) const = 0;
};

// Why a MaxMind DB file could not be opened.
struct MmdbOpenError {
  enum class Kind : std::uint8_t { kIo, kInvalidDatabase };
  Kind kind = Kind::kIo;
  std::string message;

  std::string to_string() const { return message; }
  // `IoError("No such file or directory (os error 2)")`, `InvalidDatabaseError("...")`.
  std::string debug_string() const;
};

// One MaxMind DB file, memory-mapped read-only; lookups may run concurrently.
class MmdbReader {
 public:
  static vorn::Result<std::shared_ptr<MmdbReader>, MmdbOpenError> open(const std::string& path);
  ~MmdbReader();
  MmdbReader(const MmdbReader&) = delete;
  MmdbReader& operator=(const MmdbReader&) = delete;

  // The ISO code of the address's country record; nothing for an IPv6 address in an
  // IPv4-only database, a failed lookup, no record or a record without one.
  std::optional<std::string> country_iso_code(const asio::ip::address& ip) const;

 private:
  struct Db;
  explicit MmdbReader(std::unique_ptr<Db> db);
  std::unique_ptr<Db> db_;
};

class GeoIpMatcher final : public Condition {
 public:
  GeoIpMatcher(std::string country_code, std::shared_ptr<const MmdbReader> reader)
      : country_code_(std::move(country_code)), reader_(std::move(reader)) {}
  bool apply(const Session& session) const override;

 private:
  std::string country_code_;
  std::shared_ptr<const MmdbReader> reader_;
};

// Domestic sites go direct: the built-in rules on the name, then the domestic-site list.
class SmartMatcher final : public Condition {
 public:
  // The process-wide list by default; tests hand their own.
  explicit SmartMatcher(LazySmartList& list = SMART_MATCHER()) : list_(list) {}
  bool apply(const Session& session) const override;

 private:
  LazySmartList& list_;
};

class IpCidrMatcher final : public Condition {
 public:
  explicit IpCidrMatcher(std::vector<IpCidr> ranges) : ranges_(std::move(ranges)) {}
  bool apply(const Session& session) const override;

 private:
  std::vector<IpCidr> ranges_;
};

class IpExactMatcher final : public Condition {
 public:
  explicit IpExactMatcher(asio::ip::address address) : address_(std::move(address)) {}
  bool apply(const Session& session) const override;

 private:
  asio::ip::address address_;
};

// Byte-wise, case-sensitive substring of a domain destination.
class DomainKeywordMatcher final : public Condition {
 public:
  explicit DomainKeywordMatcher(std::string keyword) : keyword_(std::move(keyword)) {}
  bool apply(const Session& session) const override;

 private:
  std::string keyword_;
};

class Router {
 public:
  struct Rule {
    std::string target;
    std::unique_ptr<Condition> condition;
  };

  // One condition per configured rule, in order. GEOIP rules naming the same file share one
  // reader. Fails with "无法加载 MMDB 文件: {}" (path) when a GEOIP file does not open.
  static vorn::Result<std::shared_ptr<Router>, std::string> build(
      const std::vector<RoutingRule>& rules, std::shared_ptr<DnsClient> dns, bool domain_resolve);

  Router(std::vector<Rule> rules, std::shared_ptr<DnsClient> dns, bool domain_resolve);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The target of the first rule whose condition holds.
  std::optional<std::string> match_rules(const Session& session) const;

  std::size_t rule_count() const { return rules_.size(); }
  bool domain_resolve() const { return domain_resolve_; }
  const std::shared_ptr<DnsClient>& dns_client() const { return dns_; }

  // The route cache: host text (no port) to outbound tag. Entries are never removed.
  std::optional<std::string> cached_route(const std::string& key) const;
  void cache_route(const std::string& key, const std::string& tag) const;
  std::size_t route_cache_size() const;

 private:
  std::vector<Rule> rules_;
  std::shared_ptr<DnsClient> dns_;
  bool domain_resolve_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::string> cache_;
};

}  // namespace brimlet
