/*
 * Answers DNS queries with fake IPv4 addresses taken from a pool. It keeps a two-way map between
 * each handed-out address and its domain, so a later flow to the fake address can be mapped back
 * to the name. generate_fake_response parses the request, checks class, type, length and the
 * include/exclude filters, reuses or allocates an address, and encodes a reply. All maps, filters
 * and the cursor share one shared_mutex. Lookups take it shared, allocation and filter changes
 * take it exclusively, and the _locked helpers expect the caller to hold it.
 */
#include "brimlet/fake_dns.h"

#include <mutex>

#include "vorn/dns/dns_message.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "fake_dns";

std::string dotted(std::uint32_t ip) { return asio::ip::address_v4(ip).to_string(); }

std::string filters_debug(const std::vector<std::string>& filters) {
  std::string out = "[";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) out += ", ";
    out += vorn::debug(filters[i]);
  }
  return out + "]";
}

bool filter_matches(const std::string& filter, const std::string& domain) {
  // A filter matches by substring, so "ample.com" matches "example.com", and "*" matches every
  // domain.
  return filter == "*" || domain.find(filter) != std::string::npos;
}

}  // namespace

std::string debug_string(FakeDnsMode mode) {
  return mode == FakeDnsMode::kInclude ? "Include" : "Exclude";
}

FakeDns::FakeDns(FakeDnsMode mode) : mode_(mode) {}

void FakeDns::add_filter(std::string filter) {
  std::unique_lock lock(mutex_);
  VLOG_INFO(kTarget, "添加 filter: {}", filter);
  filters_.push_back(std::move(filter));
}

bool FakeDns::is_fake_ip(const asio::ip::address& ip) const {
  std::shared_lock lock(mutex_);
  bool fake = false;
  if (ip.is_v4()) {
    // The whole block counts, its network and broadcast addresses too: they are never
    // handed out, but a flow to them is no real destination either.
    const std::uint32_t v = ip.to_v4().to_uint();
    fake = v >= (min_ & 0xFFFF0000u) && v <= (max_ | 0x0000FFFFu);
  }
  VLOG_DEBUG(kTarget, "判断 fake_ip: {}, 结果: {}", ip.to_string(), fake);
  return fake;
}

std::optional<std::string> FakeDns::query_domain(const asio::ip::address& ip) const {
  std::shared_lock lock(mutex_);
  VLOG_DEBUG(kTarget, "查询 domain, ip: {}", ip.to_string());
  if (!ip.is_v4()) {
    VLOG_DEBUG(kTarget, "非 IPv4 地址: {}", ip.to_string());
    // Fake addresses are IPv4 only, so no IPv6 address maps back to a domain.
    return std::nullopt;
  }
  std::optional<std::string> found;
  if (auto it = ip_to_domain_.find(ip.to_v4().to_uint()); it != ip_to_domain_.end()) {
    found = it->second;
  }
  VLOG_DEBUG(kTarget, "查询结果: {}", vorn::debug(found));
  return found;
}

// The caller must hold mutex_, either shared or exclusive.
std::optional<std::uint32_t> FakeDns::query_fake_ip_locked(std::string_view domain) const {
  VLOG_DEBUG(kTarget, "查询 fake_ip, domain: {}", domain);
  std::optional<std::uint32_t> found;
  if (auto it = domain_to_ip_.find(std::string(domain)); it != domain_to_ip_.end()) {
    found = it->second;
  }
  VLOG_DEBUG(kTarget, "查询结果: {}", found ? vorn::format("Some({})", dotted(*found)) : "None");
  return found;
}

std::optional<asio::ip::address> FakeDns::query_fake_ip(std::string_view domain) const {
  std::shared_lock lock(mutex_);
  auto ip = query_fake_ip_locked(domain);
  if (!ip) return std::nullopt;
  return asio::ip::address(asio::ip::address_v4(*ip));
}

