// The path monitor against a real kernel, in a namespace the test makes: each change of
// links, addresses and main's default route gives exactly the report it should, and the
// tunnel's own table and interface give none.
#include <gtest/gtest.h>
#include <unistd.h>

#include "vorn/network_extension/testing/inbox.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/network_extension/tun_packet_flow.h"
#include "vorn/path_monitor/path_monitor.h"

namespace vorn::nw {
namespace {

using namespace std::chrono_literals;
using ne::testing::Inbox;
using ne::testing::Namespace;

TEST(PathMonitorInNamespace, ReportsExactlyTheTransitions) {
  if (auto why = Namespace::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
  Namespace ns("path"), peer("pathpeer");
  ASSERT_TRUE(ns.created() && peer.created());
  const std::string pid = std::to_string(::getpid());
  const std::string dev = "vpd" + pid, tun = "vpt" + pid;
  auto ip = [&](std::vector<std::string> args) {
    const std::string out = ns.ip(args);
    EXPECT_NE(out.rfind("<failed", 0), 0u) << out;
  };
  // The interface with the default route is one end of a veth pair whose other end is up
  // elsewhere (so it has a carrier); the tunnel's is a TUN device.
  ip({"link", "add", dev, "type", "veth", "peer", "name", "vpp" + pid, "netns", peer.name()});
  EXPECT_NE(peer.ip({"link", "set", "vpp" + pid, "up"}).rfind("<failed", 0), 0u);
  UniqueFd tun_fd;
  {
    Namespace::Enter inside(ns);
    auto device = ne::open_tun_device(tun);
    ASSERT_TRUE(device) << device.error().message();
    tun_fd = std::move(device->first);
  }
  for (const auto& d : {dev, tun}) {
    ip({"link", "set", d, "addrgenmode", "none"});  // no link-local addresses coming and going
    ip({"link", "set", d, "up"});
  }
  ip({"addr", "add", "10.88.0.2/24", "dev", dev});
  ip({"route", "add", "default", "via", "10.88.0.1"});

  Inbox<std::string> reports;
  PathMonitorSettings settings;
  settings.coalesce = 30ms;
  settings.ignored_interfaces = {tun};
  PathMonitor monitor(settings);
  {
    Namespace::Enter inside(ns);  // the monitor's thread starts in there
    ASSERT_TRUE(inside.entered());
    ASSERT_TRUE(monitor.start([&](const Path& p) { reports.push(p.to_string()); }));
  }
  const std::string up = "satisfied [" + dev + " 10.88.0.2/24]";
  const std::string no_route = "unsatisfied [" + dev + " 10.88.0.2/24]";
  std::vector<std::string> expected = {up};
  auto step = [&](std::vector<std::vector<std::string>> commands, std::optional<std::string> report) {
    for (auto& c : commands) ip(c);
    if (report) {
      expected.push_back(*report);
      reports.wait_for_count(expected.size());
    }
  };
  ASSERT_EQ(reports.wait_for_count(1), std::vector<std::string>{up});
  step({{"link", "set", dev, "down"}}, "unsatisfied []");
  step({{"link", "set", dev, "up"}}, no_route);  // the default route went with the link
  step({{"route", "add", "default", "via", "10.88.0.1"}}, up);
  step({{"route", "del", "default"}}, no_route);
  step({{"route", "add", "default", "via", "10.88.0.1"}}, up);
  step({{"addr", "add", "10.88.0.3/24", "dev", dev}}, "satisfied [" + dev + " 10.88.0.2/24 10.88.0.3/24]");
  step({{"addr", "del", "10.88.0.3/24", "dev", dev}}, up);
  step({{"route", "del", "default"}}, no_route);
  // The tunnel's own table and interface: a default route there satisfies nothing, and no
  // report comes of them. Had one come, or counted, the next report would show it.
  step({{"route", "add", "default", "dev", tun, "table", "30318"},
        {"-6", "route", "add", "unreachable", "default", "table", "30318"},
        {"route", "add", "10.99.0.0/16", "dev", tun, "table", "30318"},
        {"addr", "add", "100.64.0.2/24", "dev", tun}},
       std::nullopt);
  step({{"addr", "add", "10.88.0.4/24", "dev", dev}}, "unsatisfied [" + dev + " 10.88.0.2/24 10.88.0.4/24]");
  EXPECT_EQ(reports.items(), expected);
  EXPECT_EQ(monitor.current_path().to_string(), expected.back());
  monitor.cancel();
}

}  // namespace
}  // namespace vorn::nw
