// The API host lookup through the real system resolver. Each test moves its process into a
// network namespace and a mount namespace of its own, where /etc/resolv.conf is replaced by
// /etc/netns/<ns>/resolv.conf (as `ip netns exec` does), pointing at the test DNS server on
// the namespace's loopback. Nothing of the machine's own network or resolver is touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <cstdlib>

#include "config/host_lookup.h"
#include "config/vpn_config_generator.h"
#include "support/text.h"
#include "support/ui_world.h"
#include "support/wait.h"
#include "vorn/peers/dns_server.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

class ApiHostLookupNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot create namespaces";
    // Mounts made from here on stay in this process's namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ns_dir_ = q("/etc/netns/vorn-ui-") + QString::number(::getpid());
    ASSERT_TRUE(QDir().mkpath(ns_dir_));
    {
      QFile conf(ns_dir_ + q("/resolv.conf"));
      ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
      conf.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    }
    ASSERT_EQ(::mount(QFile::encodeName(ns_dir_ + q("/resolv.conf")).constData(), "/etc/resolv.conf", nullptr,
                      MS_BIND, nullptr),
              0);
    mounted_ = true;
    peers::DnsOptions options;
    options.port = 53;
    dns_ = std::make_unique<peers::DnsServer>(options);
    auto started = dns_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    user_ = world_.startUser();
    ASSERT_TRUE(user_);
  }

  void TearDown() override {
    if (dns_) dns_->stop();
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (!ns_dir_.isEmpty()) QDir(ns_dir_).removeRecursively();
  }

  QString direct(GeneratorSettings settings = {}) {
    VpnConfigGenerator generator(world_.api(), *user_, lookup_, q("api.vorn.test:443"), settings);
    vorn::VpnNode target;
    target.set_ip("203.0.113.7");
    return awaitValue<QJsonObject>([&](auto done) { generator.generateVpnConfig(target, done); }, 10s)
        .value_or(QJsonObject{})[q("direct_ip_cidrs")]
        .toString();
  }

  QString ns_dir_;
  bool mounted_ = false;
  std::unique_ptr<peers::DnsServer> dns_;
  UiWorld world_;
  std::unique_ptr<User> user_;
  HostLookup lookup_;
};

TEST_F(ApiHostLookupNetns, ARecordAddsItsAddress) {
  dns_->set_record("api.vorn.test", {"203.0.113.9"});
  EXPECT_EQ(direct(), kFixedDirectList + q(",203.0.113.9/32"));
  EXPECT_TRUE(dns_->wait_for_queries(1, 1s));
}

TEST_F(ApiHostLookupNetns, FakeDnsAnswersAreDroppedAndTheirNeighboursKept) {
  dns_->set_record("api.vorn.test", {"198.18.3.7", "198.18.3.0", "198.18.3.255"});
  const QStringList ranges = direct().split(q(","));
  EXPECT_FALSE(ranges.contains(q("198.18.3.7/32")));
  EXPECT_TRUE(ranges.contains(q("198.18.3.0/32")));
  EXPECT_TRUE(ranges.contains(q("198.18.3.255/32")));
  EXPECT_EQ(ranges.size(), kFixedDirectList.split(q(",")).size() + 2);
}

TEST_F(ApiHostLookupNetns, ASilentResolverLeavesTheFixedPartWithinTheLimit) {
  dns_->set_record("api.vorn.test", {"203.0.113.9"});
  dns_->set_fault(peers::DnsFault::kSilence);
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(direct(), kFixedDirectList);
  // The resolver itself gives up only after two attempts of 5 s each (resolv.conf above): a
  // return before that is the generator's own limit, however slow the machine.
  EXPECT_LT(clock.elapsed(), 10'000);
  EXPECT_TRUE(dns_->wait_for_queries(1, 1s));
}

}  // namespace
}  // namespace vorn::ui::test
