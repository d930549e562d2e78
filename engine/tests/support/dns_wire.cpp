/*
 * Builds DNS wire messages for tests with ldns. Each builder assembles a packet from its options
 * and passes it to wire for encoding. Names go through dname, which throws on text ldns cannot
 * parse.
 */
#include "support/dns_wire.h"

#include <stdbool.h>  // NOLINT: before ldns, which defines bool otherwise

#include <ldns/ldns.h>

#include <asio/ip/address.hpp>
#include <cstdio>
#include <stdexcept>

namespace brimlet::testing {

namespace {

ldns_rdf* dname(const std::string& name) {
  ldns_rdf* r = ldns_dname_new_frm_str(name.c_str());
  if (!r) throw std::runtime_error("bad test name " + name);
  return r;
}

// Takes ownership of pkt: after encoding, both the ldns buffer and the packet are freed, so
// callers must not touch pkt afterwards.
std::vector<std::uint8_t> wire(ldns_pkt* pkt) {
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&buf, pkt, &size) != LDNS_STATUS_OK) throw std::runtime_error("encode");
  std::vector<std::uint8_t> out(buf, buf + size);
  LDNS_FREE(buf);
  ldns_pkt_free(pkt);
  return out;
}

void push_address(ldns_pkt* pkt, const std::string& name, std::uint32_t ttl,
                  const std::string& text) {
  auto ip = asio::ip::make_address(text);
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, dname(name));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, b.size(), b.data()));
  } else {
    auto b = ip.to_v6().to_bytes();
    ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, b.size(), b.data()));
  }
  ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
}

}  // namespace

std::vector<std::uint8_t> dns_query(const std::string& name, QueryOptions o) {
  ldns_pkt* pkt;
  // Without a question the header flags below still apply, but name, type and klass are ignored.
  if (o.question) {
    pkt = ldns_pkt_query_new(dname(name), static_cast<ldns_rr_type>(o.type),
                             static_cast<ldns_rr_class>(o.klass), 0);
  } else {
    pkt = ldns_pkt_new();
  }
  ldns_pkt_set_id(pkt, o.id);
  ldns_pkt_set_rd(pkt, o.rd);
  ldns_pkt_set_cd(pkt, o.cd);
  ldns_pkt_set_opcode(pkt, static_cast<ldns_pkt_opcode>(o.opcode));
  return wire(pkt);
}

std::vector<std::uint8_t> dns_reply(const std::string& name, const ReplyOptions& o) {
  // The question is always A/IN, whatever records follow; QR and RA mark the message as a
  // recursive resolver's answer.
  ldns_pkt* pkt = ldns_pkt_query_new(dname(name), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(pkt, o.id);
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_ra(pkt, true);
  ldns_pkt_set_rcode(pkt, o.rcode);
  // The CNAME, owned by name and pointing at alias.test., goes first; any a and aaaa entries are
  // still appended after it.
  if (o.cname_only) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, dname(name));
    ldns_rr_set_type(rr, LDNS_RR_TYPE_CNAME);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, o.ttl);
    ldns_rr_push_rdf(rr, dname("alias.test."));
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  }
  for (const auto& a : o.a) push_address(pkt, name, o.ttl, a);
  for (const auto& a : o.aaaa) push_address(pkt, name, o.ttl, a);
  return wire(pkt);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Two hex digits plus the terminating NUL; e.g. {0x12, 0xab} gives "12ab".
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace brimlet::testing
