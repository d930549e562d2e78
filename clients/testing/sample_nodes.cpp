/*
 * Builds sample VPN nodes from a fixed table. build groups the rows by country key into the
 * response's map, with or without the latency strings, and sampleNodeByCode finds one row by its
 * code; sampleNode fills every node with fixed online, port and auth fields.
 */
#include "testing/sample_nodes.h"

namespace vorn::ui::testing {
namespace {

// One node: map key, code, lowercase country code, names in English, simplified and traditional
// Chinese, and the latency string.
struct Row {
  const char* key;
  const char* code;
  const char* country;
  const char* name;
  const char* hans;
  const char* hant;
  const char* speed;
};

// Latency strings are kept as the service sends them, with "failed" and an empty string as the
// failed and unmeasured cases.
const Row kRows[] = {
    {"JP", "JP-TYO-1", "jp", "Tokyo 1", "东京 1", "東京 1", "success,9,38"},
    {"JP", "JP-OSA-1", "jp", "Osaka", "大阪", "大阪", "success,7,61"},
    {"US", "US-LAX-1", "us", "Los Angeles", "洛杉矶", "洛杉磯", "success,5,142"},
    {"US", "US-NYC-1", "us", "New York", "纽约", "紐約", "success,3,210"},
    {"SG", "SG-SIN-1", "sg", "Singapore", "新加坡", "新加坡", "success,8,55"},
    {"DE", "DE-FRA-1", "de", "Frankfurt", "法兰克福", "法蘭克福", "success,2,268"},
    {"HK", "HK-HKG-1", "hk", "Hong Kong", "香港", "香港", "failed"},
    {"GB", "GB-LON-1", "gb", "London", "伦敦", "倫敦", ""},
    {"KR", "KR-SEL-1", "kr", "Seoul", "首尔", "首爾", "success,6,97"},
};

vorn::VpnNodesResponse build(bool measured) {
  vorn::VpnNodesResponse list;
  // Rows with the same key are appended in table order, so JP holds Tokyo then Osaka.
  for (const Row& r : kRows) {
    *(*list.mutable_nodes_by_country())[r.key].add_nodes() =
        sampleNode(r.code, r.country, r.name, r.hans, r.hant, measured ? r.speed : "");
  }
  return list;
}

}  // namespace

vorn::VpnNode sampleNode(const std::string& code, const std::string& country, const std::string& name,
                         const std::string& hans, const std::string& hant, const std::string& speed) {
  vorn::VpnNode n;
  n.set_code(code);
  n.set_country_code(country);
  n.set_name(name);
  n.set_name_zh_hans(hans);
  n.set_name_zh_hant(hant);
  n.set_speed_test_result(speed);
  n.set_ip("203.0.113." + std::to_string(10 + code.size() + static_cast<unsigned char>(code.back())));
  n.set_is_online(true);
  n.mutable_hysteria()->set_port(443);
  n.mutable_hysteria()->set_auth("sample-auth");
  return n;
}

vorn::VpnNodesResponse sampleNodes() { return build(true); }
vorn::VpnNodesResponse sampleNodesUnmeasured() { return build(false); }

vorn::VpnNode sampleNodeByCode(const std::string& code) {
  for (const Row& r : kRows) {
    // Always the measured latency, even for lists built with sampleNodesUnmeasured.
    if (code == r.code) return sampleNode(r.code, r.country, r.name, r.hans, r.hant, r.speed);
  }
  // An unknown code gives a default-constructed node.
  return {};
}

}  // namespace vorn::ui::testing
