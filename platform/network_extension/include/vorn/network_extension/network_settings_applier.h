// Applies a provider's tunnel network settings to the system and takes them back:
//
//   * the interface: its IPv4 addresses, MTU, link up;
//   * a routing table of ours with the included routes over the interface, each backed by an
//     `unreachable` route of the same prefix, and an `unreachable` IPv6 default: IPv6 fails
//     at once instead of leaving outside, and so does IPv4 while the interface is down or gone
//     (the kernel takes the routes over it away), until the provider's stop or its clean-up;
//   * rules, in this order: marked sockets → main; each excluded range → main; each local
//     network (the prefix of an address on a link that is up, within the private and
//     link-local ranges and no wider than the range) → main; everything not marked → our
//     table. Main is consulted for nothing else, so that routes pushed into it by the local
//     network (DHCP's classless static routes) or an address with a wide mask cannot draw
//     traffic out of the tunnel; the local networks are followed as links and addresses change;
//   * DNS through systemd-resolved when it manages the resolver configuration, else by
//     rewriting resolv.conf (its bytes, mode, owner and symlink kept and restored exactly), and
//     writing it again when another program rewrites it while the settings are in force
//     (what that program wrote last is what returns on undo; one that keeps putting its file
//     back is answered ever more slowly, with one log line per fight);
//   * the proxies as files in the state directory (proxy.pac, proxy.env).
//
// Every change is first written to a journal in the state directory and flushed, then made:
// an undo after a crash (even in the middle of an apply) takes back all of it, undo is
// idempotent, and an apply first takes back what a journal left from before. Rules, routes
// and addresses carry a protocol number of ours, so a clean-up finds them without a journal.
//
//   SystemSettingsApplier applier(ApplierSettings{.state_directory = "/run/vornvpn"});
//   auto ok = applier.apply(settings, flow->interface());     // a ProviderError on failure
//   ...
//   applier.undo();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/network_extension/provider_error.h"
#include "vorn/network_extension/resolved_client.h"
#include "vorn/network_extension/tun_packet_flow.h"
#include "vorn/network_extension/tunnel_network_settings.h"
#include "vorn/result.h"

