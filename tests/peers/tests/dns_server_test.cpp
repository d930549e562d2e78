/*
 * Tests a DnsServer by starting it in-process with a small record table and querying it two ways:
 * with the dig tool, and with a raw UDP socket that builds queries through ldns, so each DnsFault
 * mode can be checked byte by byte. start_dns and dig wrap setup and one dig run. RawResolver
 * sends one A query and reads one datagram along with its source port. id_of and answer_types pull
 * the id and the answer record types out of a reply. The last test runs the standalone executable,
 * reads the port from its READY line, and drives it with line commands on stdin.
 */
#include "vorn/peers/dns_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/subprocess.h"

// Last: ldns's headers redefine bool for C, which upsets C++ headers included after them.
#include <ldns/ldns.h>

namespace vorn::peers::testing {
namespace {

using namespace std::chrono_literals;

// Only this fixed path is checked, not PATH; the dig-based tests skip rather than fail when it is
// absent.
bool have_dig() { return access("/usr/bin/dig", X_OK) == 0; }

std::unique_ptr<DnsServer> start_dns() {
  DnsOptions o;
  o.records["example.org"] = {"127.0.0.5", "127.0.0.6"};
  // The key is mixed-case and ends in a dot, but it is queried below as "api.vorn.test", so
  // lookups are expected to ignore case and the trailing dot.
  o.records["Api.Vorn.Test."] = {"127.0.0.9"};
  auto dns = std::make_unique<DnsServer>(o);
  auto r = dns->start();
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // the server is returned even if start failed.
  EXPECT_TRUE(r) << r.error();
  return dns;
}

std::string dig(const DnsServer& dns, const std::string& name, const std::string& type, bool short_form) {
  // +tries=1 and +time=5 allow one attempt with a 5 s wait, so a lost answer shows well inside the
  // 30 s run limit.
  std::vector<std::string> argv = {"dig", "@" + dns.address(), "-p", std::to_string(dns.port()), name, type,
                                   "+tries=1", "+time=5"};
  if (short_form) argv.push_back("+short");
  auto out = run(argv, 30s);
  // A run that did not finish yields fixed text that no expectation matches, so the checks fail
  // instead of reading a missing result.
  return out ? out->output : "dig did not finish";
}

TEST(DnsServerTest, AnswersDigFromTheRecordTable) {
  if (!have_dig()) GTEST_SKIP() << "dig (bind9-dnsutils) missing";
  auto dns = start_dns();
  EXPECT_EQ(dig(*dns, "example.org", "A", true), "127.0.0.5\n127.0.0.6\n");
  EXPECT_EQ(dig(*dns, "api.vorn.test", "A", true), "127.0.0.9\n");
  // The full output (short_form false) is used where the header's status line is what is checked.
  EXPECT_NE(dig(*dns, "nowhere.example", "A", false).find("status: NXDOMAIN"), std::string::npos);
  std::string aaaa = dig(*dns, "example.org", "AAAA", false);
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos);
  // A name that exists but has no AAAA records must give NOERROR with an empty answer section,
  // unlike the NXDOMAIN for an unknown name.
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos);

  dns->set_record("late.example", {"127.0.0.7"});
  EXPECT_EQ(dig(*dns, "late.example", "A", true), "127.0.0.7\n");
  // Five queries were sent in order: example.org A, api.vorn.test A, nowhere.example A,
  // example.org AAAA, late.example A; so index 3 is the AAAA query, type 28, and index 0 is type 1
  // (A).
  ASSERT_TRUE(dns->wait_for_queries(5, 5s));
  auto q = dns->queries();
  EXPECT_EQ(q[0].name, "example.org");
  EXPECT_EQ(q[0].type, 1);
  EXPECT_EQ(q[3].type, 28);
}

// One query sent by hand, with what came back.
struct Reply {
  std::string bytes;
  std::uint16_t from_port = 0;
};

