// A test DNS server: answers A queries over UDP on a loopback address from a table of
// records, or misbehaves in one of the ways a resolver must survive. Runs on a thread of its
// own; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorn/result.h"

namespace vorn::peers {

struct DnsOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint32_t ttl = 60;
  // Name (case-insensitive, trailing dot optional) to IPv4 addresses.
  std::map<std::string, std::vector<std::string>> records;
};

enum class DnsFault {
  kNone,
  kWrongId,      // the reply's identifier differs from the query's
  kWrongSource,  // the reply comes from another port of the same address
  kShortAnswer,  // the reply is cut to 11 bytes
  kNoAnswer,     // NOERROR without answer records
  kCnameFirst,   // a CNAME record, then the A records (owned by the alias)
  kCnameOnly,    // a CNAME record and no A record
  kSilence,      // no reply at all
};

struct DnsQuery {
  std::uint16_t id = 0;
  std::string name;      // as asked, lower case, without trailing dot
  std::uint16_t type = 0;  // 1 = A, 28 = AAAA, ...
  std::string from;      // address:port of the asker
};

class DnsServer {
 public:
  explicit DnsServer(DnsOptions options);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  Result<void, std::string> start();
  void stop();
  std::uint16_t port() const;
  std::string address() const;

  void set_record(const std::string& name, std::vector<std::string> ipv4);
  void remove_record(const std::string& name);
  // With follow_up, a correct reply is sent right after the faulty one (for the faults that
  // send something), so a resolver that skips the bad datagram still gets its answer.
  void set_fault(DnsFault fault, bool follow_up = false);

  std::vector<DnsQuery> queries() const;
  bool wait_for_queries(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::peers
