#include <sys/stat.h>

#include <cerrno>

#include "journal.h"
#include "ne_log.h"
#include "resolv_conf.h"
#include "settings_changes.h"
#include "settings_plan.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/network_settings_applier.h"

namespace vorn::ne {

bool resolved_manages_dns(const ApplierSettings& a) {
  struct stat st {};
  if (::lstat(a.resolv_conf.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(a.resolv_conf, ec);
  if (ec) return false;
  if (target.is_relative()) target = a.resolv_conf.parent_path() / target;
  const auto where = target.lexically_normal().parent_path();
  return where == a.resolved_runtime_directory.lexically_normal() &&
         std::filesystem::is_directory(a.resolved_runtime_directory, ec);
}

namespace {

bool use_resolved(const ApplierSettings& a) {
  switch (a.dns_backend) {
    case DnsBackend::kResolved: return true;
    case DnsBackend::kResolvConf: return false;
    case DnsBackend::kAutomatic: return resolved_manages_dns(a);
  }
  return false;
}

Result<void, std::string> undo_all(const ApplierSettings& settings, ResolvedClient& resolved,
                                   std::optional<TunnelInterface> interface) {
  auto nl = netlink::Socket::open();
  if (!nl) return err("netlink: " + nl.error().message());
  ChangeContext ctx{*nl, resolved};
  Journal journal(journal_path(settings));
  std::string failures;
  auto note = [&](Result<void, std::string> r) {
    if (!r) failures += (failures.empty() ? "" : "; ") + r.error();
  };
  const UndoScope scope = undo_scope(settings, std::move(interface));
  auto records = journal.records();
  for (auto it = records.rbegin(); it != records.rend(); ++it) note(revert_change(ctx, *it, scope));
  // What the journal may not know: it was lost, or a change was made before its record
  // was complete.
  note(remove_by_protocol(*nl, settings.route_protocol));
  note(restore_resolv_conf(scope.resolv_conf, scope.resolv_conf_backup));
  for (const auto& path : scope.files) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) note(err("remove " + path.string() + ": " + last_error().message()));
  }
  if (!failures.empty()) {
    log().write(oslog::Type::kError, "network settings not fully restored: " + failures);
    return err(failures);
  }
  if (auto r = journal.remove(); !r) return err("remove journal: " + r.error().message());
  return {};
}

}  // namespace

SystemSettingsApplier::SystemSettingsApplier(ApplierSettings settings, std::unique_ptr<ResolvedClient> resolved)
    : settings_(std::move(settings)), resolved_(std::move(resolved)) {
  if (!resolved_) resolved_ = make_resolvectl_client(settings_.resolvectl);
}

SystemSettingsApplier::~SystemSettingsApplier() = default;

Result<void, std::string> SystemSettingsApplier::undo() { return undo_all(settings_, *resolved_, interface_); }

Result<void, ProviderError> SystemSettingsApplier::apply(const TunnelNetworkSettings& settings,
                                                         const TunnelInterface& interface) {
  auto failed = [](std::string why) { return err(settings_error(kNetworkSettingsFailed, std::move(why))); };
  const bool resolved = use_resolved(settings_);
  auto plan = plan_changes(settings, interface, settings_, resolved);
  if (!plan) return err(plan.error());
  interface_ = interface;
  if (auto d = create_directories(settings_.state_directory, 0755); !d) {
    return failed("state directory " + settings_.state_directory.string() + ": " + d.error().message());
  }
  // Whatever is in force (an earlier apply, or a journal left by a crash) goes first.
  if (auto u = undo(); !u) return failed("earlier settings could not be removed: " + u.error());

  auto nl = netlink::Socket::open();
  if (!nl) return failed("netlink: " + nl.error().message());
  ChangeContext ctx{*nl, *resolved_};
  Journal journal(journal_path(settings_));
  for (std::size_t step = 0; step < plan->size(); ++step) {
    nlohmann::json& record = (*plan)[step];
    Result<void, std::string> r = prepare_change(ctx, record);
    if (r) {
      if (auto j = journal.append(record); !j) r = err("journal: " + j.error().message());
    }
    if (r) {
      if (settings_.step_hook) settings_.step_hook(step, StepPhase::kJournaled);
      r = make_change(ctx, record);
    }
    if (!r) {
      log().write(oslog::Type::kError, "applying network settings failed: " + r.error());
      (void)undo();
      if (is_permission_refusal(ctx.refusal)) return err(network_admin_required(r.error()));
      return failed(r.error());
    }
    if (settings_.step_hook) settings_.step_hook(step, StepPhase::kDone);
  }
  log().write(oslog::Type::kDefault, "network settings applied on " + interface.name + " (" +
                                         std::to_string(plan->size()) + " changes, DNS by " +
                                         (resolved ? "systemd-resolved" : "resolv.conf") + ")");
  return {};
}

Result<void, std::string> undo_network_settings(const ApplierSettings& settings, ResolvedClient* resolved) {
  std::unique_ptr<ResolvedClient> own;
  if (!resolved) {
    own = make_resolvectl_client(settings.resolvectl);
    resolved = own.get();
  }
  return undo_all(settings, *resolved, std::nullopt);
}

}  // namespace vorn::ne
