/*
 * Turns the UI's tunnel configuration text into typed start options. Parsing accepts only a JSON
 * object. Building then walks fixed tables of text, integer and boolean keys: each present key
 * whose value has the required kind is copied, and one with the wrong kind is recorded in
 * left_out. Absent keys appear in neither. The list under "remoteDnsServers" is handled last and
 * written under two snake_case option keys.
 */
#include "vorn/vpn_kit/start_options.h"

#include <cmath>
#include <limits>

namespace vorn::vpn_kit {
namespace {

using Json = nlohmann::json;

// A key here is copied only when its value is a JSON string; for example "mode": 3 puts "mode" in
// left_out.
constexpr const char* kTextKeys[] = {"server_ip",         "auth",     "device_id",
                                     "vorn_api_domain_port", "remote_dns_servers", "mode",
                                     "log_level",         "direct_ip_cidrs"};
constexpr const char* kBoolKeys[] = {"fastest_mode", "cluster_enabled"};

struct IntegerKey {
  const char* name;
  std::int64_t max;
};
constexpr std::int64_t kPortMax = 65535;
constexpr std::int64_t kRateMax = std::numeric_limits<std::int64_t>::max();
// Every integer key has a lower bound of 0 and its own upper bound: 65535 for the ports, INT64_MAX
// for the rates.
constexpr IntegerKey kIntegerKeys[] = {{"server_port", kPortMax},
                                       {"http_proxy_port", kPortMax},
                                       {"socks_proxy_port", kPortMax},
                                       {"cc_rx", kRateMax},
                                       {"cc_tx", kRateMax}};

// The value of a JSON number when it is integral and within 0..max. A float such as 300.0
// counts; 1.5, -1, 1e30 and 65536 for a port do not (converting 1e30 would be undefined).
// INT64_MAX is not a double: the nearest one, 2^63, is already out of range.
std::optional<std::int64_t> integral_in_range(const Json& value, std::int64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Compared as uint64, so a value above INT64_MAX is refused without overflowing; 70000 for
    // server_port gives none.
    if (v > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0 || v > max) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v || v < 0) return std::nullopt;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // For a rate key, max converts to exactly 2^63, so the 2^63 test is what refuses that value.
    // 65535.0 for a port passes and yields 65535.
    if (v >= kTwoTo63 || v > static_cast<double>(max)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> text_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value) {
    // One non-string element refuses the whole list; an empty array gives an empty list.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // ["a", "b"] gives "a,b"; an empty list gives an empty text.
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> parse_vpn_config(std::string_view text) {
  // The parser rejects ill-formed UTF-8 inside strings, so an accepted text is UTF-8 JSON.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a discarded value instead of throwing. Valid JSON
  // that is not an object, such as an array, is also refused.
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

BuiltStartOptions build_start_options(const nlohmann::json& config) {
  BuiltStartOptions built;
  if (!config.is_object()) return built;
  auto present = [&](const char* key) -> const Json* {
    auto found = config.find(key);
    return found == config.end() ? nullptr : &*found;
  };

  for (const char* key : kTextKeys) {
    if (const Json* value = present(key)) {
      if (value->is_string()) {
        built.options[key] = value->get<std::string>();
      } else {
        built.left_out.emplace_back(key);
      }
    }
  }
  for (const auto& key : kIntegerKeys) {
    if (const Json* value = present(key.name)) {
      if (auto v = integral_in_range(*value, key.max)) {
        built.options[key.name] = *v;
      } else {
        built.left_out.emplace_back(key.name);
      }
    }
  }
  for (const char* key : kBoolKeys) {
    if (const Json* value = present(key)) {
      if (value->is_boolean()) {
        built.options[key] = value->get<bool>();
      } else {
        built.left_out.emplace_back(key);
      }
    }
  }
  if (const Json* value = present("remoteDnsServers")) {
    if (auto servers = text_list(*value)) {
      // Written after the text keys, so the joined list replaces any "remote_dns_servers" string
      // copied above.
      built.options["remote_dns_servers"] = join(*servers);
      built.options["remote_dns_servers_array"] = std::move(*servers);
    } else {
      built.left_out.emplace_back("remoteDnsServers");
    }
  }
  return built;
}

}  // namespace vorn::vpn_kit
