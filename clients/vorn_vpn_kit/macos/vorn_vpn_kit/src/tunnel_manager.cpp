/*
 * Drives one system VPN configuration for requests made on the calling thread. Blocking preference
 * and session calls run on a single-threaded pool, and their results come back through the handoff
 * poster before manager_ is touched or a report is made. The constructor subscribes to status
 * changes and loads any existing configuration in the background; handle_status_change turns
 * status changes into StateReport values for on_state_changed_. start_vpn parses the JSON config,
 * ensure_manager finds, enables or creates the configuration, and start_with starts the tunnel,
 * while stop_vpn and send_message act only on the cached manager_.
 */
#include "vorn/vpn_kit/tunnel_manager.h"

#include <QThreadPool>

#include "main_thread_handoff.h"
#include "vorn/format.h"
#include "vorn/oslog/oslog.h"

namespace vorn::vpn_kit {
namespace {

const oslog::Log& log() {
  static const oslog::Log instance("com.dorvex.vpn1", "TunnelManager");
  return instance;
}

// Plain reports carry no error type or detail; failed() keeps the Disconnected state but fills
// both.
const StateReport kDisconnected{"Disconnected", std::nullopt, std::nullopt};
const StateReport kConnected{"Connected", std::nullopt, std::nullopt};

StateReport failed(std::string type, std::string detail) {
  return StateReport{"Disconnected", std::move(type), std::move(detail)};
}

// Admin-required errors get their own type so the receiver can tell them apart from
// GenericCreateTunError.
StateReport admin_required(const TunnelError& error) { return failed("AdminRequired", error.description); }

}  // namespace

// Returns the single stored configuration, or null when loading fails, nothing is stored, or more
// than one is stored. In the last case every stored configuration is removed, so two leftovers
// yield null now and a fresh create on the next load_or_create_manager.
std::shared_ptr<TunnelConfiguration> load_existing_manager(TunnelPreferences& preferences) {
  auto all = preferences.load_all();
  if (!all || all->empty()) return nullptr;
  if (all->size() == 1) return all->front();
  for (const auto& configuration : *all) {
    // A failed removal changes nothing here: the next load tries again.
    (void)preferences.remove(*configuration);
  }
  return nullptr;
}

// Prefers the existing configuration, enabling and saving it if it is disabled; otherwise creates
// one from settings, saves it and reloads. A failed create gives a default SystemError, and a
// failed save passes its own error on.
Result<std::shared_ptr<TunnelConfiguration>, SystemError> load_or_create_manager(
    TunnelPreferences& preferences, const NewTunnelConfiguration& settings) {
  if (auto existing = load_existing_manager(preferences)) {
    if (existing->enabled()) return existing;
    existing->set_enabled(true);
    if (auto saved = preferences.save(*existing); !saved) return err(std::move(saved).error());
    return existing;
  }
  auto fresh = preferences.create(settings);
  if (!fresh) return err(SystemError());
  if (auto saved = preferences.save(*fresh); !saved) return err(std::move(saved).error());
  // What the preferences hold now, not the object that was saved, is what later loads see.
  if (auto loaded = load_existing_manager(preferences)) return loaded;
  // Reached when the reload after a successful save finds no configuration, or more than one.
  return err(SystemError());
}

TunnelManager::TunnelManager(std::shared_ptr<TunnelPreferences> preferences,
                             NewTunnelConfiguration new_configuration)
    : preferences_(std::move(preferences)),
      new_configuration_(std::move(new_configuration)),
      worker_(std::make_unique<QThreadPool>()),
      handoff_(std::make_unique<MainThreadHandoff>()) {
  // One worker thread keeps the background steps in the order they were asked for.
  worker_->setMaxThreadCount(1);
  // Status changes go through the same poster as worker results, so handle_status_change and
  // report run where the other results are handled.
  preferences_->observe_status(
      [this, post = handoff_->poster()](TunnelStatus status, const std::optional<TunnelError>& error) {
        post([this, status, error] { handle_status_change(status, error); });
      });
  // The initial load only fills manager_. A failed or ambiguous load leaves it null, and
  // ensure_manager loads or creates the configuration later.
  worker_->start([preferences = preferences_, post = handoff_->poster(), this] {
    auto existing = load_existing_manager(*preferences);
    post([this, existing = std::move(existing)] { manager_ = existing; });
  });
}

// Status callbacks are stopped and the handoff dropped before blocking on queued worker tasks,
// which capture this.
TunnelManager::~TunnelManager() {
  preferences_->observe_status({});
  handoff_.reset();
  worker_->waitForDone();
}

void TunnelManager::report(StateReport report) {
  if (on_state_changed_) on_state_changed_(report);
}

// Uses the cached manager_ at once when it is enabled and its session's status is not kInvalid.
// Otherwise it loads or creates the configuration on the worker and calls then on the posted side,
// replacing manager_ only on success.
void TunnelManager::ensure_manager(std::function<void(Result<Configuration, SystemError>)> then) {
  if (manager_ && manager_->enabled()) {
    const TunnelSession* session = manager_->session();
    if (session && session->status() != TunnelStatus::kInvalid) {
      then(manager_);
      return;
    }
  }
  worker_->start([preferences = preferences_, settings = new_configuration_,
                  post = handoff_->poster(), this, then = std::move(then)] {
    auto found = load_or_create_manager(*preferences, settings);
    post([this, found = std::move(found), then] {
      if (found) manager_ = *found;
      then(found);
    });
  });
}

void TunnelManager::start_vpn(std::string_view config_json) {
  auto config = parse_vpn_config(config_json);
  if (!config) {
    report(failed("VpnConfigParseFailed", "Invalid JSON"));
    return;
  }
  ensure_manager([this, config = std::move(*config)](const Result<Configuration, SystemError>& found) {
    // A failed lookup and a configuration without a session take the same error path.
    const Configuration configuration = found ? *found : nullptr;
    if (!configuration || !configuration->session()) {
      // The user can do something about a directory that cannot be written: it is named.
      const std::string why = found ? std::string() : found.error();
      report(failed("GenericCreateTunError",
                    why.empty() ? std::string("Failed to create VPN manager") : "Failed to create VPN manager: " + why));
      return;
    }
    auto built = build_start_options(config);
    // Keys dropped for a wrong kind or range are only logged; the start goes ahead with the rest.
    for (const auto& key : built.left_out) {
      log().write(oslog::Type::kError,
                  vorn::format("start option {} left out: wrong kind of value or out of range", key));
    }
    start_with(configuration, std::move(built.options));
  });
}

// A successful start reports nothing here, because Connected arrives later through the status
// observer. Only a refused start is reported, with admin-required errors kept apart from the rest.
void TunnelManager::start_with(const Configuration& configuration, StartOptions options) {
  worker_->start([configuration, options = std::move(options), post = handoff_->poster(), this] {
    auto started = configuration->session()->start_tunnel(options);
    if (started) return;
    post([this, error = std::move(started).error()] {
      report(ne::is_network_admin_required(error) ? admin_required(error)
                                                  : failed("GenericCreateTunError", error.description));
    });
  });
}

void TunnelManager::stop_vpn() {
  // With no manager, no session, or a session already invalid or disconnected, Disconnected is
  // reported directly instead of waiting for a status change.
  TunnelSession* session = manager_ ? manager_->session() : nullptr;
  const TunnelStatus status = session ? session->status() : TunnelStatus::kInvalid;
  if (status == TunnelStatus::kInvalid || status == TunnelStatus::kDisconnected) {
    report(kDisconnected);
    return;
  }
  // The lambda holds its own shared_ptr to the configuration, so it stays alive on the worker even
  // if manager_ is replaced.
  worker_->start([configuration = manager_] { configuration->session()->stop_tunnel(); });
}

void TunnelManager::send_message(std::string_view text) {
  TunnelSession* session = manager_ ? manager_->session() : nullptr;
  // Messages are dropped silently unless the session is Connected.
  if (!session || session->status() != TunnelStatus::kConnected) return;
  worker_->start([configuration = manager_, text = std::string(text)] {
    auto sent = configuration->session()->send_provider_message(text);
    if (!sent) {
      log().write(oslog::Type::kError,
                  vorn::format("sendProviderMessage failed: {}", sent.error()));
    }
  });
}

// Transitional states report nothing, so the receiver sees only Connected, or Disconnected with an
// optional error.
void TunnelManager::handle_status_change(TunnelStatus status, const std::optional<TunnelError>& error) {
  switch (status) {
    case TunnelStatus::kInvalid:
    case TunnelStatus::kDisconnected:
      // A run that the provider ended with an error (a start that failed before Connected,
      // or an engine that ended while up) says why, so that the user is not left with a
      // plain "Disconnected".
      if (!error) {
        report(kDisconnected);
      } else if (ne::is_network_admin_required(*error)) {
        report(admin_required(*error));
      } else {
        report(failed("GenericCreateTunError", error->description));
      }
      break;
    case TunnelStatus::kConnected:
      report(kConnected);
      break;
    case TunnelStatus::kConnecting:
    case TunnelStatus::kReasserting:
    case TunnelStatus::kDisconnecting:
      break;
  }
}

}  // namespace vorn::vpn_kit
