#include <linux/rtnetlink.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "journal.h"
#include "ne_log.h"
#include "resolv_conf.h"
#include "resolv_conf_watch.h"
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

Result<LocalNetworks, std::string> read_local_networks(netlink::Socket& nl, int tunnel_index,
                                                      const std::vector<int>& families) {
  auto link_messages = nl.dump(netlink::dump_request(RTM_GETLINK, AF_UNSPEC));
  if (!link_messages) return err("list links: " + link_messages.error().message());
  auto address_messages = nl.dump(netlink::dump_request(RTM_GETADDR, AF_UNSPEC));
  if (!address_messages) return err("list addresses: " + address_messages.error().message());
  std::vector<netlink::LinkInfo> links;
  for (const auto& m : *link_messages) {
    if (auto l = netlink::parse_link(m.view())) links.push_back(std::move(*l));
  }
  std::vector<netlink::AddressInfo> addresses;
  for (const auto& m : *address_messages) {
    auto a = netlink::parse_address(m.view());
    if (a && std::find(families.begin(), families.end(), a->address.family) != families.end()) {
      addresses.push_back(std::move(*a));
    }
  }
  return local_networks_of(links, addresses, tunnel_index);
}

template <class Networks>
std::string list_text(const Networks& networks) {
  std::string out;
  for (const auto& n : networks) out += (out.empty() ? "" : ", ") + n.destination + "/" + std::to_string(n.prefix);
  return out.empty() ? "none" : out;
}

// Logs the refused networks not logged before, once each for as long as the settings are in
// force: a network that hands out a wide prefix keeps sending events about it.
void note_refused(const std::vector<LocalNetwork>& refused, std::set<LocalNetwork>& logged) {
  std::vector<LocalNetwork> fresh;
  for (const auto& n : refused) {
    if (logged.insert(n).second) fresh.push_back(n);
  }
  if (fresh.empty()) return;
  log().write(oslog::Type::kDefault, "connected networks outside the private and link-local ranges stay inside the "
                                     "tunnel: " + list_text(fresh));
}

Result<void, std::string> undo_all(const ApplierSettings& settings, ResolvedClient& resolved,
                                   std::optional<TunnelInterface> interface) {
  auto nl = netlink::Socket::open();
  if (!nl) return err("netlink: " + nl.error().message());
  ChangeContext ctx{*nl, resolved};
  Journal journal(journal_path(settings));
  std::string failures;
  // Once each: the resolv.conf restore runs for its journal record and again below.
  auto note = [&](Result<void, std::string> r) {
    if (!r && failures.find(r.error()) == std::string::npos) failures += (failures.empty() ? "" : "; ") + r.error();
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
  // What writes that a kill cut short left beside the files we write.
  for (const auto& target : {scope.resolv_conf, scope.resolv_conf_backup}) note(remove_our_temporaries(target));
  for (const auto& target : scope.files) note(remove_our_temporaries(target));
  if (!failures.empty()) {
    log().write(oslog::Type::kError, std::string(kNotRestoredPrefix) + failures);
    return err(failures);
  }
  if (auto r = journal.remove(); !r) return err("remove journal: " + r.error().message());
  return {};
}

}  // namespace

// What the settings in force follow: the local networks (through link and address events)
// and, with the resolv.conf backend, the file.
struct SystemSettingsApplier::Following {
  TunnelInterface interface;
  std::vector<int> families;
  netlink::Socket events;
  std::set<LocalNetwork> local;
  std::set<LocalNetwork> refused_logged;
  std::unique_ptr<ResolvConfWatch> dns;
};

SystemSettingsApplier::SystemSettingsApplier(ApplierSettings settings, std::unique_ptr<ResolvedClient> resolved)
    : settings_(std::move(settings)), resolved_(std::move(resolved)) {
  if (!resolved_) resolved_ = make_resolvectl_client(settings_.resolvectl);
}

SystemSettingsApplier::~SystemSettingsApplier() = default;

Result<void, std::string> SystemSettingsApplier::undo() {
  // Nothing is followed from here on: the restore's own writes are no rewrite to undo.
  following_.reset();
  prepared_.reset();
  return undo_all(settings_, *resolved_, interface_);
}

std::vector<int> SystemSettingsApplier::watched_descriptors() const {
  if (!following_) return {};
  std::vector<int> out{following_->events.fd()};
  if (following_->dns) {
    for (int fd : following_->dns->fds()) out.push_back(fd);
  }
  return out;
}

void SystemSettingsApplier::follow_changes() {
  if (!following_) return;
  bool changed = false;
  for (;;) {
    auto datagram = following_->events.receive();
    if (datagram) {
      changed = true;
      continue;
    }
    // ENOBUFS: events were lost, so the state is looked at anyway.
    changed |= datagram.error().value() == ENOBUFS;
    break;
  }
  if (changed) follow_local_networks();
  if (following_->dns) {
    if (auto r = following_->dns->handle_events(); !r) log().write(oslog::Type::kError, r.error());
  }
}

