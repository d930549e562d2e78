/*
 * Runs a scripted DNS server over UDP for tests, answering A queries from a name-to-IPv4 table
 * and, on request, sending broken or extra replies. start() binds the main socket at the
 * configured address and port plus a second socket on an ephemeral port, then runs an EventLoop
 * thread whose read callback drains datagrams into answer(). answer() logs each parsed query to a
 * journal, builds the correct reply with ldns, and derives a faulty variant according to the
 * current DnsFault. The table, fault and follow-up flag are changed only through loop.call, so
 * they are touched on the loop thread while it runs.
 */
#include "vorn/peers/dns_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "event_loop.h"
#include "journal.h"
#include "quic_endpoint.h"  // addr_text

// Last: ldns's headers redefine bool for C, which upsets C++ headers included after them.
#include <ldns/ldns.h>

namespace vorn::peers {
namespace {

// Trailing dot is dropped and case folded, so "Example.COM." and "example.com" select the same
// record.
std::string normalize(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Tries IPv4 first and then IPv6; returns the non-blocking descriptor, or -1 with error filled in.
int bind_udp(const std::string& address, std::uint16_t port, std::string* error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    *error = "not an IP address: " + address;
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    // Socket creation may succeed and bind fail; the descriptor is closed so a failed bind leaks
    // nothing.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the port the kernel actually chose, which differs from the requested one when port 0 was
// asked for.
std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A record text that ldns cannot parse, such as a malformed address, is skipped and the reply goes
// out without it.
void push_rr(ldns_pkt* pkt, ldns_pkt_section section, const std::string& text) {
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
    ldns_pkt_push_rr(pkt, section, rr);
  }
}

}  // namespace

struct DnsServer::Impl {
  // Keys are normalized here so lookups with normalize(qname) match; if two given names normalize
  // alike, the one later in the map's order wins.
  explicit Impl(DnsOptions o) : options(std::move(o)) {
    std::map<std::string, std::vector<std::string>> records;
    for (auto& [name, ips] : options.records) records[normalize(name)] = ips;
    options.records = std::move(records);
  }
  ~Impl() { close_sockets(); }

