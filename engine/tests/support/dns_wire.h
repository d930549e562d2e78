// DNS messages for tests, built with ldns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimlet::testing {

struct QueryOptions {
  std::uint16_t id = 0x1234;
  std::uint16_t type = 1;    // A
  std::uint16_t klass = 1;   // IN
  bool rd = true;
  bool cd = false;
  std::uint8_t opcode = 0;   // QUERY
  bool question = true;      // false: a message without questions
};

// A query for `name` (presentation form, e.g. "example.com.").
std::vector<std::uint8_t> dns_query(const std::string& name, QueryOptions options = {});

// A response for a query with `id`: `a` records (owner `name`, TTL `ttl`), optionally after a
// CNAME; rcode as given.
struct ReplyOptions {
  std::uint16_t id = 0;
  std::uint8_t rcode = 0;
  std::uint32_t ttl = 60;
  bool cname_only = false;
  std::vector<std::string> a;
  std::vector<std::string> aaaa;
};
std::vector<std::uint8_t> dns_reply(const std::string& name, const ReplyOptions& options);

std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace brimlet::testing
