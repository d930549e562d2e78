/*
 * Tests that the VPN config generator builds its JSON from the held client configuration, the
 * user's settings, the target node and the API host, and that HostLookup shares and limits host
 * lookups. FakeResolver stands in for the system resolver: each call records its host, waits on a
 * condition variable while that host is blocked and nothing is released, then returns the scripted
 * addresses. GeneratorTest starts a user in a UiWorld, wires a HostLookup to the fake, and
 * generate() waits up to ten seconds for generateVpnConfig's answer. The cases cover defaults,
 * rate conversion, which addresses join the direct list, literal versus looked-up API hosts, and
 * stuck lookups.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "config/host_lookup.h"
#include "config/ipv4.h"
#include "config/vpn_config_generator.h"
#include "support/nodes.h"
#include "support/text.h"
#include "support/ui_world.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

// A resolver with scripted answers; a blocked name does not return until released.
class FakeResolver {
 public:
  // Releasing here lets a resolver call that is still waiting return instead of blocking forever.
  ~FakeResolver() { release(); }

  HostLookup::Resolve function() {
    // The lambda captures its own copy of the shared pointer, so the state outlives this object
    // for as long as any resolver call still holds the function.
    return [s = state_](const std::string& host) {
      std::unique_lock lock(s->mutex);
      s->asked.push_back(host);
      // Once released is set it is never cleared, so after release() no host blocks again in this
      // resolver.
      s->wake.wait(lock, [&] { return s->released || !s->blocked.count(host); });
      // operator[] inserts an empty list for an unscripted host, so such a host resolves to no
      // addresses, as unknown.vorn.test does below.
      return s->answers[host];
    };
  }
  void answer(const std::string& host, const std::vector<const char*>& addresses) {
    std::lock_guard lock(state_->mutex);
    auto& list = state_->answers[host];
    // Repeated calls append, so a host can get duplicate addresses; each text must be a valid
    // dotted quad because the optional is dereferenced unchecked.
    for (const char* a : addresses) list.push_back(*parseDottedQuad(q(a)));
  }
  void block(const std::string& host) {
    std::lock_guard lock(state_->mutex);
    state_->blocked.insert(host);
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->wake.notify_all();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, std::vector<std::uint32_t>> answers;
    std::set<std::string> blocked;
    std::vector<std::string> asked;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user = world.startUser();
    ASSERT_TRUE(user);
  }

  QJsonObject generate(const QString& base_domain = q("api.vorn.test:443"), GeneratorSettings settings = {},
                       const vorn::VpnNode& target = node("JP1", "203.0.113.7")) {
    VpnConfigGenerator generator(world.api(), *user, lookup, base_domain, settings);
    // On a timeout the empty object makes every comparison fail rather than crash.
    return awaitValue<QJsonObject>([&](auto done) { generator.generateVpnConfig(target, done); }, 10s)
        .value_or(QJsonObject{});
  }
  QString direct(const QString& base_domain = q("api.vorn.test:443")) {
    return generate(base_domain)[q("direct_ip_cidrs")].toString();
  }

  UiWorld world;
  std::unique_ptr<User> user;
  FakeResolver resolver;
  // Declared after resolver so that function() is taken from an already constructed fake.
  HostLookup lookup{resolver.function()};
};

TEST_F(GeneratorTest, WithoutConfigurationOrNodesTheDefaultsApply) {
  const QJsonObject config = generate();
  const QJsonObject expected{
      {q("server_ip"), q("203.0.113.7")},
      {q("server_port"), 4433},
      {q("auth"), q("secret-JP1")},
      {q("cc_rx"), 37500000},
      {q("cc_tx"), 12500000},
      {q("device_id"), user->secureId()},
      {q("vorn_api_domain_port"), q("api.vorn.test:443")},
      {q("remote_dns_servers"), q("8.8.8.8,1.1.1.1")},
      {q("mode"), q("smart")},
      {q("log_level"), q("error")},
      {q("http_proxy_port"), 1087},
      {q("socks_proxy_port"), 1086},
      {q("direct_ip_cidrs"), kFixedDirectList},
      {q("fastest_mode"), true},
      {q("cluster_enabled"), true},
  };
  // Comparing whole objects means any extra or missing key fails the test.
  EXPECT_EQ(config, expected);
  // Integers and booleans stay JSON integers and booleans on the wire.
  const QByteArray text = QJsonDocument(config).toJson(QJsonDocument::Compact);
  // The compact text is checked so numbers are written as integers, not as doubles.
  for (const char* part : {"\"cc_rx\":37500000", "\"server_port\":4433", "\"http_proxy_port\":1087",
                           "\"fastest_mode\":true", "\"cluster_enabled\":true"}) {
    EXPECT_TRUE(text.contains(part)) << part << " in " << text.toStdString();
  }
}

TEST_F(GeneratorTest, RatesComeFromTheHeldConfigurationAsTheyAre) {
  struct Case {
    qint64 download;
    qint64 upload;
    qint64 rx;
    qint64 tx;
  };
  // Each unit becomes 125000, e.g. 50 gives 6250000 and 3 gives 375000; the last case expects the
  // extremes to clamp to the qint64 range instead of overflowing.
  const Case cases[] = {
      {50, 20, 6250000, 2500000},
      {0, 0, 0, 0},
      {1, 3, 125000, 375000},
      {std::numeric_limits<qint64>::max(), -std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(),
       std::numeric_limits<qint64>::min()},
  };
  for (const auto& c : cases) {
    vorn::ClientConfigResponse config;
    config.set_max_isp_download_bandwidth(c.download);
    config.set_max_upload_bandwidth(c.upload);
    world.api().onClientConfig(config);
    const QJsonObject out = generate();
    EXPECT_EQ(out[q("cc_rx")].toInteger(), c.rx) << c.download;
    EXPECT_EQ(out[q("cc_tx")].toInteger(), c.tx) << c.upload;
  }
}

TEST_F(GeneratorTest, UserSettingsShapeModeAndSwitches) {
  user->setSmartCnVpnMode(false);
  user->setFastestMode(false);
  user->setClusterEnabled(false);
  QJsonObject out = generate();
  EXPECT_EQ(out[q("mode")], q("global"));
  EXPECT_EQ(out[q("fastest_mode")], false);
  EXPECT_EQ(out[q("cluster_enabled")], false);
  user->setSmartCnVpnMode(true);
  EXPECT_EQ(generate()[q("mode")], q("smart"));
  // A node without tunnel settings.
  vorn::VpnNode bare;
  bare.set_ip("203.0.113.8");
  out = generate(q("api.vorn.test:443"), {}, bare);
  // A node with no tunnel settings yields port 0 and an empty auth rather than an error.
  EXPECT_EQ(out[q("server_port")], 0);
  EXPECT_EQ(out[q("auth")], q(""));
}

TEST_F(GeneratorTest, NodeAddressesJoinTheDirectListOnceInListOrder) {
  world.api().onVpnNodes(nodeList({{"US", {node("US1", "198.51.100.1"), node("US2", "198.51.100.2")}},
                                   {"JP", {node("JP1", "198.51.100.2"), node("JP2", "198.51.100.3")}}}));
  resolver.answer("api.vorn.test", {"198.51.100.3", "203.0.113.9"});
  // Countries in key order (JP, US); each address once, the API host's after the nodes'.
  EXPECT_EQ(direct(), kFixedDirectList + q(",198.51.100.2/32,198.51.100.3/32,198.51.100.1/32,203.0.113.9/32"));
}

TEST_F(GeneratorTest, OnlyDottedQuadUnicastNodeAddressesAreTaken) {
  const QString notUnicast = q("节点 BAD 的地址不是 IPv4 单播地址，未加入直连列表");
  const QString fake = q("节点 BAD 的地址是假 DNS 地址，未加入直连列表");
  struct Case {
    std::string ip;
    std::optional<QString> skipped;  // the warning; none: taken
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"1.2.3.4", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"198.18.3.7", fake},
      {"198.18.255.254", fake},
      {"198.18.3.0", std::nullopt},
      {"198.18.3.255", std::nullopt},
      {"198.19.3.7", std::nullopt},
      {"223.255.255.255", std::nullopt},
      {"1", notUnicast},
      {"1.2.3", notUnicast},
      {"01.2.3.4", notUnicast},
      {" 1.2.3.4", notUnicast},
      {"1.2.3.4 ", notUnicast},
      {"0x7f.0.0.1", notUnicast},
      {"0.0.0.0/1,128.0.0.0/1", notUnicast},
      {"1.2.3.4/32", notUnicast},
      {"::1", notUnicast},
      {"0.0.0.0", notUnicast},
      {"0.1.2.3", notUnicast},
      {"255.255.255.255", notUnicast},
      {"240.0.0.1", notUnicast},
      {"224.0.0.1", notUnicast},
      {"239.255.255.250", notUnicast},
      {"1.2.3.256", notUnicast},
      {"", notUnicast},
      {"node.example", notUnicast},
      // The whole text counts: what stands before a NUL is not the node's address.
      {"1.2.3.4\0"s, notUnicast},
      {"1.2.3.4\0,0.0.0.0/0"s, notUnicast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ip));
    world.api().onVpnNodes(nodeList({{"XX", {node("BAD", c.ip)}}}));
    // Counting log lines first lets only the warnings from this case be compared.
    const std::size_t before = world.log().lines().size();
    EXPECT_EQ(direct(), c.skipped ? kFixedDirectList : kFixedDirectList + q(",") + q(c.ip.c_str()) + q("/32"));
    EXPECT_EQ(world.log().messagesSince(before, LogCollector::Level::warn), c.skipped ? QStringList{*c.skipped} : QStringList());
  }
}

TEST_F(GeneratorTest, TheApiHostIsALiteralOrLookedUp) {
  resolver.answer("api.vorn.test", {"198.18.3.7", "198.18.3.0", "198.18.3.255", "203.0.113.9", "203.0.113.9"});
  struct Case {
    const char* base_domain;
    const char* ranges;  // after the fixed part
    bool looked_up;
  };
  // Empty hosts and IPv6 literals add nothing and ask nothing; an IPv4 literal loses its port and
  // skips the resolver, and a fake-DNS literal is dropped just as a looked-up one is.
  const Case cases[] = {
      {"", "", false},
      {"api.vorn.test", ",198.18.3.0/32,198.18.3.255/32,203.0.113.9/32", true},
      {"api.vorn.test:443", ",198.18.3.0/32,198.18.3.255/32,203.0.113.9/32", true},
      {"[2001:db8::1]:443", "", false},
      {"[::1]", "", false},
      {"203.0.113.5:443", ",203.0.113.5/32", false},
      {"198.18.3.7:443", "", false},
      {"198.18.3.0:443", ",198.18.3.0/32", false},
      {"198.18.3.255:443", ",198.18.3.255/32", false},
      {"unknown.vorn.test:443", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_domain);
    const std::size_t asked = resolver.asked().size();
    EXPECT_EQ(direct(q(c.base_domain)), kFixedDirectList + q(c.ranges));
    // Both api.vorn.test cases count one call each, so a finished answer is not reused by the next
    // generation.
    EXPECT_EQ(resolver.asked().size() - asked, c.looked_up ? 1u : 0u);
  }
}

// The resolver never answers: that the generator returns at all shows the lookup was
// abandoned at a limit.
TEST_F(GeneratorTest, ALookupThatNeverReturnsIsAbandonedAndNotRepeated) {
  resolver.block("api.vorn.test");
  struct Case {
    const char* name;
    GeneratorSettings settings;
  };
  // One case ends at the per-lookup limit, the other at the overall wait; either way only the
  // fixed list remains.
  const Case cases[] = {
      {"lookup limit first", {.lookup_limit = 100ms, .wait_limit = 300ms}},
      {"wait limit first", {.lookup_limit = 2000ms, .wait_limit = 100ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generate(q("api.vorn.test:443"), c.settings)[q("direct_ip_cidrs")], kFixedDirectList);
  }
  // Both calls met the same stuck lookup: one resolver thread for the host.
  ASSERT_TRUE(waitUntil([&] { return !resolver.asked().empty(); }));
  EXPECT_EQ(resolver.asked(), std::vector<std::string>{"api.vorn.test"});
  // The second generation joined the stuck lookup instead of starting another thread.
  EXPECT_EQ(lookup.inFlight(), 1);
  resolver.release();
  EXPECT_TRUE(waitUntil([&] { return lookup.inFlight() == 0; }));
  // After release a fresh lookup runs, so the newly scripted answer is used.
  resolver.answer("api.vorn.test", {"203.0.113.9"});
  EXPECT_EQ(direct(), kFixedDirectList + q(",203.0.113.9/32"));
}

TEST(HostLookup, CallersOfOneHostShareItsLookup) {
  FakeResolver resolver;
  resolver.block("a.test");
  resolver.answer("a.test", {"192.0.2.1"});
  resolver.answer("b.test", {"192.0.2.2"});
  HostLookup lookup(resolver.function());
  QObject context;
  std::vector<std::vector<std::uint32_t>> answers(3);
  std::vector<bool> done(3, false);
  auto ask = [&](const char* host, int i) {
    lookup.lookup(q(host), 5s, &context, [&, i](std::vector<std::uint32_t> a) {
      answers[static_cast<std::size_t>(i)] = std::move(a);
      done[static_cast<std::size_t>(i)] = true;
    });
  };
  ask("a.test", 0);
  ask("a.test", 1);
  ask("b.test", 2);
  // b.test answers while a.test is still blocked, so lookups of different hosts do not wait on
  // each other.
  ASSERT_TRUE(waitUntil([&] { return done[2]; }));
  EXPECT_EQ(answers[2], std::vector<std::uint32_t>{*parseDottedQuad(q("192.0.2.2"))});
  EXPECT_FALSE(done[0] || done[1]);
  resolver.release();
  ASSERT_TRUE(waitUntil([&] { return done[0] && done[1]; }));
  EXPECT_EQ(answers[0], std::vector<std::uint32_t>{*parseDottedQuad(q("192.0.2.1"))});
  // Both callers of a.test receive the one shared answer.
  EXPECT_EQ(answers[1], answers[0]);
  // One resolver call per host; the two threads may reach the resolver in either order.
  std::vector<std::string> asked = resolver.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test", "b.test"}));
}

TEST(HostLookup, AnswersAfterTheCallerIsGoneAreDropped) {
  FakeResolver resolver;
  resolver.block("a.test");
  HostLookup lookup(resolver.function());
  bool called = false;
  {
    QObject context;
    // The context is destroyed at the end of this block, before the resolver is released.
    lookup.lookup(q("a.test"), 5s, &context, [&](std::vector<std::uint32_t>) { called = true; });
  }
  resolver.release();
  ASSERT_TRUE(waitUntil([&] { return lookup.inFlight() == 0; }));
  // The answer still finishes the lookup, but the callback of a destroyed context is not run.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vorn::ui::test
