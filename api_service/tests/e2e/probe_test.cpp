// Latency probes of real test nodes: handshake times, failures of every kind, phases, the
// cool-down and one run at a time.
#include <asio/this_coro.hpp>

#include "core/vorn_api.h"
#include "support/fake_link.h"
#include "support/service_fixture.h"
#include "vorn/async/time.h"
#include "vorn/peers/node_server.h"

namespace vorn::api {
namespace {

using namespace test;

// Returns the running coroutine's executor, so the core and its spawned runs share the executor
// that run_multi drives.
asio::awaitable<asio::any_io_executor> executor() { co_return co_await asio::this_coro::executor; }

// A test node. The flags and cert are set by aggregate position in the plans below. A null cert
// means the good certificate.
struct Node {
  std::string address;
  std::chrono::milliseconds delay{0};
  bool black_hole = false;
  bool refuse = false;
  const peers::CertFiles* cert = nullptr;
};

std::unique_ptr<peers::NodeServer> start_node(const Node& n) {
  peers::NodeOptions o;
  const peers::CertFiles& cert = n.cert ? *n.cert : certs().good;
  o.quic.cert_file = cert.cert_file;
  o.quic.key_file = cert.key_file;
  o.quic.address = n.address;
  o.quic.handshake_delay = n.delay;
  // 1000 refusals is far more handshakes than any test makes, so every probe of a refusing node is
  // refused.
  o.quic.refuse_handshakes = n.refuse ? 1000 : 0;
  auto node = std::make_unique<peers::NodeServer>(o);
  if (auto r = node->start(); !r) throw std::runtime_error(r.error());
  // The black hole is switched on only after start, because start must first succeed on a working
  // socket.
  if (n.black_hole) node->set_black_hole(true);
  return node;
}

// A self-signed leaf for another host name, issued once and kept in a function-local static. The
// test below expects a probe of this node to succeed.
const peers::CertFiles& other_host_self_signed() {
  static auto files = [] {
    peers::LeafRequest leaf;
    leaf.dns_names = {"elsewhere.invalid"};
    leaf.self_signed = true;
    auto f = pki().issue("elsewhere", leaf);
    if (!f) throw std::runtime_error(f.error());
    return *f;
  }();
  return files;
}

CoreSettings fast_probes() {
  CoreSettings s;
  // Five times the delays of the nodes below, so that a loaded machine keeps their order and
  // every answering node inside the limit.
  s.probe.first_phase = 1500ms;
  s.probe.second_phase = 5000ms;
  s.probe.handshake_limit = 5000ms;
  s.probe.cool_down = 60s;  // no test waits it out
  return s;
}

// A negative port leaves the node with no Hysteria endpoint. Any other port, even 0 or 70000, is
// set as given.
VpnNode vpn_node(const std::string& ip, int port, const std::string& name) {
  VpnNode n;
  n.set_ip(ip);
  n.set_name(name);
  if (port >= 0) n.mutable_hysteria()->set_port(port);
  return n;
}

// Maps each ip to its speed-test text across all countries. A later duplicate ip overwrites an
// earlier one.
std::map<std::string, std::string> texts(const VpnNodesResponse& list) {
  std::map<std::string, std::string> out;
  for (const auto& [country, group] : list.nodes_by_country()) {
    for (const auto& n : group.nodes()) out[n.ip()] = n.speed_test_result();
  }
  return out;
}

TEST(Probes, TimeHandshakesAndReportEveryFailureAsFailed) {
  // .2 answers at once, .3 after 200 ms, .4 after 800 ms. .5 is a black hole, .6 refuses every
  // handshake, and ::1 has the other-host self-signed certificate.
  const Node plan[] = {
      {"127.0.0.2"}, {"127.0.0.3", 200ms}, {"127.0.0.4", 800ms}, {"127.0.0.5", 0ms, true},
      {"127.0.0.6", 0ms, false, true}, {"::1", 0ms, false, false, &other_host_self_signed()},
  };
  std::vector<std::unique_ptr<peers::NodeServer>> nodes;
  for (const Node& n : plan) nodes.push_back(start_node(n));
  VpnNodesResponse list;
  auto& us = (*list.mutable_nodes_by_country())["US"];
  for (size_t i = 0; i < nodes.size(); ++i) *us.add_nodes() = vpn_node(plan[i].address, nodes[i]->port(), "n" + std::to_string(i));
  *us.add_nodes() = vpn_node("127.0.0.7", 0, "no port");
  *us.add_nodes() = vpn_node("127.0.0.8", 70000, "port too large");
  *(*list.mutable_nodes_by_country())["JP"].add_nodes() = vpn_node("127.0.0.9", -1, "no endpoint");

  auto link = std::make_shared<FakeLink>();
  LogRecorder log;
  std::vector<VpnNodesResponse> lists;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = VornAPI::create(co_await executor(), link, fast_probes());
    auto pushed = core->subscribe_nodes();
    core->start(ClientConfigRequest());
    PbMessage push;
    push.set_type(VPN_NODES);
    *push.mutable_vpn_nodes_response() = list;
    link->push(push);
    auto initial = co_await async::timeout(30s, pushed.recv());  // the push, passed on
    CO_ASSERT_TRUE(initial && *initial);

    auto ex = co_await executor();
    // The second request starts while the first run is in progress. It only logs that a run is
    // under way.
    auto run = async::spawn(ex, core->request_speed_test());
    auto again = async::spawn(ex, core->request_speed_test());  // during the run: absorbed
    (void)co_await again.join();
    (void)co_await async::timeout(30s, run.join());
    while (auto l = pushed.try_recv()) lists.push_back(std::move(*l));

    core->record_ping("unlisted", 5);  // the cool-down re-sends the cached results
    // Still inside the 60 s cool-down, so this call skips probing and pushes the cached results
    // again.
    co_await core->request_speed_test();
    auto resent = co_await async::timeout(30s, pushed.recv());
    EXPECT_TRUE(resent && *resent);
    core->shutdown();
  }());

