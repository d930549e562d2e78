/*
 * Converts tunnel options to and from JSON objects, where each option maps a key to a string, a
 * 64-bit integer, a boolean or a list of strings; options_from_json keeps only values of those
 * kinds and leaves out every other key.
 */
#include "vorn/network_extension/tunnel_options.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "vorn/overloaded.h"

namespace vorn::ne {

nlohmann::json options_to_json(const TunnelOptions& options) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& entry : options) {
    const std::string& key = entry.first;
    std::visit(vorn::Overloaded{
                   [&](const std::string& v) { out[key] = v; },
                   [&](std::int64_t v) { out[key] = v; },
                   [&](bool v) { out[key] = v; },
                   [&](const Strings& v) { out[key] = v; },
               },
               entry.second);
  }
  return out;
}

namespace {

// Accepts a JSON number only when it is whole and fits a signed 64-bit integer, so an unsigned
// 2^63 or a float such as 1.5 or 1e19 gives nullopt.
std::optional<std::int64_t> integral(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

TunnelOptions options_from_json(const nlohmann::json& object) {
  TunnelOptions out;
  // A non-object, such as an array or null, yields no options.
  if (!object.is_object()) return out;
  for (const auto& [key, v] : object.items()) {
    if (v.is_string()) {
      out.emplace(key, v.get<std::string>());
    } else if (v.is_boolean()) {
      out.emplace(key, v.get<bool>());
    } else if (auto n = integral(v)) {
      out.emplace(key, *n);
    } else if (v.is_array()) {
      Strings list;
      bool all_texts = true;
      for (const auto& e : v) {
        if (!e.is_string()) {
          all_texts = false;
          break;
        }
        list.push_back(e.get<std::string>());
      }
      // An array with any non-string element, such as ["a", 1], drops the whole key.
      if (all_texts) out.emplace(key, std::move(list));
    }
  }
  return out;
}

}  // namespace vorn::ne