class RawResolver {
 public:
  explicit RawResolver(const DnsServer& dns) : dns_(dns) {
    // The socket is unbound; the kernel picks a local port on the first sendto, and replies sent
    // to that port are what receive reads.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~RawResolver() { ::close(fd_); }

  void ask(const std::string& name, std::uint16_t id) {
    ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
    // Every query is type A, class IN, with the recursion-desired flag set; only the name and the
    // id vary.
    ldns_pkt* q = ldns_pkt_query_new(owner, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_pkt_set_id(q, id);
    uint8_t* wire = nullptr;
    size_t size = 0;
    // ldns_pkt2wire allocates the wire buffer, which is why it is released with free after
    // sending, separately from ldns_pkt_free.
    ldns_pkt2wire(&wire, q, &size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dns_.port());
    inet_pton(AF_INET, dns_.address().c_str(), &to.sin_addr);
    ::sendto(fd_, wire, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    free(wire);
    ldns_pkt_free(q);
  }

  std::optional<Reply> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error both give nullopt, which is how the silence case detects that no
    // reply arrived.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // The source port is kept so tests can tell whether a reply came from the server's own port.
    return Reply{std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
  }

 private:
  const DnsServer& dns_;
  int fd_;
};

std::uint16_t id_of(const std::string& bytes) {
  // The DNS header starts with the 16-bit id in network byte order: bytes 0x12 0x34 give 0x1234.
  // The reply must hold at least two bytes; the 11-byte short answer does.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[0]) << 8) | static_cast<std::uint8_t>(bytes[1]));
}

// Answer record types in order, or nullopt when the reply does not parse.
std::optional<std::vector<ldns_rr_type>> answer_types(const std::string& bytes) {
  ldns_pkt* p = nullptr;
  // A reply that does not parse gives nullopt, which differs from an empty vector; this lets the
  // kNoAnswer check tell an empty answer from a malformed one.
  if (ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != LDNS_STATUS_OK) {
    return std::nullopt;
  }
  std::vector<ldns_rr_type> types;
  ldns_rr_list* answers = ldns_pkt_answer(p);
  for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    types.push_back(ldns_rr_get_type(ldns_rr_list_rr(answers, i)));
  }
  ldns_pkt_free(p);
  return types;
}

TEST(DnsServerTest, FaultsMisbehaveAsNamed) {
  auto dns = start_dns();
  using Types = std::vector<ldns_rr_type>;
  const Types kGood = {LDNS_RR_TYPE_A, LDNS_RR_TYPE_A};

  struct Case {
    DnsFault fault;
    // Passed as the second argument of set_fault for the wrong-id and wrong-source faults, which
    // expect a correct reply afterwards.
    bool follow_up;
    std::function<void(const Reply&)> check_first;
    bool expect_second;  // a correct reply from the server's port follows
  };
  constexpr std::uint16_t kId = 0x1234;
  const Case cases[] = {
      {DnsFault::kNone, false, [&](const Reply& r) { EXPECT_EQ(answer_types(r.bytes), kGood); }, false},
      {DnsFault::kWrongId, true, [&](const Reply& r) { EXPECT_NE(id_of(r.bytes), kId); }, true},
      {DnsFault::kWrongSource, true, [&](const Reply& r) {
         // The bad reply keeps the right id but comes from another port, so only the source
         // distinguishes it.
         EXPECT_NE(r.from_port, dns->port());
         EXPECT_EQ(id_of(r.bytes), kId);
       }, true},
      {DnsFault::kShortAnswer, false, [&](const Reply& r) { EXPECT_EQ(r.bytes.size(), 11u); }, false},
      {DnsFault::kNoAnswer, false, [&](const Reply& r) { EXPECT_EQ(answer_types(r.bytes), Types{}); }, false},
      {DnsFault::kCnameFirst, false, [&](const Reply& r) {
         // The CNAME record must come before both A records.
         EXPECT_EQ(answer_types(r.bytes), (Types{LDNS_RR_TYPE_CNAME, LDNS_RR_TYPE_A, LDNS_RR_TYPE_A}));
       }, false},
      {DnsFault::kCnameOnly, false, [&](const Reply& r) {
         EXPECT_EQ(answer_types(r.bytes), Types{LDNS_RR_TYPE_CNAME});
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    dns->set_fault(c.fault, c.follow_up);
    // Each case gets a fresh socket, so a leftover follow-up from an earlier case cannot be read
    // as this case's first reply.
    RawResolver resolver(*dns);
    resolver.ask("example.org", kId);
    auto first = resolver.receive(10s);
    ASSERT_TRUE(first);
    c.check_first(*first);
    if (c.expect_second) {
      auto second = resolver.receive(10s);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->from_port, dns->port());
      EXPECT_EQ(id_of(second->bytes), kId);
      EXPECT_EQ(answer_types(second->bytes), kGood);
    }
  }

  // Set with one argument, without a follow-up.
  dns->set_fault(DnsFault::kSilence);
  RawResolver resolver(*dns);
  resolver.ask("example.org", kId);
  EXPECT_FALSE(resolver.receive(300ms));
  // Seven cases plus this query make eight: the silent server still records what it did not
  // answer.
  EXPECT_TRUE(dns->wait_for_queries(8, 5s));
}

TEST(DnsServerTest, ExecutableAnswersDigAndReportsQueries) {
  if (!have_dig()) GTEST_SKIP() << "dig (bind9-dnsutils) missing";
  auto proc = Subprocess::start({VORN_PEER_DNS_EXE, "--address", "127.0.0.6", "--record",
                                 "node.vorn.test=127.0.0.2,127.0.0.3"});
  ASSERT_TRUE(proc);
  auto ready = proc->read_line(30s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->rfind("READY port=", 0), 0u) << *ready;
  // 11 is the length of "READY port=".
  std::string port = ready->substr(11);
  auto out = run({"dig", "@127.0.0.6", "-p", port, "node.vorn.test", "A", "+short", "+tries=1", "+time=5"}, 30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "127.0.0.2\n127.0.0.3\n");

  ASSERT_TRUE(proc->write_line("fault silence"));
  EXPECT_EQ(proc->read_reply(10s)->back(), "OK");
  ASSERT_TRUE(proc->write_line("queries"));
  auto reply = proc->read_reply(10s);
  ASSERT_TRUE(reply);
  // One QUERY line for dig's single query, then the closing OK.
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ(reply->at(0).rfind("QUERY id=", 0), 0u);
  EXPECT_NE(reply->at(0).find("name=node.vorn.test type=1"), std::string::npos);
  // Closing stdin is expected to make the process exit with status 0.
  proc->close_stdin();
  EXPECT_EQ(proc->wait(30s), 0);
}

}  // namespace
}  // namespace vorn::peers::testing
