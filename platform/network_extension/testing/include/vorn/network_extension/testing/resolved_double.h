// systemd-resolved as the tests see it: every call written down, failures on request.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vorn/network_extension/resolved_client.h"

namespace vorn::ne::testing {

// Records each call as one text line, for example "default-route 3 yes", and answers success
// unless fail_next has queued a failure.
class ResolvedDouble final : public ResolvedClient {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Only the next call of any setter fails; an empty reason queues nothing, since note treats an
  // empty fail_ as none.
  void fail_next(std::string why) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(why);
  }

  Result<void, std::string> set_link_dns(int ifindex, const std::vector<IpAddress>& servers) override {
    std::string s;
    for (const auto& v : servers) s += " " + v.to_string();
    return note("dns " + std::to_string(ifindex) + s);
  }
  Result<void, std::string> set_link_domains(int ifindex, const std::vector<ResolvedDomain>& domains) override {
    std::string s;
    // A routing-only domain gets a "~" prefix: a routing-only "corp" and a plain "lan" on link 3
    // record "domain 3 ~corp lan".
    for (const auto& d : domains) s += std::string(" ") + (d.routing_only ? "~" : "") + d.name;
    return note("domain " + std::to_string(ifindex) + s);
  }
  Result<void, std::string> set_link_default_route(int ifindex, bool enabled) override {
    return note("default-route " + std::to_string(ifindex) + (enabled ? " yes" : " no"));
  }
  Result<void, std::string> revert_link(int ifindex) override { return note("revert " + std::to_string(ifindex)); }

 private:
  Result<void, std::string> note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // A failing call is still recorded, and std::exchange empties fail_ so the failure is spent on
    // this call alone.
    if (!fail_.empty()) return err(std::exchange(fail_, {}));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string fail_;
};

}  // namespace vorn::ne::testing
