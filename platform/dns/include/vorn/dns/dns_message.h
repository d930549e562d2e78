// DNS messages on ldns: the few operations the DNS client and the fake DNS share. Every
// decode is bounded by its input (ldns checks each offset against the length it is given).
#pragma once

// ldns's headers define bool, true and false as macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/result.h"

namespace vorn::dns {

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;
using Rr = std::unique_ptr<ldns_rr, RrFree>;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 253;

std::string status_text(ldns_status status);
// Takes an ldns-allocated C string; "" for NULL.
std::string take_text(char* text);

vorn::Result<Packet, std::string> decode(std::span<const std::uint8_t> wire);
vorn::Result<std::vector<std::uint8_t>, std::string> encode(const ldns_pkt* packet);

// A domain name from its dotted text, which must end in "." (the root alone is "."): labels
// of 1 to 63 printable ASCII bytes, at most 253 bytes without the final dot. Fails with the
// reason.
vorn::Result<Rdf, std::string> make_name(std::string_view absolute);

// A query identifier that an off-path sender cannot guess (the system's random device).
std::uint16_t random_query_id();

// A recursive query (class IN) for the records of `type` of `absolute` (as make_name takes
// it), with a random identifier. Fails with why: a name make_name refuses (`bad_name`), or
// the message could not be encoded.
struct Query {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> bytes;
};
struct QueryError {
  bool bad_name = false;
  std::string reason;
};
vorn::Result<Query, QueryError> make_query(std::string_view absolute, ldns_rr_type type);

// A name in presentation form ("Example.COM."), special bytes escaped as ldns writes them.
std::string name_text(const ldns_rdf* name);

// `text` without the root's final dot: "example.com." -> "example.com", "." -> "".
std::string without_root_dot(std::string text);

// The first entry of a message's question section; null when it asks nothing.
const ldns_rr* first_question(const ldns_pkt* packet);

// The name of the first question of the message in `wire`, in presentation form without the
// root's final dot ("example.com"); nothing when the message does not decode or asks
// nothing.
std::optional<std::string> first_question_name(std::span<const std::uint8_t> wire);

// What a resolver takes from a response.
struct Answer {
  std::uint8_t rcode = 0;
  std::string rcode_text;                   // "NOERROR", "NXDOMAIN", ...
  std::vector<asio::ip::address> ips;       // A and AAAA records of the answer section, in order
  std::optional<std::uint32_t> first_ttl;   // TTL of the first answer record
};
vorn::Result<Answer, std::string> read_answer(std::span<const std::uint8_t> wire);

}  // namespace vorn::dns
