// Making and taking back the changes that settings_plan.h lays out, one journal record at a
// time. Taking back is idempotent: what is already gone (a deleted rule, a removed
// interface) counts as taken back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/ip_address.h"
#include "vorn/network_extension/resolved_client.h"
#include "vorn/network_extension/network_settings_applier.h"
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

// What an undo may take back: resolv.conf at its fixed place, this applier's own files, rules
// and routes that carry its protocol number, and changes to its own interface (the one it
// runs on, or one that still carries an address with its protocol number). A journal record
// that names anything else was not written by us: it is skipped and logged.
struct UndoScope {
  std::uint8_t protocol = 0;
  std::filesystem::path resolv_conf;
  std::filesystem::path resolv_conf_backup;
  std::vector<std::filesystem::path> files;
  // The provider's interface while it runs; none in a clean-up (it usually went with its
  // provider).
  std::optional<TunnelInterface> interface;
};

UndoScope undo_scope(const ApplierSettings& settings, std::optional<TunnelInterface> interface);

// Reads what the undo will need (a previous MTU, a link's state) into the record, or sets
// aside what it will put back (the resolv.conf backup). Before the record is journaled.
Result<void, std::string> prepare_change(ChangeContext& ctx, nlohmann::json& record);
Result<void, std::string> make_change(ChangeContext& ctx, const nlohmann::json& record);
Result<void, std::string> revert_change(ChangeContext& ctx, const nlohmann::json& record, const UndoScope& scope);

// The DNS servers of a resolv_conf or resolved record, each read back as an address: none when
// the list is missing or an entry is no address, which refuses the record whole. What goes into
// the file or to resolvectl is printed from these, never copied from the record's text.
std::optional<std::vector<IpAddress>> record_servers(const nlohmann::json& record);

// Removes every rule, route and address that carries `protocol`.
Result<void, std::string> remove_by_protocol(netlink::Socket& nl, std::uint8_t protocol);

}  // namespace vorn::ne
