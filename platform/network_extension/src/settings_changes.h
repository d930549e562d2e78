// Making and taking back the changes that settings_plan.h lays out, one journal record at a
// time. Taking back is idempotent: what is already gone (a deleted rule, a removed
// interface) counts as taken back.
#pragma once

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn/network_extension/resolved_client.h"
#include "vorn/network_extension/rtnetlink.h"
#include "vorn/result.h"

namespace vorn::ne {

struct ChangeContext {
  netlink::Socket& netlink;
  ResolvedClient& resolved;
  // The kernel's error when it refused a change, so that a refusal for lack of privilege can
  // be told apart from other failures.
  std::error_code refusal = {};
};

// Reads what the undo will need (a previous MTU, a link's state) into the record, or sets
// aside what it will put back (the resolv.conf backup). Before the record is journaled.
Result<void, std::string> prepare_change(ChangeContext& ctx, nlohmann::json& record);
Result<void, std::string> make_change(ChangeContext& ctx, const nlohmann::json& record);
Result<void, std::string> revert_change(ChangeContext& ctx, const nlohmann::json& record);

// Removes every rule, route and address that carries `protocol`.
Result<void, std::string> remove_by_protocol(netlink::Socket& nl, std::uint8_t protocol);

}  // namespace vorn::ne
