// The start options: the dictionary the tunnel manager hands to the system when it starts
// the tunnel, and the packet-tunnel provider reads at its start. Built from the tunnel
// configuration JSON object the UI sends with "startVpn".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/network_extension/tunnel_options.h"

namespace vorn::vpn_kit {

// The options travel to the provider as they are, over its control socket.
using StartOptionValue = ne::OptionValue;
using StartOptions = ne::TunnelOptions;

struct BuiltStartOptions {
  StartOptions options;
  // Keys the configuration holds with a value of the wrong kind or out of range, left out of
  // the options. Names only: values such as `auth` are never logged.
  std::vector<std::string> left_out;
};

// The configuration text as a JSON object; none when it is not well-formed UTF-8 JSON or not
// an object.
std::optional<nlohmann::json> parse_vpn_config(std::string_view text);

// Copies the keys the provider reads, each only with the kind of value it must hold: texts,
// integers (integral numbers within the key's range: ports 0-65535, rates 0-INT64_MAX),
// booleans, and "remoteDnsServers" (a list of texts) as both the list and its comma-joined
// text. Nothing else reaches the provider.
BuiltStartOptions build_start_options(const nlohmann::json& config);

}  // namespace vorn::vpn_kit
