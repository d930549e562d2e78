// The systemd-resolved backend of the DNS settings, against a double of the service (these
// machines have no resolved).
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>

#include "settings_changes.h"
#include "settings_plan.h"
#include "vorn/network_extension/testing/resolved_double.h"
#include "vorn/file_io.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;
using testing::ResolvedDouble;

TEST(ResolvedBackend, ChosenOnlyWhenResolvConfIsItsSymlink) {
  const fs::path dir = fs::temp_directory_path() / ("vorn-resolved-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run" / "systemd" / "resolve");
  fs::create_directories(dir / "etc");
  ASSERT_TRUE(write_file_atomic(dir / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n", 0644));
  ApplierSettings a;
  a.resolv_conf = dir / "etc" / "resolv.conf";
  a.resolved_runtime_directory = dir / "run" / "systemd" / "resolve";

  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", a.resolv_conf);
  EXPECT_TRUE(resolved_manages_dns(a));
  fs::remove(a.resolv_conf);
  fs::create_symlink(dir / "run/systemd/resolve/stub-resolv.conf", a.resolv_conf);
  EXPECT_TRUE(resolved_manages_dns(a));

  // A symlink elsewhere (resolvconf's, say), a plain file, or resolved not running.
  fs::remove(a.resolv_conf);
  fs::create_symlink("../run/resolvconf/resolv.conf", a.resolv_conf);
  EXPECT_FALSE(resolved_manages_dns(a));
  fs::remove(a.resolv_conf);
  ASSERT_TRUE(write_file_atomic(a.resolv_conf, "nameserver 10.0.0.53\n", 0644));
  EXPECT_FALSE(resolved_manages_dns(a));
  fs::remove(a.resolv_conf);
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", a.resolv_conf);
  a.resolved_runtime_directory = dir / "run" / "elsewhere";
  EXPECT_FALSE(resolved_manages_dns(a));
  fs::remove_all(dir);
}

TEST(ResolvedBackend, SetsLinkServersDomainsAndDefaultRouteAndRevertsThem) {
  ResolvedDouble resolved;
  auto nl = netlink::Socket::open();
  ASSERT_TRUE(nl);
  ChangeContext ctx{*nl, resolved};
  // Any interface that exists will do for the revert's check; loopback always does.
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  TunnelNetworkSettings s("100.64.0.1");
  s.dns_settings = DNSSettings{{"8.8.8.8", "1.1.1.1"}, std::vector<std::string>{""}};
  auto plan = plan_changes(s, TunnelInterface{"lo", lo}, ApplierSettings{}, true);
  ASSERT_TRUE(plan);
  const auto& record = plan->back();
  ASSERT_EQ(record["op"], "resolved");
  ASSERT_TRUE(make_change(ctx, record));
  const UndoScope scope = undo_scope(ApplierSettings{}, TunnelInterface{"lo", lo});
  ASSERT_TRUE(revert_change(ctx, record, scope));
  const std::string i = std::to_string(lo);
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"dns " + i + " 8.8.8.8 1.1.1.1", "domain " + i + " ~.",
                                                        "default-route " + i + " yes", "revert " + i}));

  // An interface that is gone took its link settings with it: nothing to revert.
  auto gone = record;
  gone["ifname"] = "vorn-gone";
  ASSERT_TRUE(revert_change(ctx, gone, scope));
  EXPECT_EQ(resolved.calls().size(), 4u);
  // An interface that is there but not ours (a clean-up has none): left alone.
  ASSERT_TRUE(revert_change(ctx, record, undo_scope(ApplierSettings{}, std::nullopt)));
  EXPECT_EQ(resolved.calls().size(), 4u);

  // The service refusing a call fails the change with its words.
  resolved.fail_next("Link lo not known");
  auto failed = make_change(ctx, record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Link lo not known");
}

}  // namespace
}  // namespace vorn::ne
