// The default store of address-validation tokens: in memory, a bounded number of server
// names (least recently used dropped first) with a few tokens each (oldest dropped first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ferrule/proto/token_store.h"

namespace ferrule::proto {

class TokenMemoryCache final : public TokenStore {
 public:
  explicit TokenMemoryCache(uint32_t max_server_names = 256, size_t max_tokens_per_server = 2);

  void insert(std::string_view server_name, Bytes token) override;
  std::optional<Bytes> take(std::string_view server_name) override;

 private:
  struct Entry {
    std::string server_name;
    std::deque<Bytes> tokens;  // never empty
  };
  uint32_t max_server_names_;
  size_t max_tokens_per_server_;
  std::mutex mu_;
  std::list<Entry> lru_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> lookup_;
};

}  // namespace ferrule::proto
