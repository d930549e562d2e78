/*
 * Tests parse_host_message, which reads setFastestMode: and setClusterEnabled: messages, and
 * NetworkMonitorState, which decides when a network path report should notify.
 */
#include "vorn/tunnel_provider/host_message.h"

#include <gtest/gtest.h>

#include "vorn/tunnel_provider/packet_tunnel_provider.h"

namespace vorn::tunnel_provider {
namespace {

using K = HostMessage::Kind;

TEST(HostMessage, OnlyThePrefixAndTheEndingCount) {
  struct Case {
    std::string text;
    std::optional<HostMessage> message;
  };
  // The prefix is case-sensitive and must start the text. The flag is true when the text after the
  // colon ends in lowercase "true", so "nottrue" is true, while "TRUE" and "yes" are false.
  // Invalid UTF-8 or any control byte, NUL included, rejects the whole text.
  const Case cases[] = {
      {"setFastestMode:true", HostMessage{K::kSetFastestMode, true}},
      {"setFastestMode:false", HostMessage{K::kSetFastestMode, false}},
      {"setFastestMode:", HostMessage{K::kSetFastestMode, false}},
      {"setFastestMode:TRUE", HostMessage{K::kSetFastestMode, false}},
      {"setFastestMode:nottrue", HostMessage{K::kSetFastestMode, true}},
      {"setClusterEnabled:true", HostMessage{K::kSetClusterEnabled, true}},
      {"setClusterEnabled:false", HostMessage{K::kSetClusterEnabled, false}},
      {"setClusterEnabled:yes", HostMessage{K::kSetClusterEnabled, false}},
      {"setfastestmode:true", std::nullopt},
      {" setFastestMode:true", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
      {std::string("setFastestMode:\xff true"), std::nullopt},  // not UTF-8
      // The whole text counts: with a NUL or another control byte it is no message at all.
      {std::string("setFastestMode:\0true", 20), std::nullopt},
      {std::string("setFastestMode:true\0", 20), std::nullopt},
      {std::string("setClusterEnabled:false\0true", 28), std::nullopt},
      {"setClusterEnabled:true\n", std::nullopt},
      {"setFastestMode:\x1btrue", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_host_message(c.text), c.message) << c.text;
}

TEST(NetworkMonitorState, OnlyAPathSatisfiedAgainNotifies) {
  struct Case {
    const char* name;
    std::vector<bool> reports;
    std::vector<bool> notifies;
  };
  // path_reported returns true only for a satisfied report that follows an unsatisfied one; a
  // first satisfied report does not notify. Trace: true, false, true, true gives false, false,
  // true, false.
  const Case cases[] = {
      {"satisfied twice", {true, true}, {false, false}},
      {"lost then back", {false, true}, {false, true}},
      {"lost twice then back", {false, false, true}, {false, false, true}},
      {"back, lost, back", {true, false, true, true}, {false, false, true, false}},
  };
  for (const Case& c : cases) {
    NetworkMonitorState state;
    std::vector<bool> notified;
    for (bool satisfied : c.reports) notified.push_back(state.path_reported(satisfied));
    EXPECT_EQ(notified, c.notifies) << c.name;
  }
}

}  // namespace
}  // namespace vorn::tunnel_provider