void SystemSettingsApplier::follow_local_networks() {
  Following& f = *following_;
  auto nl = netlink::Socket::open();
  if (!nl) {
    log().write(oslog::Type::kError, "local networks not followed: netlink: " + nl.error().message());
    return;
  }
  auto now = read_local_networks(*nl, f.interface.index, f.families);
  if (!now) {
    log().write(oslog::Type::kError, "local networks not followed: " + now.error());
    return;
  }
  note_refused(now->refused, f.refused_logged);
  const std::set<LocalNetwork> current(now->kept.begin(), now->kept.end());
  if (current == f.local) return;
  ChangeContext ctx{*nl, *resolved_};
  Journal journal(journal_path(settings_));
  for (const auto& network : current) {
    if (f.local.count(network)) continue;
    const nlohmann::json record = local_network_rule(network, settings_);
    Result<void, std::string> r = {};
    if (auto j = journal.append(record); !j) r = err("journal: " + j.error().message());
    if (r) r = make_change(ctx, record);
    if (r) {
      f.local.insert(network);
    } else {
      log().write(oslog::Type::kError, "local network " + network.destination + " not kept outside the tunnel: " + r.error());
    }
  }
  for (auto it = f.local.begin(); it != f.local.end();) {
    if (current.count(*it)) {
      ++it;
      continue;
    }
    // Its record stays in the journal: taking back a rule that is gone already is no fault.
    if (auto r = revert_change(ctx, local_network_rule(*it, settings_), undo_scope(settings_, interface_)); !r) {
      log().write(oslog::Type::kError, "rule of a former local network not removed: " + r.error());
      ++it;
    } else {
      it = f.local.erase(it);
    }
  }
  log().write(oslog::Type::kDefault, "local networks outside the tunnel: " + list_text(f.local));
}

namespace {

// What a plan is made from, read from the system, with the plan.
struct Reading {
  std::optional<netlink::Socket> events;  // subscribed before the reading
  bool resolved = false;
  std::vector<int> families;
  std::vector<LocalNetwork> refused;
  std::vector<nlohmann::json> plan;
};

Result<Reading, ProviderError> read_plan(const ApplierSettings& a, const TunnelNetworkSettings& settings,
                                         const TunnelInterface& interface, PlanNotes notes) {
  auto failed = [](std::string why) { return err(settings_error(kNetworkSettingsFailed, std::move(why))); };
  Reading r;
  r.resolved = use_resolved(a);
  if (settings.ipv4_settings) r.families.push_back(AF_INET);
  r.families.push_back(AF_INET6);
  // Subscribed before the local networks are read, so that no change after the reading is
  // missed.
  auto events = netlink::Socket::open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
  if (!events) return failed("netlink: " + events.error().message());
  r.events.emplace(std::move(*events));
  LocalNetworks local;
  {
    auto nl = netlink::Socket::open();
    if (!nl) return failed("netlink: " + nl.error().message());
    auto read = read_local_networks(*nl, interface.index, r.families);
    if (!read) return failed(read.error());
    local = std::move(*read);
  }
  r.refused = std::move(local.refused);
  auto plan = plan_changes(settings, interface, a, r.resolved, local.kept, notes);
  if (!plan) return err(plan.error());
  r.plan = std::move(*plan);
  return r;
}

}  // namespace

// A plan whose records (with what each change replaces) are on disk, none of them made yet.
struct SystemSettingsApplier::Planned {
  TunnelInterface interface;
  bool resolved = false;
  std::vector<nlohmann::json> plan;
  std::vector<nlohmann::json> records;
  // Opened now so that the apply only has to arm it (see ResolvConfWatch::open).
  std::unique_ptr<ResolvConfWatch> dns_watch;
};

Result<void, std::string> SystemSettingsApplier::prepare(const TunnelNetworkSettings& settings,
                                                         const TunnelInterface& interface) {
  // Settings in force are replaced by the apply alone: taking them back here would change
  // the system before it.
  if (following_) return {};
  prepared_.reset();
  // The apply plans the same settings again and says what its plan leaves out.
  auto reading = read_plan(settings_, settings, interface, PlanNotes::kQuiet);
  if (!reading) return err(reading.error().description);
  if (auto d = create_directories(settings_.state_directory, 0755); !d) {
    return err("state directory " + settings_.state_directory.string() + ": " + d.error().message());
  }
  // What a run before this one left goes now, as the apply would take it back first.
  if (auto u = undo(); !u) return err("earlier settings could not be removed: " + u.error());
  auto nl = netlink::Socket::open();
  if (!nl) return err("netlink: " + nl.error().message());
  ChangeContext ctx{*nl, *resolved_};
  std::vector<nlohmann::json> records = reading->plan;
  Result<void, std::string> done = {};
  for (auto& record : records) {
    if (done = prepare_change(ctx, record); !done) break;
  }
  if (done) {
    if (auto j = Journal(journal_path(settings_)).append_all(records); !j) done = err("journal: " + j.error().message());
  }
  if (!done) {
    (void)undo();
    return done;
  }
  prepared_ = std::make_unique<Planned>(Planned{interface, reading->resolved, std::move(reading->plan), std::move(records), nullptr});
  for (const auto& record : prepared_->records) {
    if (record.value("op", std::string()) != "resolv_conf") continue;
    // Not fatal here: the apply starts a watch of its own when there is none.
    if (auto watch = ResolvConfWatch::open(record["path"].get<std::string>(), settings_.resolv_conf_watch)) {
      prepared_->dns_watch = std::move(*watch);
    }
  }
  return {};
}

