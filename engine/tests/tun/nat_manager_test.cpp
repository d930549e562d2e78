// The UDP session table's pure rules: idle expiry in whole seconds and the log labels.
#include "brimlet/nat_manager.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

using namespace std::chrono_literals;

TEST(NatManager, ExpiresSessionsIdleForTheWholeTimeout) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::milliseconds idle;
    bool expired;
  };
  for (Case c : {Case{0ms, false}, Case{29'900ms, false}, Case{29'999ms, false},
                 Case{30'000ms, true}, Case{45'000ms, true}}) {
    EXPECT_EQ(idle_expired(now, now - c.idle, 30s), c.expired) << c.idle.count();
  }
}

TEST(NatManager, LabelsFlowsByTheirInbound) {
  EXPECT_EQ(nat_label("http-proxy"), "HTTP");
  EXPECT_EQ(nat_label("socks5"), "SOCKS5");
  EXPECT_EQ(nat_label("socks4"), "TUN");
  EXPECT_EQ(nat_label("tun"), "TUN");
  EXPECT_EQ(nat_label(""), "TUN");
}

}  // namespace
}  // namespace brimlet
