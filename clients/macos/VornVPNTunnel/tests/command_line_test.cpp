#include "vorn/tunnel_provider/command_line.h"

#include <gtest/gtest.h>

namespace vorn::tunnel_provider {
namespace {

using Mode = CommandLine::Mode;

TEST(CommandLine, WhatTheHostsSessionPassesAndTheManualForms) {
  {
    auto c = parse_command_line({"--control-socket", "/tmp/x/control.sock", "--owner-uid", "1000"});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->mode, Mode::kControlled);
    EXPECT_EQ(c->control_socket, "/tmp/x/control.sock");
    EXPECT_EQ(c->owner_uid, 1000u);
    EXPECT_EQ(c->state_directory, "/var/lib/vornvpn");
    EXPECT_TRUE(c->asset_directory.empty());
    EXPECT_EQ(c->api_resolver.to_string(), "8.8.8.8:53");
  }
  {
    auto c = parse_command_line({"--state-dir", "/s", "--asset-dir", "/a", "--api-resolver", "10.72.0.54",
                                 "--control-socket", "/c", "--owner-uid", "0"});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->state_directory, "/s");
    EXPECT_EQ(c->asset_directory, "/a");
    EXPECT_EQ(c->api_resolver.to_string(), "10.72.0.54:53");
    EXPECT_EQ(c->owner_uid, 0u);
  }
  {
    auto c = parse_command_line({"--state-dir", "/s", "--cleanup"});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->mode, Mode::kCleanup);
  }
  {
    auto c = parse_command_line({"--options", "/o.json", "--api-resolver", "[fd72::54]:5353"});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->mode, Mode::kOptionsFile);
    EXPECT_EQ(c->options_file, "/o.json");
    EXPECT_EQ(c->api_resolver.to_string(), "[fd72::54]:5353");
  }
}

TEST(CommandLine, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--control-socket", "/c"},
      {"--owner-uid", "7"},
      {"--owner-uid", "-1", "--control-socket", "/c"},
      {"--owner-uid", "12x", "--control-socket", "/c"},
      {"--control-socket", "/c", "--owner-uid", "1", "--cleanup"},
      {"--options", "/o", "--cleanup"},
      {"--cleanup", "--frobnicate", "1"},
      {"--cleanup", "--api-resolver", "dns.google"},
      {"--cleanup", "--api-resolver", "10.0.0.1:0"},
      {"--cleanup", "--api-resolver", "10.0.0.1:65536"},
      {"--cleanup", "--state-dir", ""},
      {"--cleanup", "--state-dir"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(parse_command_line(args)) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace vorn::tunnel_provider