// In Exclude mode any matching filter rejects the domain. In Include mode at least one filter must
// match, so an empty filter list rejects everything.
bool FakeDns::accepts_locked(const std::string& domain) const {
  VLOG_DEBUG(kTarget, "检查域名是否接受: {}, 模式: {}, 过滤: {}", domain, debug_string(mode_),
             filters_debug(filters_));
  if (mode_ == FakeDnsMode::kExclude) {
    for (const auto& f : filters_) {
      if (filter_matches(f, domain)) {
        VLOG_INFO(kTarget, "FakeDNS 跳过 {} (命中排除规则 '{}')", domain, f);
        return false;
      }
    }
    VLOG_DEBUG(kTarget, "accept 结果: {}", true);
    return true;
  }
  for (const auto& f : filters_) {
    if (filter_matches(f, domain)) return true;
  }
  VLOG_INFO(kTarget, "FakeDNS 跳过 {} (未匹配任何包含规则)", domain);
  VLOG_DEBUG(kTarget, "accept 结果: {}", false);
  return false;
}

// The caller must hold mutex_ exclusively. The address at the cursor is handed out at once. If it
// already belonged to another domain, that domain loses its mapping and gets a new address on its
// next query.
std::optional<std::uint32_t> FakeDns::allocate_locked(const std::string& domain) {
  VLOG_DEBUG(kTarget, "分配 fake IP 给域名: {}", domain);
  const std::uint32_t ip = cursor_;
  if (auto old = ip_to_domain_.find(ip); old != ip_to_domain_.end()) {
    if (old->second != domain) {
      VLOG_DEBUG(kTarget, "移除旧域名: {}", old->second);
      domain_to_ip_.erase(old->second);
    }
    old->second = domain;
  } else {
    ip_to_domain_.emplace(ip, domain);
  }
  domain_to_ip_[domain] = ip;
  VLOG_DEBUG(kTarget, "分配 IP: {}，游标: {}", dotted(ip), cursor_);
  VLOG_DEBUG(kTarget, "准备下一个游标，当前: {}", cursor_);

  bool advanced = false;
  for (int tries = 0; tries < 3; ++tries) {
    // Wraps from max_ back to min_ and skips addresses ending in .0 or .255. For example, from
    // x.y.1.254 the three tries give x.y.1.255 (skipped), x.y.2.0 (skipped), then x.y.2.1.
    cursor_ = cursor_ >= max_ ? min_ : cursor_ + 1;
    const std::uint32_t last_octet = cursor_ & 0xff;
    if (last_octet == 0 || last_octet == 255) {
      VLOG_DEBUG(kTarget, "跳过网络/广播地址: {}", dotted(cursor_));
      continue;
    }
    advanced = true;
    break;
  }
  if (!advanced) {
    VLOG_ERROR(kTarget, "无法准备下一个游标");
    return std::nullopt;
  }
  VLOG_DEBUG(kTarget, "下一个可用游标: {}", dotted(cursor_));
  VLOG_DEBUG(kTarget, "为域名 {} 分配 fake IP: {}", domain, dotted(ip));
  return ip;
}

