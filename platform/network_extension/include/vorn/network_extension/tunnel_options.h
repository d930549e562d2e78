// The start options a tunnel is started with: a dictionary from text keys to property-list
// values, as the host builds it and the provider reads it. Only the value kinds the options
// use exist here: texts, integers, booleans and lists of texts.
//
//   TunnelOptions o{{"server_ip", std::string("203.0.113.7")}, {"server_port", int64_t{443}},
//                   {"fastest_mode", true}, {"remote_dns_servers_array", Strings{"1.1.1.1"}}};
//   nlohmann::json j = options_to_json(o);     // {"server_ip": "203.0.113.7", ...}
//   TunnelOptions back = options_from_json(j);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::ne {

using Strings = std::vector<std::string>;
using OptionValue = std::variant<std::string, std::int64_t, bool, Strings>;
using TunnelOptions = std::map<std::string, OptionValue, std::less<>>;

nlohmann::json options_to_json(const TunnelOptions& options);

// Takes every member of a JSON object whose value is of one of the kinds above: a string, a
// boolean, a number with an integral value within 64 bits, an array of strings. Any other
// member (null, object, fraction, out-of-range number, mixed array) is left out, which a
// reader treats exactly like a value of another type. Anything but an object gives none.
TunnelOptions options_from_json(const nlohmann::json& object);

}  // namespace vorn::ne