namespace vorn::ne {

enum class DnsBackend : std::uint8_t {
  kAutomatic,   // resolved when resolv.conf points into its runtime directory, else resolv.conf
  kResolved,
  kResolvConf,
};

enum class StepPhase : std::uint8_t { kJournaled, kDone };

// How our resolv.conf is kept against another program that rewrites it. Its first rewrite is
// answered at once; a program that keeps putting its own file back is answered after a wait
// that doubles from `first_backoff` up to `max_backoff` with each further rewrite, until ours
// has stood for `calm` (then the next rewrite is answered at once again, with a log line).
struct ResolvConfWatchSettings {
  std::chrono::milliseconds first_backoff{250};
  std::chrono::milliseconds max_backoff{4000};
  std::chrono::milliseconds calm{10000};
};

// The most of a resolver configuration file that is read: a few lines are what it holds, and
// a larger one (or whatever is not a regular file) is refused rather than read on into memory.
inline constexpr std::size_t kResolvConfMaxSize = 64 * 1024;
// The most name servers that our resolv.conf names: as many as the system's resolver uses
// (glibc's MAXNS); it ignores the lines after them. With each server an address, ours stays
// far within kResolvConfMaxSize, so that the restore can always read it back.
inline constexpr std::size_t kResolvConfMaxServers = 3;

struct ApplierSettings {
  // Journal, resolv.conf backup and proxy files.
  std::filesystem::path state_directory = "/run/vornvpn";
  std::uint32_t fwmark = 0x766e;  // the mark of sockets that bypass the tunnel
  std::uint32_t table = 0x766e;   // our routing table
  std::uint32_t marked_priority = 20000;
  std::uint32_t excluded_priority = 20001;
  std::uint32_t local_networks_priority = 20002;
  std::uint32_t tunnel_priority = 20003;
  std::uint8_t route_protocol = 201;  // on our rules, routes and addresses
  DnsBackend dns_backend = DnsBackend::kAutomatic;
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  ResolvConfWatchSettings resolv_conf_watch;
  std::filesystem::path resolved_runtime_directory = "/run/systemd/resolve";
  std::filesystem::path resolvectl = "/usr/bin/resolvectl";
  // Test seam: called around every journaled change (step counts from 0).
  std::function<void(std::size_t step, StepPhase phase)> step_hook;
};

// Whether the tunnel is to stop: asked by an apply between its changes.
using StopRequested = std::function<bool()>;

class NetworkSettingsApplier {
 public:
  virtual ~NetworkSettingsApplier() = default;
  // Replaces whatever was applied before with `settings` on `interface`. On failure what
  // was done of it is taken back, and the error says why (invalid or failed settings). Once
  // `stop_requested` (if given) says so between two changes, it takes back what it made and
  // fails as canceled: a stop need not wait for the rest of a long apply.
  virtual Result<void, ProviderError> apply(const TunnelNetworkSettings& settings, const TunnelInterface& interface,
                                            const StopRequested& stop_requested) = 0;
  Result<void, ProviderError> apply(const TunnelNetworkSettings& settings, const TunnelInterface& interface) {
    return apply(settings, interface, {});
  }
  // Does ahead what an apply of the same settings would do before its first change (reading
  // the system, taking back what an earlier run left, the journal on disk), so that the apply
  // itself only makes the changes. Nothing changes before the apply; an apply of other
  // settings, or of a system that changed since, goes the whole way. None by default.
  virtual Result<void, std::string> prepare(const TunnelNetworkSettings& settings, const TunnelInterface& interface) {
    (void)settings;
    (void)interface;
    return {};
  }
  // Takes everything back; fine to call again, or when nothing was applied.
  virtual Result<void, std::string> undo() = 0;
  // What the applied settings follow while they are in force: descriptors that become
  // readable when the system changes under them, and the step that catches up with those
  // changes (called when one is readable). None by default.
  virtual std::vector<int> watched_descriptors() const { return {}; }
  virtual void follow_changes() {}
};

class SystemSettingsApplier final : public NetworkSettingsApplier {
 public:
  // `resolved` stands in for systemd-resolved (tests); none: resolvectl.
  explicit SystemSettingsApplier(ApplierSettings settings, std::unique_ptr<ResolvedClient> resolved = nullptr);
  ~SystemSettingsApplier() override;

  using NetworkSettingsApplier::apply;
  Result<void, ProviderError> apply(const TunnelNetworkSettings& settings, const TunnelInterface& interface,
                                    const StopRequested& stop_requested) override;
  Result<void, std::string> prepare(const TunnelNetworkSettings& settings, const TunnelInterface& interface) override;
  Result<void, std::string> undo() override;
  std::vector<int> watched_descriptors() const override;
  void follow_changes() override;

 private:
  struct Following;
  struct Planned;

  void follow_local_networks();

  ApplierSettings settings_;
  std::unique_ptr<ResolvedClient> resolved_;
  // The interface of the last apply: the only one whose changes an undo takes back.
  std::optional<TunnelInterface> interface_;
  std::unique_ptr<Following> following_;  // while settings are in force
  std::unique_ptr<Planned> prepared_;     // journaled, not yet made
};

// Takes back what a provider that is gone left behind: its journal when there is one, and
// every rule, route and address with our protocol number, the resolv.conf backup and the
// proxy files in any case. Only what we make is touched: a journal record that names another
// file, an unmarked rule or route, or an interface (ours went with the provider) is skipped
// and logged. The caller holds the tunnel lock.
Result<void, std::string> undo_network_settings(const ApplierSettings& settings,
                                                ResolvedClient* resolved = nullptr);

}  // namespace vorn::ne
