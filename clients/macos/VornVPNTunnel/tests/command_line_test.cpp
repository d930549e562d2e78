/*
 * Tests parse_command_line, whose second argument is the caller's uid, with 0 for root. The tests
 * cover the accepted forms and their defaults, and argument sets refused as usage errors. They
 * also cover the narrower set a non-root caller may use, and --help, which wins over anything else
 * for any caller.
 */
#include "vorn/tunnel_provider/command_line.h"

#include <gtest/gtest.h>

namespace vorn::tunnel_provider {
namespace {

using Mode = CommandLine::Mode;

TEST(CommandLine, WhatTheHostsSessionPassesAndTheManualForms) {
  {
    auto c = parse_command_line({"--control-socket", "/tmp/x/control.sock", "--owner-uid", "1000"}, 0);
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
                                 "--control-socket", "/c", "--owner-uid", "0"}, 0);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->state_directory, "/s");
    EXPECT_EQ(c->asset_directory, "/a");
    EXPECT_EQ(c->api_resolver.to_string(), "10.72.0.54:53");
    EXPECT_EQ(c->owner_uid, 0u);
  }
  {
    auto c = parse_command_line({"--state-dir", "/s", "--cleanup"}, 0);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->mode, Mode::kCleanup);
  }
  {
    auto c = parse_command_line({"--options", "/o.json", "--api-resolver", "[fd72::54]:5353"}, 0);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->mode, Mode::kOptionsFile);
    EXPECT_EQ(c->options_file, "/o.json");
    EXPECT_EQ(c->api_resolver.to_string(), "[fd72::54]:5353");
  }
}

TEST(CommandLine, UsageErrors) {
  // Refused: nothing at all, --control-socket or --owner-uid alone, a uid that is negative or has
  // trailing text, and two modes together. Also refused: an unknown flag, a host name as resolver,
  // ports 0 and 65536, and an empty or missing --state-dir value.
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
    EXPECT_FALSE(parse_command_line(args, 0)) << ::testing::PrintToString(args);
  }
}

// Run by a user with root's rights from the file: nothing that points root at a file,
// directory, resolver or host of the user's choosing.
TEST(CommandLine, AUserMayUseOnlyTheHostsFormWithItsOwnUidAndTheCleanup) {
  // A non-root caller; the one accepted hosts form carries this same uid as --owner-uid.
  constexpr uid_t user = 1000;
  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{"--control-socket", "/run/user/1000/c.sock", "--owner-uid", "1000"}, nullptr},
      {{"--cleanup"}, nullptr},
      {{"--control-socket", "/c", "--owner-uid", "0"}, "--owner-uid is refused"},
      {{"--control-socket", "/c", "--owner-uid", "1001"}, "--owner-uid is refused"},
      {{"--options", "/home/u/o.json"}, "--options is refused: only root may use it"},
      {{"--cleanup", "--state-dir", "/home/u/state"}, "--state-dir is refused: only root may use it"},
      {{"--state-dir", "/s", "--control-socket", "/c", "--owner-uid", "1000"}, "--state-dir is refused"},
      {{"--asset-dir", "/home/u", "--control-socket", "/c", "--owner-uid", "1000"}, "--asset-dir is refused"},
      {{"--api-resolver", "10.0.0.1", "--control-socket", "/c", "--owner-uid", "1000"}, "--api-resolver is refused"},
  };
  // Refusals are matched by prefix: rfind at position 0 succeeds only when the expected text
  // starts the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse_command_line(c.args, user);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error();
      // Accepted user runs are marked user_started and get the default state directory and no
      // asset directory.
      EXPECT_TRUE(parsed->user_started);
      EXPECT_EQ(parsed->state_directory, kDefaultStateDirectory);
      EXPECT_TRUE(parsed->asset_directory.empty());
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().rfind(c.refusal, 0), 0u) << parsed.error();
    }
  }
  // Root chooses what it likes.
  auto root = parse_command_line({"--state-dir", "/s", "--cleanup"}, 0);
  // Root may name its own state directory, and its run is not marked user_started.
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->user_started);
}

TEST(CommandLine, HelpIsAskedForByAnyoneWhateverElseIsGiven) {
  // --help or -h anywhere, even where --options expects its value, selects help mode for root and
  // user alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--cleanup", "--help"}, {"--options", "--help"}}) {
    for (uid_t caller : {0u, 1000u}) {
      auto c = parse_command_line(args, caller);
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(c->mode, Mode::kHelp);
    }
  }
  EXPECT_NE(usage_text().find("--help"), std::string::npos);
}

}  // namespace
}  // namespace vorn::tunnel_provider
