/*
 * Checks how annotate_nodes turns a snapshot of connect times keyed by address into each node's
 * speed-test text and its place within its country group, and checks the range and score helpers
 * behind it. The helpers build a one-group list, annotate it and read back address and text in
 * output order, so every case fixes both the wording and the order.
 */
#include "core/node_annotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn::api {
namespace {

// Builds a node named after its address. Only with an endpoint does it get a hysteria port, and
// server_text seeds the node's text so a case can see whether annotation keeps or replaces it.
VpnNode node(const std::string& ip, bool endpoint = true, const std::string& server_text = "") {
  VpnNode n;
  n.set_ip(ip);
  n.set_name("n-" + ip);
  if (endpoint) n.mutable_hysteria()->set_port(443);
  n.set_speed_test_result(server_text);
  return n;
}

VpnNodesResponse list_of(const std::vector<VpnNode>& nodes, const std::string& country = "US") {
  VpnNodesResponse r;
  for (const VpnNode& n : nodes) *(*r.mutable_nodes_by_country())[country].add_nodes() = n;
  return r;
}

struct Annotated {
  std::string ip;
  std::string text;
};

// Reads the "US" group back in the order annotate_nodes left it; at() throws if that group was
// dropped.
std::vector<Annotated> annotated(const PingSnapshot& cache, const std::vector<VpnNode>& nodes) {
  std::vector<Annotated> out;
  const VpnNodesResponse out_list = annotate_nodes(cache, list_of(nodes));
  for (const VpnNode& n : out_list.nodes_by_country().at("US").nodes()) {
    out.push_back({n.ip(), n.speed_test_result()});
  }
  return out;
}

TEST(NodeAnnotation, ScoresTextsAndOrder) {
  struct Case {
    const char* what;
    PingSnapshot cache;
    std::vector<VpnNode> nodes;
    std::vector<Annotated> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"40/70/100 ms score 10, 6 and 1 (5.5 rounds away from zero)",
       {{"10.0.0.1", 100}, {"10.0.0.2", 40}, {"10.0.0.3", 70}},
       {node("10.0.0.1"), node("10.0.0.2"), node("10.0.0.3")},
       {{"10.0.0.2", "success,10,40"}, {"10.0.0.3", "success,6,70"}, {"10.0.0.1", "success,1,100"}}},
      {"one result scores 10", {{"10.0.0.1", 35}}, {node("10.0.0.1")}, {{"10.0.0.1", "success,10,35"}}},
      {"equal results score 10",
       {{"10.0.0.1", 50}, {"10.0.0.2", 50}},
       {node("10.0.0.2"), node("10.0.0.1")},
       {{"10.0.0.1", "success,10,50"}, {"10.0.0.2", "success,10,50"}}},
      {"failed and never probed sort last, by address bytes",
       {{"10.0.0.2", -1}, {"10.0.0.10", -1}, {"10.0.0.5", 20}},
       {node("10.0.0.2"), node("10.0.0.9"), node("10.0.0.10"), node("10.0.0.5")},
       {{"10.0.0.5", "success,10,20"}, {"10.0.0.10", "failed"}, {"10.0.0.2", "failed"}, {"10.0.0.9", ""}}},
      {"a node without an endpoint keeps the server's text and sorts by its address's latency",
       {{"10.0.0.1", 80}, {"10.0.0.2", 30}},
       {node("10.0.0.1"), node("10.0.0.2", false, "server says")},
       {{"10.0.0.2", "server says"}, {"10.0.0.1", "success,1,80"}}},
      {"latency text rounds halves to even",
       {{"10.0.0.1", 40.5}, {"10.0.0.2", 41.5}},
       {node("10.0.0.1"), node("10.0.0.2")},
       {{"10.0.0.1", "success,10,40"}, {"10.0.0.2", "success,1,42"}}},
      {"values that are no measurement read as failed",
       {{"10.0.0.1", nan}, {"10.0.0.2", std::numeric_limits<double>::infinity()}, {"10.0.0.3", 1e300}},
       {node("10.0.0.1"), node("10.0.0.2"), node("10.0.0.3")},
       {{"10.0.0.3", "success,10," + latency_text(1e300)}, {"10.0.0.1", "failed"}, {"10.0.0.2", "failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = annotated(c.cache, c.nodes);
    // Sizes are checked first so the loop can index both vectors.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ip, c.expected[i].ip) << i;
      EXPECT_EQ(got[i].text, c.expected[i].text) << i;
    }
  }
}

TEST(NodeAnnotation, MinMaxIgnoresFailuresAndScoresUseTheWholeCache) {
  const PingSnapshot cache{{"a", -1}, {"b", 10}, {"c", 110}, {"d", std::nan("")}};
  EXPECT_EQ(min_max_connect_times(cache), std::make_pair(10.0, 110.0));
  // With no usable entry, the minimum stays infinite.
  EXPECT_EQ(min_max_connect_times({}).first, std::numeric_limits<double>::infinity());
  // Only "b" is in the list, but "c" of the cache sets the range.
  EXPECT_EQ(annotated(cache, {node("b")})[0].text, "success,10,10");
  EXPECT_EQ(score(60, 10, 110), 6);  // 10 - 4.5 = 5.5 -> 6
}

TEST(NodeAnnotation, CountriesKeepTheirKeysAndGroups) {
  VpnNodesResponse list = list_of({node("10.0.0.1")}, "JP");
  (*list.mutable_nodes_by_country())["US"];  // a group with no nodes
  // The hash is set to show that fields outside the groups pass through unchanged.
  list.set_current_hash("h1");
  auto out = annotate_nodes({{"10.0.0.1", 12}}, list);
  EXPECT_EQ(out.nodes_by_country().size(), 2u);
  EXPECT_EQ(out.nodes_by_country().at("US").nodes_size(), 0);
  EXPECT_EQ(out.current_hash(), "h1");
}

}  // namespace
}  // namespace vorn::api