Result<void, ProviderError> SystemSettingsApplier::apply(const TunnelNetworkSettings& settings,
                                                         const TunnelInterface& interface,
                                                         const StopRequested& stop_requested) {
  auto failed = [](std::string why) { return err(settings_error(kNetworkSettingsFailed, std::move(why))); };
  following_.reset();
  auto reading = read_plan(settings_, settings, interface, PlanNotes::kLogged);
  if (!reading) return err(reading.error());
  const bool resolved = reading->resolved;
  // A preparation counts only while the system it read is still the one this apply read.
  std::unique_ptr<Planned> prepared = std::move(prepared_);
  const bool journaled = prepared && prepared->interface.index == interface.index &&
                         prepared->interface.name == interface.name && prepared->resolved == resolved &&
                         prepared->plan == reading->plan;
  if (!journaled) {
    if (auto d = create_directories(settings_.state_directory, 0755); !d) {
      return failed("state directory " + settings_.state_directory.string() + ": " + d.error().message());
    }
    // Whatever is in force (an earlier apply, a preparation of other settings, or a journal
    // left by a crash) goes first.
    if (auto u = undo(); !u) return failed("earlier settings could not be removed: " + u.error());
  }
  interface_ = interface;

  auto nl = netlink::Socket::open();
  if (!nl) return failed("netlink: " + nl.error().message());
  ChangeContext ctx{*nl, *resolved_};
  auto give_up = [&](const std::string& why) -> Result<void, ProviderError> {
    log().write(oslog::Type::kError, "applying network settings failed: " + why);
    (void)undo();
    if (is_permission_refusal(ctx.refusal)) return err(network_admin_required(why));
    return failed(why);
  };
  std::vector<nlohmann::json> records;
  if (journaled) {
    records = std::move(prepared->records);
    // Another program may have rewritten resolv.conf since the preparation: what it wrote is
    // what the undo puts back.
    for (const auto& record : records) {
      if (record.value("op", std::string()) != "resolv_conf") continue;
      if (auto b = refresh_resolv_conf_backup(record.value("path", std::string()), record.value("backup", std::string()));
          !b) {
        return give_up(b.error());
      }
    }
  } else {
    // The whole plan goes to disk in one write before its first change: one wait for the disk
    // instead of one per change. An undo then also takes back changes that were never made,
    // which it does without fault. Nothing the plan changes is read by a later preparation, so
    // all of them can read the system before the first change.
    records = std::move(reading->plan);
    for (auto& record : records) {
      if (auto r = prepare_change(ctx, record); !r) return give_up(r.error());
    }
    Journal journal(journal_path(settings_));
    if (auto j = journal.append_all(records); !j) return give_up("journal: " + j.error().message());
  }
  for (std::size_t step = 0; step < records.size(); ++step) {
    if (stop_requested && stop_requested()) {
      log().write(oslog::Type::kDefault, "applying network settings stopped after " + std::to_string(step) + " of " +
                                             std::to_string(records.size()) + " changes: the tunnel is stopping");
      (void)undo();
      return err(settings_error(kNetworkSettingsCanceled, "the tunnel is stopping"));
    }
    if (settings_.step_hook) settings_.step_hook(step, StepPhase::kJournaled);
    if (auto r = make_change(ctx, records[step]); !r) return give_up(r.error());
    if (settings_.step_hook) settings_.step_hook(step, StepPhase::kDone);
  }
  log().write(oslog::Type::kDefault, "network settings applied on " + interface.name + " (" +
                                         std::to_string(records.size()) + " changes, DNS by " +
                                         (resolved ? "systemd-resolved" : "resolv.conf") + ")");
  following_ =
      std::make_unique<Following>(Following{interface, reading->families, std::move(*reading->events), {}, {}, nullptr});
  note_refused(reading->refused, following_->refused_logged);
  for (const auto& record : records) {
    if (is_local_network_rule(record, settings_)) {
      following_->local.insert(LocalNetwork{record["family"] == 6 ? AF_INET6 : AF_INET,
                                            record["destination"].get<std::string>(), record["prefix"].get<int>()});
    } else if (record.value("op", std::string()) == "resolv_conf") {
      // Made just now from this very record, so its servers read back.
      const std::vector<IpAddress> servers = record_servers(record).value_or(std::vector<IpAddress>{});
      auto watch = ResolvConfWatch::start(record["path"].get<std::string>(), record["backup"].get<std::string>(),
                                          servers, settings_.resolv_conf_watch,
                                          journaled ? std::move(prepared->dns_watch) : nullptr);
      if (watch) {
        following_->dns = std::move(*watch);
      } else {
        log().write(oslog::Type::kError, "resolv.conf is not watched: " + watch.error());
      }
    }
  }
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