std::optional<std::vector<std::uint8_t>> FakeDns::generate_fake_response(
    std::span<const std::uint8_t> request) {
  std::unique_lock lock(mutex_);
  VLOG_DEBUG(kTarget, "生成 fake 响应, request 长度: {}", request.size());

  auto req = vorn::dns::decode(request);
  if (!req) {
    VLOG_ERROR(kTarget, "DNS请求解析失败: {}", req.error());
    return std::nullopt;
  }
  const ldns_rr* question = vorn::dns::first_question(req->get());
  const ldns_rdf* qname = question ? ldns_rr_owner(question) : nullptr;
  if (!qname) {
    VLOG_ERROR(kTarget, "DNS请求无 queries");
    return std::nullopt;
  }
  const ldns_rr_type qtype = ldns_rr_get_type(question);
  const ldns_rr_class qclass = ldns_rr_get_class(question);
  std::string name = vorn::dns::name_text(qname);
  const std::string type_text = vorn::dns::take_text(ldns_rr_type2str(qtype));
  const std::string class_text = vorn::dns::take_text(ldns_rr_class2str(qclass));
  VLOG_DEBUG(kTarget, "DNS查询: {}",
             vorn::format("Query {{ name: {:?}, query_type: {}, query_class: {} }}", name,
                          type_text, class_text));

  if (qclass != LDNS_RR_CLASS_IN) {
    VLOG_WARN(kTarget, "不支持的 query class: {}", class_text);
    return std::nullopt;
  }
  // AAAA and HTTPS queries are accepted and still get a fake mapping, but only A queries get an
  // answer record. The others get a NOERROR reply with no answer.
  if (qtype != LDNS_RR_TYPE_A && qtype != LDNS_RR_TYPE_AAAA && qtype != 65 /* HTTPS */) {
    VLOG_DEBUG(kTarget, "不支持的 query record type: {}", type_text);
    return std::nullopt;
  }

  std::string domain = vorn::dns::without_root_dot(name);
  VLOG_DEBUG(kTarget, "DNS请求域名: {}", domain);
  // Every domain handed out here becomes a destination of at most 255 bytes later on; a name
  // whose text (with escapes) runs past the longest valid name is not a name we route.
  if (domain.size() > vorn::dns::kMaxName) {
    VLOG_DEBUG(kTarget, "域名过长, 不分配 fake IP: {}", domain);
    return std::nullopt;
  }
  if (!accepts_locked(domain)) return std::nullopt;

  std::optional<std::uint32_t> ip = query_fake_ip_locked(domain);
  // A known domain keeps its address, and only new domains advance the cursor.
  if (!ip) ip = allocate_locked(domain);
  if (!ip) return std::nullopt;

  vorn::dns::Packet resp(ldns_pkt_new());
  if (!resp) return std::nullopt;
  const ldns_pkt* rq = req->get();
  // The reply echoes the request's id and opcode. RD and CD are copied only for standard queries,
  // and every other flag is cleared.
  ldns_pkt_set_id(resp.get(), ldns_pkt_id(rq));
  ldns_pkt_set_qr(resp.get(), true);
  const ldns_pkt_opcode opcode = ldns_pkt_get_opcode(rq);
  ldns_pkt_set_opcode(resp.get(), opcode);
  const bool query_op = opcode == LDNS_PACKET_QUERY;
  ldns_pkt_set_rd(resp.get(), query_op && ldns_pkt_rd(rq));
  ldns_pkt_set_cd(resp.get(), query_op && ldns_pkt_cd(rq));
  ldns_pkt_set_aa(resp.get(), false);
  ldns_pkt_set_tc(resp.get(), false);
  ldns_pkt_set_ra(resp.get(), false);
  ldns_pkt_set_ad(resp.get(), false);
  ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_NOERROR);

  ldns_rr* qcopy = ldns_rr_clone(question);
  // On failure the clone is freed here, because the packet did not take ownership of it.
  if (!qcopy || !ldns_pkt_push_rr(resp.get(), LDNS_SECTION_QUESTION, qcopy)) {
    if (qcopy) ldns_rr_free(qcopy);
    return std::nullopt;
  }
  if (qtype == LDNS_RR_TYPE_A) {
    vorn::dns::Rr answer(ldns_rr_new());
    if (!answer) return std::nullopt;
    // The owner is a copy of the question name, so the answer's name matches the question exactly,
    // escapes included.
    ldns_rr_set_owner(answer.get(), ldns_rdf_clone(qname));
    ldns_rr_set_type(answer.get(), LDNS_RR_TYPE_A);
    ldns_rr_set_class(answer.get(), LDNS_RR_CLASS_IN);
    // ttl_ sets how long clients may cache the fake address.
    ldns_rr_set_ttl(answer.get(), ttl_);
    const auto bytes = asio::ip::address_v4(*ip).to_bytes();
    ldns_rdf* data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data());
    if (!data || !ldns_rr_push_rdf(answer.get(), data)) {
      if (data) ldns_rdf_deep_free(data);
      return std::nullopt;
    }
    // If the push fails, answer still owns the record and frees it.
    if (!ldns_pkt_push_rr(resp.get(), LDNS_SECTION_ANSWER, answer.get())) return std::nullopt;
    (void)answer.release();  // owned by the packet now
  }
  auto wire = vorn::dns::encode(resp.get());
  if (!wire) return std::nullopt;
  return std::move(*wire);
}

}  // namespace brimlet