  void close_sockets() {
    // Unwatching before closing keeps the loop from polling a descriptor number that may be
    // reused.
    for (int* fd : {&fd, &other_fd}) {
      if (*fd >= 0) {
        loop.unwatch(*fd);
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  void on_readable();
  void answer(const std::uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len);
  std::string build(ldns_pkt* query, const std::string& name, ldns_rr_type type, bool cname,
                    bool a_records) const;

  DnsOptions options;  // loop thread
  DnsFault fault = DnsFault::kNone;
  bool follow_up = false;
  Journal<DnsQuery> queries;
  EventLoop loop;
  int fd = -1;
  // Bound to the same address on another port, so a reply sent from it arrives from an unexpected
  // source.
  int other_fd = -1;  // the wrong source
  bool started = false;
  bool stopped = false;
};

void DnsServer::Impl::on_readable() {
  std::uint8_t buf[4096];
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // The socket is non-blocking, so the loop ends when recvfrom fails with no datagram left; a
    // datagram over 4096 bytes is truncated.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return;
    answer(buf, static_cast<size_t>(n), from, from_len);
  }
}

std::string DnsServer::Impl::build(ldns_pkt* query, const std::string& name, ldns_rr_type type,
                                   bool cname, bool a_records) const {
  ldns_pkt* resp = ldns_pkt_new();
  // The reply copies the query's ID and RD flag and echoes every question, as a resolver expects.
  ldns_pkt_set_id(resp, ldns_pkt_id(query));
  ldns_pkt_set_qr(resp, true);
  ldns_pkt_set_rd(resp, ldns_pkt_rd(query));
  ldns_pkt_set_ra(resp, true);
  ldns_rr_list* question = ldns_pkt_question(query);
  for (size_t i = 0; i < ldns_rr_list_rr_count(question); ++i) {
    ldns_pkt_push_rr(resp, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(question, i)));
  }
  auto it = options.records.find(name);
  // An unknown name gives NXDOMAIN; a known name with a type other than A gives an empty answer
  // with no error.
  if (it == options.records.end()) {
    ldns_pkt_set_rcode(resp, LDNS_RCODE_NXDOMAIN);
  } else if (type == LDNS_RR_TYPE_A) {
    std::string ttl = std::to_string(options.ttl);
    std::string owner = name + ".";
    // For name "a.test" with ttl 60 this adds "a.test. 60 IN CNAME alias.a.test." and the A
    // records below are then owned by the alias.
    if (cname) {
      std::string alias = "alias." + name + ".";
      push_rr(resp, LDNS_SECTION_ANSWER, owner + " " + ttl + " IN CNAME " + alias);
      owner = alias;
    }
    if (a_records) {
      for (const auto& ip : it->second) {
        push_rr(resp, LDNS_SECTION_ANSWER, owner + " " + ttl + " IN A " + ip);
      }
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  std::string out;
  // If encoding fails, out stays empty and send_from sends nothing.
  if (ldns_pkt2wire(&wire, resp, &size) == LDNS_STATUS_OK) {
    out.assign(reinterpret_cast<char*>(wire), size);
  }
  free(wire);
  ldns_pkt_free(resp);
  return out;
}

void DnsServer::Impl::answer(const std::uint8_t* data, size_t len, const sockaddr_storage& from,
                             socklen_t from_len) {
  ldns_pkt* query = nullptr;
  // Undecodable datagrams are dropped without a reply and without a journal entry.
  if (ldns_wire2pkt(&query, data, len) != LDNS_STATUS_OK) return;
  DnsQuery q;
  q.id = ldns_pkt_id(query);
  q.from = addr_text(reinterpret_cast<const sockaddr*>(&from));
  ldns_rr_list* question = ldns_pkt_question(query);
  // Without a question section the name stays empty and the lookup is made as type A.
  ldns_rr_type type = LDNS_RR_TYPE_A;
  if (ldns_rr_list_rr_count(question) > 0) {
    ldns_rr* rr = ldns_rr_list_rr(question, 0);
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    q.name = normalize(owner ? owner : "");
    free(owner);
    type = ldns_rr_get_type(rr);
    q.type = static_cast<std::uint16_t>(type);
  }
  // Every parsed query is logged before the fault is applied, including under kSilence.
  queries.add(q);

  auto to = reinterpret_cast<const sockaddr*>(&from);
  auto send_from = [&](int sock, const std::string& bytes) {
    if (!bytes.empty()) ::sendto(sock, bytes.data(), bytes.size(), 0, to, from_len);
  };
  std::string good = build(query, q.name, type, false, true);
  std::string bad;
  int bad_fd = fd;
  switch (fault) {
    case DnsFault::kNone:
      break;
    case DnsFault::kWrongId:
      bad = good;
      if (bad.size() >= 2) {
        // The first two bytes of a DNS message are its ID, so flipping bits there leaves a reply
        // whose ID no longer matches the query.
        bad[0] = static_cast<char>(bad[0] ^ 0x5a);
        bad[1] = static_cast<char>(bad[1] ^ 0xa5);
      }
      break;
    case DnsFault::kWrongSource:
      bad = good;
      bad_fd = other_fd;
      break;
    case DnsFault::kShortAnswer:
      // A DNS header is 12 bytes, so at most 11 bytes is always a truncated message.
      bad = good.substr(0, std::min<size_t>(11, good.size()));
      break;
    case DnsFault::kNoAnswer:
      bad = build(query, q.name, type, false, false);
      break;
    case DnsFault::kCnameFirst:
      // Here the correct reply itself carries the CNAME before the A records; bad stays empty, so
      // only it is sent.
      good = build(query, q.name, type, true, true);
      break;
    case DnsFault::kCnameOnly:
      bad = build(query, q.name, type, true, false);
      break;
    case DnsFault::kSilence:
      ldns_pkt_free(query);
      return;
  }
  ldns_pkt_free(query);
  // kNone and kCnameFirst leave bad empty and send just the good reply from the main socket.
  if (bad.empty()) {
    send_from(fd, good);
    return;
  }
  send_from(bad_fd, bad);
  // With follow_up the correct reply comes after the bad one, from the main socket.
  if (follow_up) send_from(fd, good);
}

DnsServer::DnsServer(DnsOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DnsServer::~DnsServer() { stop(); }

Result<void, std::string> DnsServer::start() {
  if (impl_->started) return err(std::string("dns server already started"));
  std::string error;
  // Port 0 binds an ephemeral port, which port() then reports.
  impl_->fd = bind_udp(impl_->options.address, impl_->options.port, &error);
  if (impl_->fd < 0) return err(error);
  // On this path the main socket stays open and started stays false.
  impl_->other_fd = bind_udp(impl_->options.address, 0, &error);
  if (impl_->other_fd < 0) return err(error);
  impl_->started = true;
  Impl* impl = impl_.get();
  // Called before loop.start(), so watches_ is written while no loop thread exists yet; the raw
  // impl pointer stays valid because the loop is a member of Impl.
  impl_->loop.watch(impl_->fd, true, false, [impl](short) { impl->on_readable(); });
  impl_->loop.start();
  return {};
}

void DnsServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The loop thread is joined first so close_sockets can change watches_ without racing it.
  impl_->loop.stop();
  impl_->close_sockets();
}

// Returns 0 before start and after stop, since both leave fd at -1.
std::uint16_t DnsServer::port() const { return impl_->fd >= 0 ? bound_port(impl_->fd) : 0; }
std::string DnsServer::address() const { return impl_->options.address; }

void DnsServer::set_record(const std::string& name, std::vector<std::string> ipv4) {
  // call waits until the lambda has run, so capturing name and ipv4 by reference stays valid.
  impl_->loop.call([&] { impl_->options.records[normalize(name)] = ipv4; });
}

void DnsServer::remove_record(const std::string& name) {
  impl_->loop.call([&] { impl_->options.records.erase(normalize(name)); });
}

void DnsServer::set_fault(DnsFault fault, bool follow_up) {
  impl_->loop.call([&] {
    impl_->fault = fault;
    impl_->follow_up = follow_up;
  });
}

std::vector<DnsQuery> DnsServer::queries() const { return impl_->queries.snapshot(); }

bool DnsServer::wait_for_queries(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->queries.wait_size(n, timeout);
}

}  // namespace vorn::peers
