/*
 * Turns configured routing rules into condition objects and picks an outbound tag for a session.
 * Router::build maps each rule kind to a matcher. It opens each MMDB file once and shares that
 * reader among the GEOIP rules that name it, and it fails as a whole if any file won't open.
 * match_rules tests the rules in configured order and returns the first match's target. A tag
 * cache keyed by caller-chosen strings is read under a shared lock and written under an exclusive
 * one.
 */
#include "brimlet/router.h"

#include <map>
#include <mutex>
#include <type_traits>

#include "vorn/ascii_text.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "router";

}  // namespace

bool GeoIpMatcher::apply(const Session& session) const {
  std::optional<asio::ip::address> ip = session.destination.ip();
  // A domain destination or a missing reader never matches. The country compare ignores ASCII
  // case, so "us" matches "US".
  if (!ip || !reader_) return false;
  std::optional<std::string> code = reader_->country_iso_code(*ip);
  return code && vorn::ascii_iequals(*code, country_code_);
}

bool SmartMatcher::apply(const Session& session) const {
  const SocksAddr::Domain* domain = session.destination.domain();
  // Only domain destinations are checked. The pointer from list_.get() is passed as is, and
  // smart_match treats null as no match.
  if (!domain) return false;
  return smart_match(domain->name, list_.get());
}

bool IpCidrMatcher::apply(const Session& session) const {
  std::optional<asio::ip::address> ip = session.destination.ip();
  if (!ip) return false;
  // One range containing the address is enough. An empty range list never matches.
  for (const IpCidr& range : ranges_) {
    if (range.contains(*ip)) return true;
  }
  return false;
}

bool IpExactMatcher::apply(const Session& session) const {
  std::optional<asio::ip::address> ip = session.destination.ip();
  return ip && *ip == address_;
}

bool DomainKeywordMatcher::apply(const Session& session) const {
  const SocksAddr::Domain* domain = session.destination.domain();
  return domain && domain->name.find(keyword_) != std::string::npos;
}

vorn::Result<std::shared_ptr<Router>, std::string> Router::build(
    const std::vector<RoutingRule>& rules, std::shared_ptr<DnsClient> dns, bool domain_resolve) {
  std::map<std::string, std::shared_ptr<MmdbReader>> readers;
  std::vector<Rule> built;
  built.reserve(rules.size());
  for (const RoutingRule& rule : rules) {
    std::unique_ptr<Condition> condition;
    bool failed = false;
    std::string failed_path;
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, DomainKeywordRule>) {
            condition = std::make_unique<DomainKeywordMatcher>(kind.keyword);
          } else if constexpr (std::is_same_v<K, IpExactRule>) {
            condition = std::make_unique<IpExactMatcher>(kind.address);
          } else if constexpr (std::is_same_v<K, SmartRule>) {
            condition = std::make_unique<SmartMatcher>();
          } else if constexpr (std::is_same_v<K, IpCidrListRule>) {
            condition = std::make_unique<IpCidrMatcher>(kind.ranges);
          } else {
            // The remaining rule kind carries a path and a country code. readers keeps one opened
            // reader per path, so rules repeating a path share it.
            auto it = readers.find(kind.path);
            if (it == readers.end()) {
              auto opened = MmdbReader::open(kind.path);
              if (!opened) {
                VLOG_WARN(kTarget, "加载 MMDB 失败 {}: {:?}", kind.path, opened.error());
                failed = true;
                failed_path = kind.path;
                // Returning only ends this lambda. The failed flag carries the error out so that
                // build stops below.
                return;
              }
              VLOG_INFO(kTarget, "成功加载 MMDB: {}", kind.path);
              it = readers.emplace(kind.path, std::move(*opened)).first;
            }
            condition = std::make_unique<GeoIpMatcher>(kind.country_code, it->second);
          }
        },
        rule.condition);
    // One unreadable file rejects the whole rule set, not just the rule that named it.
    if (failed) return vorn::err(vorn::format("无法加载 MMDB 文件: {}", failed_path));
    built.push_back(Rule{rule.target, std::move(condition)});
  }
  auto router = std::make_shared<Router>(std::move(built), std::move(dns), domain_resolve);
  VLOG_INFO(kTarget, "[路由器] 初始化完成: {} 条规则, 域名解析={}", router->rule_count(),
            domain_resolve);
  return router;
}

Router::Router(std::vector<Rule> rules, std::shared_ptr<DnsClient> dns, bool domain_resolve)
    : rules_(std::move(rules)), dns_(std::move(dns)), domain_resolve_(domain_resolve) {}

std::optional<std::string> Router::match_rules(const Session& session) const {
  for (const Rule& rule : rules_) {
    // The first matching rule wins, so an earlier rule shadows any later one that would also
    // match. nullopt means no rule applied.
    if (rule.condition->apply(session)) return rule.target;
  }
  return std::nullopt;
}

std::optional<std::string> Router::cached_route(const std::string& key) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Router::cache_route(const std::string& key, const std::string& tag) const {
  std::unique_lock lock(cache_mutex_);
  // insert_or_assign overwrites an existing tag for the key, so the latest route stored for it
  // wins.
  cache_.insert_or_assign(key, tag);
}

std::size_t Router::route_cache_size() const {
  std::shared_lock lock(cache_mutex_);
  return cache_.size();
}

}  // namespace brimlet
