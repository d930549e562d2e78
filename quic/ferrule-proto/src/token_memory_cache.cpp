/*
 * Keeps tokens per server name in memory, capped both in how many names are held and in how many
 * tokens each name holds. An std::list orders entries from least to most recently used, and
 * lookup_ maps each name to its list node. Both insert and take move the touched node to the back,
 * so eviction always removes the front node. take hands out the oldest token for a name and drops
 * the whole entry once none remain. mu_ guards both structures together.
 */
#include "ferrule/proto/token_memory_cache.h"

#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::token";
}

TokenMemoryCache::TokenMemoryCache(uint32_t max_server_names, size_t max_tokens_per_server)
    : max_server_names_(max_server_names), max_tokens_per_server_(max_tokens_per_server) {}

void TokenMemoryCache::insert(std::string_view server_name, Bytes token) {
  VLOG_TRACE(kLog, "storing token for {}", server_name);
  // A zero limit on either axis turns insert into a no-op.
  if (max_server_names_ == 0 || max_tokens_per_server_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = lookup_.find(std::string(server_name)); it != lookup_.end()) {
    lru_.splice(lru_.end(), lru_, it->second);
    auto& tokens = it->second->tokens;
    if (tokens.size() >= max_tokens_per_server_) tokens.pop_front();
    tokens.push_back(std::move(token));
    return;
  }
  if (lookup_.size() >= max_server_names_) {
    // The name is read from the front entry, so the map entry must be erased before pop_front
    // destroys that entry.
    lookup_.erase(lru_.front().server_name);
    lru_.pop_front();
  }
  lru_.push_back(Entry{std::string(server_name), {std::move(token)}});
  lookup_.emplace(std::string(server_name), std::prev(lru_.end()));
}

std::optional<Bytes> TokenMemoryCache::take(std::string_view server_name) {
  std::optional<Bytes> token;
  {
    std::lock_guard lock(mu_);
    auto it = lookup_.find(std::string(server_name));
    if (it != lookup_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      auto& tokens = it->second->tokens;
      // An entry never holds zero tokens, because it starts with one and is removed when emptied,
      // so front() is valid here.
      token = std::move(tokens.front());
      tokens.pop_front();
      if (tokens.empty()) {
        lru_.erase(it->second);
        lookup_.erase(it);
      }
    }
  }
  VLOG_TRACE(kLog, "taking token for {}: {}", server_name, token ? "found" : "none");
  return token;
}

}  // namespace ferrule::proto
