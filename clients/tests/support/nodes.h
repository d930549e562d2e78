// Node records for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui::test {

// The name defaults to "Node <code>" and the auth secret comes from the code, so node("jp1") gets
// "Node jp1" and "secret-jp1". The country is always "us" and the port 4433.
inline vorn::VpnNode node(const std::string& code, const std::string& ip = "203.0.113.1", const std::string& name = {}) {
  vorn::VpnNode n;
  n.set_code(code);
  n.set_ip(ip);
  n.set_name(name.empty() ? "Node " + code : name);
  n.set_country_code("us");
  n.mutable_hysteria()->set_port(4433);
  n.mutable_hysteria()->set_auth("secret-" + code);
  return n;
}

// Nodes are grouped under each country key, and a repeated country appends to the same entry.
inline vorn::VpnNodesResponse nodeList(const std::vector<std::pair<std::string, std::vector<vorn::VpnNode>>>& countries) {
  vorn::VpnNodesResponse list;
  for (const auto& [country, nodes] : countries) {
    auto& entry = (*list.mutable_nodes_by_country())[country];
    for (const auto& n : nodes) *entry.add_nodes() = n;
  }
  return list;
}

}  // namespace vorn::ui::test
