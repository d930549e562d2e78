/*
 * Wraps ldns for the DNS client and the fake DNS: it decodes and encodes wire messages, builds
 * names and recursive queries, and reads the first question's name and the A/AAAA addresses of a
 * response. ldns objects live in the Packet and Rdf handles, which free them with the matching
 * ldns call on every return path. make_name feeds make_query, which encodes through encode.
 * first_question_name and read_answer both start from decode, so any message they accept has
 * already passed ldns's bounds checks.
 */
#include "vorn/dns/dns_message.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "vorn/format.h"

namespace vorn::dns {

std::string status_text(ldns_status status) {
  // When ldns has no text for the status, the message falls back to its number.
  const char* text = ldns_get_errorstr_by_id(status);
  return text ? text : vorn::format("ldns status {}", static_cast<int>(status));
}

std::string take_text(char* text) {
  if (!text) return {};
  std::string out(text);
  LDNS_FREE(text);
  return out;
}

vorn::Result<Packet, std::string> decode(std::span<const std::uint8_t> wire) {
  ldns_pkt* raw = nullptr;
  ldns_status s = ldns_wire2pkt(&raw, wire.data(), wire.size());
  // The raw pointer is wrapped before the status is checked, so a packet ldns may have allocated
  // is freed on the failure path as well.
  Packet pkt(raw);
  if (s != LDNS_STATUS_OK) return vorn::err(status_text(s));
  // An OK status with no packet is still an error, so callers may always dereference a successful
  // result.
  if (!pkt) return vorn::err(std::string("empty message"));
  return pkt;
}

vorn::Result<std::vector<std::uint8_t>, std::string> encode(const ldns_pkt* packet) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status s = ldns_pkt2wire(&wire, packet, &size);
  if (s != LDNS_STATUS_OK) {
    // A buffer that ldns allocated before failing is freed here; on success it is copied into the
    // vector and freed, so callers never hold ldns memory.
    if (wire) LDNS_FREE(wire);
    return vorn::err(status_text(s));
  }
  std::vector<std::uint8_t> out(wire, wire + size);
  LDNS_FREE(wire);
  return out;
}

vorn::Result<Rdf, std::string> make_name(std::string_view absolute) {
  if (absolute.empty() || absolute.back() != '.') {
    return vorn::err(std::string("name is not absolute"));
  }
  // The final dot is dropped and the rest is split on dots into length-prefixed labels. For
  // example, "ab.c." gives dotted "ab.c" and the wire bytes 2 'a' 'b' 1 'c' 0. The root "." gives
  // an empty dotted text and only the terminating 0.
  std::string_view dotted = absolute.substr(0, absolute.size() - 1);
  std::vector<std::uint8_t> wire;
  if (!dotted.empty()) {
    // Limiting the dotted text to 253 bytes caps the wire form at 255: there is one length byte
    // per label, one more than there are dots, plus the root's 0. That is why the uint16_t cast
    // below cannot truncate.
    if (dotted.size() > kMaxName) return vorn::err(std::string("name longer than 253 bytes"));
    std::size_t start = 0;
    // The condition uses <= so that a trailing empty label still reaches the empty-label check.
    // For example, "a.." leaves dotted "a.", which yields label "a" and then an empty label, and
    // is refused. After the last label, start becomes size + 1 and the loop ends.
    while (start <= dotted.size()) {
      std::size_t dot = dotted.find('.', start);
      if (dot == std::string_view::npos) dot = dotted.size();
      std::string_view label = dotted.substr(start, dot - start);
      if (label.empty()) return vorn::err(std::string("empty label"));
      if (label.size() > kMaxLabel) return vorn::err(std::string("label longer than 63 bytes"));
      for (char c : label) {
        auto b = static_cast<unsigned char>(c);
        // Only bytes from 0x21 to 0x7e are accepted, which refuses spaces, control bytes and
        // non-ASCII bytes. A dot can never appear inside a label, because the text is split on
        // dots.
        if (b < 0x21 || b > 0x7e) return vorn::err(std::string("invalid character in label"));
      }
      wire.push_back(static_cast<std::uint8_t>(label.size()));
      wire.insert(wire.end(), label.begin(), label.end());
      start = dot + 1;
    }
  }
  wire.push_back(0);
  Rdf name(ldns_dname_new_frm_data(static_cast<std::uint16_t>(wire.size()), wire.data()));
  if (!name) return vorn::err(std::string("out of memory"));
  return name;
}