  ASSERT_GE(lists.size(), 2u) << "a phase list and the final one";
  const auto final_texts = texts(lists.back());
  // The four reachable nodes report "success,". The black hole, the refusing node and both bad
  // ports report "failed".
  for (const char* ok : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"}) {
    EXPECT_EQ(final_texts.at(ok).rfind("success,", 0), 0u) << ok << " " << final_texts.at(ok);
  }
  for (const char* failed : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
    EXPECT_EQ(final_texts.at(failed), "failed") << failed;
  }
  EXPECT_EQ(final_texts.at("127.0.0.9"), "") << "no endpoint: the server's text";
  std::vector<std::string> order;
  for (const auto& n : lists.back().nodes_by_country().at("US").nodes()) order.push_back(n.ip());
  auto pos = [&](const std::string& ip) { return std::find(order.begin(), order.end(), ip) - order.begin(); };
  // Answering nodes come first, faster first, and the black hole comes after the slowest answering
  // node.
  EXPECT_LT(pos("127.0.0.3"), pos("127.0.0.4"));
  EXPECT_LT(pos("127.0.0.4"), pos("127.0.0.5"));
  // The first phase ends at 1500 ms, before the black hole's limit, so its text is still empty in
  // the first list.
  EXPECT_EQ(texts(lists.front()).at("127.0.0.5"), "") << "not reported by the first phase";

  EXPECT_TRUE(log.contains("[ping] 探测进行中，忽略本次请求"));
  EXPECT_TRUE(log.contains("[ping] 阶段1: "));
  // The black hole's own limit is the run's end: whichever of the two comes first reports it.
  EXPECT_TRUE(log.contains("[ping] 127.0.0.5 n3 -- 超时") || log.contains("[ping] 127.0.0.5 n3 -- 失败"));
  EXPECT_TRUE(log.contains("[ping] ===== 探测结果 (4 成功, 4 失败, "));
  EXPECT_TRUE(log.contains("[ping] CD 中，跳过（距上次 "));
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(nodes[i]->tunnels().empty() && nodes[i]->auths().empty()) << "a probe opens no stream";
    if (!plan[i].black_hole && !plan[i].refuse) {
      // The probe closes once its side of the handshake is done; the node counts it when the
      // client's Finished arrives.
      EXPECT_TRUE(nodes[i]->wait_for_handshakes(1, 10s)) << "waited for the handshake at " << plan[i].address;
      EXPECT_EQ(nodes[i]->handshakes(), 1u) << plan[i].address;
    }
  }
}

TEST(Probes, ProbesInFlightAreBoundedAndTheRestStartAsSlotsFree) {
  std::vector<std::unique_ptr<peers::NodeServer>> nodes;
  VpnNodesResponse list;
  auto& group = (*list.mutable_nodes_by_country())["LO"];
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    nodes.push_back(start_node({address, 150ms}));
    *group.add_nodes() = vpn_node(address, nodes.back()->port(), address);
  }
  CoreSettings settings = fast_probes();
  // With one probe in flight, the three 150 ms handshakes run one after another, so the whole ping
  // takes at least 450 ms.
  settings.probe.max_in_flight = 1;
  settings.probe.second_phase = 3s;
  auto link = std::make_shared<FakeLink>();
  std::chrono::steady_clock::duration took{};
  run_multi([&]() -> asio::awaitable<void> {
    auto core = VornAPI::create(co_await executor(), link, settings);
    const auto started = std::chrono::steady_clock::now();
    co_await core->ping_nodes(list);
    took = std::chrono::steady_clock::now() - started;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      // Each recorded time includes the node's 150 ms handshake delay.
      EXPECT_GE(core->ping_snapshot().at(address), 150.0) << address;
    }
  }());
  EXPECT_GE(took, 450ms) << "one handshake at a time";
}

TEST(Probes, ListWithoutEndpointsProbesNothingButStartsTheCoolDown) {
  auto link = std::make_shared<FakeLink>();
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = VornAPI::create(co_await executor(), link, fast_probes());
    co_await core->request_speed_test();  // no list yet: nothing, and no cool-down
    core->start(ClientConfigRequest());
    PbMessage push;
    push.set_type(VPN_NODES);
    *(*push.mutable_vpn_nodes_response()->mutable_nodes_by_country())["US"].add_nodes() = vpn_node("10.0.0.1", -1, "x");
    link->push(push);
    // Waits until the core has stored the pushed list; otherwise the next call would still see no
    // list.
    CO_ASSERT_TRUE(co_await eventually([&] { return core->last_nodes().has_value(); }));
    co_await core->request_speed_test();
    EXPECT_TRUE(log.contains("[ping] 未找到任何 Hysteria 节点，跳过"));
    co_await core->request_speed_test();
    EXPECT_TRUE(log.contains("[ping] CD 中"));
    core->notify_network_change();  // forgets the cool-down too
    co_await core->request_speed_test();
    // Exactly two skips are logged, one before and one after the network change. The call between
    // them only hit the cool-down.
    EXPECT_EQ(log.count("[ping] 未找到任何 Hysteria 节点，跳过"), 2u);
    core->shutdown();
  }());
}

}  // namespace
}  // namespace vorn::api