std::uint16_t random_query_id() {
  // Query ids must not be guessable by an off-path sender; the system's random device is
  // cheap enough for one draw per query.
  thread_local std::random_device device;
  // random_device yields an unsigned int; the cast keeps its low 16 bits.
  return static_cast<std::uint16_t>(device());
}

vorn::Result<Query, QueryError> make_query(std::string_view absolute, ldns_rr_type type) {
  auto qname = make_name(absolute);
  // bad_name is true only here; every later failure reports false.
  if (!qname) return vorn::err(QueryError{true, std::move(qname).error()});
  Query q;
  q.id = random_query_id();
  // release() hands the name to the packet, which then owns it, so qname must not free it as well.
  Packet pkt(ldns_pkt_query_new(qname->release(), type, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return vorn::err(QueryError{false, "out of memory"});
  // The identifier is set before encoding so that the bytes carry q.id.
  ldns_pkt_set_id(pkt.get(), q.id);
  auto wire = encode(pkt.get());
  if (!wire) return vorn::err(QueryError{false, std::move(wire).error()});
  q.bytes = std::move(*wire);
  return q;
}

std::string name_text(const ldns_rdf* name) { return take_text(ldns_rdf2str(name)); }

std::string without_root_dot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

const ldns_rr* first_question(const ldns_pkt* packet) {
  const ldns_rr_list* questions = packet ? ldns_pkt_question(packet) : nullptr;
  // A null packet and an empty question list both give null.
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return nullptr;
  return ldns_rr_list_rr(questions, 0);
}

std::optional<std::string> first_question_name(std::span<const std::uint8_t> wire) {
  auto pkt = decode(wire);
  if (!pkt) return std::nullopt;
  const ldns_rr* question = first_question(pkt->get());
  if (question == nullptr || ldns_rr_owner(question) == nullptr) return std::nullopt;
  return without_root_dot(name_text(ldns_rr_owner(question)));
}

vorn::Result<Answer, std::string> read_answer(std::span<const std::uint8_t> wire) {
  auto pkt = decode(wire);
  if (!pkt) return vorn::err(std::move(pkt).error());
  Answer a;
  a.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(pkt->get()));
  const ldns_lookup_table* name = ldns_lookup_by_id(ldns_rcodes, a.rcode);
  // An rcode that ldns has no name for is given as its number, e.g. "23".
  a.rcode_text = name && name->name ? name->name : vorn::format("{}", a.rcode);
  const ldns_rr_list* answers = ldns_pkt_answer(pkt->get());
  const std::size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (!rr) continue;
    // first_ttl comes from answer record 0 whatever its type, so a leading CNAME supplies the TTL
    // even though only A and AAAA records add addresses.
    if (i == 0) a.first_ttl = ldns_rr_ttl(rr);
    const ldns_rr_type type = ldns_rr_get_type(rr);
    if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) continue;
    if (ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    if (!rd) continue;
    // Records whose data length is not 4 for A or 16 for AAAA are skipped. This keeps the memcpy
    // inside the record's data.
    if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rd) == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(rd), b.size());
      a.ips.emplace_back(asio::ip::address_v4(b));
    } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rd) == 16) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(rd), b.size());
      a.ips.emplace_back(asio::ip::address_v6(b));
    }
  }
  return a;
}

}  // namespace vorn::dns
