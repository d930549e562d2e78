/*
 * Keeps the application's tunnel configurations as entries of one JSON file and drives one shared
 * provider session. The preferences and every SystemConfiguration they hand out hold the same
 * Shared object: settings, file and session, plus, under one mutex, the identifiers known to be
 * stored, the identifier that claimed the session and the status observer. Configurations are
 * snapshots of file records whose session calls reach Shared with their identifier, so status,
 * stop and send act only for the claiming configuration. load_all replaces the known identifiers,
 * save and remove adjust them after the file changes, and session events reach the observer
 * through on_status.
 */
#include "vorn/vpn_kit/system_tunnel_preferences.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn/defaults/json_file.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/provider_privilege.h"
#include "vorn/oslog/oslog.h"
#include "vorn/user_dirs.h"
#include "vorn/uuid.h"

namespace vorn::vpn_kit {
namespace {

using Json = nlohmann::json;

// Built on first use and shared by every log line in this file.
const oslog::Log& log() {
  static const oslog::Log instance("com.dorvex.vpn1", "TunnelPreferences");
  return instance;
}

// A start refused over the configuration, in the system's own domain and codes.
constexpr const char* kVpnErrorDomain = "NEVPNErrorDomain";
enum VpnErrorCode : std::int64_t {
  kConfigurationInvalid = 1,
  kConfigurationDisabled = 2,
  kConfigurationReadWriteFailed = 5,
};

TunnelError refused(VpnErrorCode code, std::string description) {
  return TunnelError{kVpnErrorDomain, code, std::move(description)};
}

constexpr const char* kInvalid = "The tunnel configuration is invalid";
constexpr const char* kDisabled = "The tunnel configuration is disabled";
constexpr const char* kNotRunning = "The tunnel is not running";

// One configuration as the file keeps it.
struct Record {
  std::string identifier;
  std::string localized_description;
  std::string provider_bundle_identifier;
  std::string server_address;
  bool exclude_local_networks = true;
  // An entry without a boolean "enabled" reads as disabled, and one without
  // "exclude_local_networks" as excluding them, both here and in record_from_json.
  bool enabled = false;
};

Json to_json(const Record& r) {
  return Json{{"identifier", r.identifier},
              {"localized_description", r.localized_description},
              {"provider_bundle_identifier", r.provider_bundle_identifier},
              {"server_address", r.server_address},
              {"exclude_local_networks", r.exclude_local_networks},
              {"enabled", r.enabled}};
}

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing key or a value of another kind reads as empty text; "identifier": 5 therefore drops
  // the entry in record_from_json.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const Json& object, const char* key, bool otherwise) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

// Only an entry with an identifier can be saved over or removed again.
std::optional<Record> record_from_json(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  Record r;
  r.identifier = text_of(entry, "identifier");
  if (r.identifier.empty()) return std::nullopt;
  r.localized_description = text_of(entry, "localized_description");
  r.provider_bundle_identifier = text_of(entry, "provider_bundle_identifier");
  r.server_address = text_of(entry, "server_address");
  r.exclude_local_networks = flag_of(entry, "exclude_local_networks", true);
  r.enabled = flag_of(entry, "enabled", false);
  return r;
}

Json& configurations_of(Json& file) {
  // Used only inside file updates: a missing or non-array "configurations" becomes an empty array,
  // so the edit that follows always has a list to work on.
  if (!file.contains("configurations") || !file["configurations"].is_array()) {
    file["configurations"] = Json::array();
  }
  return file["configurations"];
}

bool same_identifier(const Json& entry, const std::string& identifier) {
  // Non-object entries never match, so save appends beside them and remove leaves them in place.
  return entry.is_object() && text_of(entry, "identifier") == identifier;
}

TunnelStatus status_from_session(ne::TunnelStatus status) {
  switch (status) {
    case ne::TunnelStatus::kDisconnected: return TunnelStatus::kDisconnected;
    case ne::TunnelStatus::kConnecting: return TunnelStatus::kConnecting;
    case ne::TunnelStatus::kConnected: return TunnelStatus::kConnected;
    case ne::TunnelStatus::kDisconnecting: return TunnelStatus::kDisconnecting;
  }
  // Any session status the switch does not list reads as invalid; kReasserting is never produced
  // here.
  return TunnelStatus::kInvalid;
}

}  // namespace

// settings is declared first, so it has been moved in before file and session are built from it.
// The session's callback captures this, which stays valid because Shared holds a mutex and so can
// be neither copied nor moved.
struct SystemTunnelPreferences::Shared {
  explicit Shared(SystemTunnelSettings s)
      : settings(std::move(s)),
        file(settings.preferences_file, 0600, log()),
        session(std::make_unique<ne::TunnelSession>(settings.session,
                                                    [this](const ne::StatusEvent& e) { on_status(e); })) {}

  // The preferences' folder, $XDG_CONFIG_HOME/vornvpn, is this user's alone, as every folder
  // of ours is: made 0700, and refused when a link, a file or another user's folder stands
  // in its place, so that nothing is read or written through it.
  std::filesystem::path folder() const { return settings.preferences_file.parent_path(); }
  Result<void, DirectoryRefusal> folder_ready() const { return make_private_directory(folder()); }

  Result<std::vector<Record>, SystemError> read() const {
    // Nothing saved yet: the folder is made by the first save.
    struct stat st {};
    // Only a missing folder counts as nothing saved, and reading never creates it. Any other lstat
    // failure goes on to folder_ready, which reports it.
    if (::lstat(folder().c_str(), &st) != 0 && errno == ENOENT) return std::vector<Record>{};
    if (auto ready = folder_ready(); !ready) return err(SystemError(ready.error().message()));
    auto text = read_file(settings.preferences_file);
    if (!text) {
      // A missing file in an existing folder is likewise an empty list.
      if (text.error() == std::errc::no_such_file_or_directory) return std::vector<Record>{};
      return err(SystemError("cannot read " + settings.preferences_file.string() + ": " + text.error().message()));
    }
    // Parsed without exceptions, so malformed text yields a discarded value, which is not an
    // object. An object without "configurations" has no records; a non-object, or an object whose
    // "configurations" is not an array, is refused.
    const Json all = Json::parse(*text, nullptr, false);
    const Json* entries = nullptr;
    if (all.is_object()) {
      auto it = all.find("configurations");
      if (it == all.end()) return std::vector<Record>{};
      if (it->is_array()) entries = &*it;
    }
    if (entries == nullptr) {
      return err(SystemError(settings.preferences_file.string() + " is not a tunnel preferences file"));
    }
    std::vector<Record> records;
    // Kept records stay in file order, which load_all passes on.
    for (const auto& entry : *entries) {
      if (auto r = record_from_json(entry)) {
        records.push_back(std::move(*r));
      } else {
        log().write(oslog::Type::kError, "skipping a tunnel configuration without an identifier");
      }
    }
    return records;
  }

  TunnelStatus status_of(const std::string& identifier) const {
    {
      std::lock_guard lock(mutex);
      // An identifier counts as stored only once load_all or save has recorded it, so a
      // configuration from create is invalid until saved.
      if (stored.count(identifier) == 0) return TunnelStatus::kInvalid;
      // Only the configuration that claimed the session sees the session's status; every other
      // stored one is disconnected.
      if (running != identifier) return TunnelStatus::kDisconnected;
    }
    // Asked after releasing the lock, so the session call never runs while mutex is held.
    return status_from_session(session->status());
  }

  Result<void, TunnelError> start(const std::string& identifier, const StartOptions& options) {
    auto records = read();
    if (!records) return err(refused(kConfigurationReadWriteFailed, std::move(records).error()));
    auto found = std::find_if(records->begin(), records->end(),
                              [&](const Record& r) { return r.identifier == identifier; });
    // The file is read afresh, so its enabled flag decides, not the caller's snapshot. A
    // configuration removed from the file meanwhile is refused as invalid.
    if (found == records->end()) return err(refused(kConfigurationInvalid, kInvalid));
    if (!found->enabled) return err(refused(kConfigurationDisabled, kDisabled));
    // Claimed before the launch, so that the launch's first event already belongs to this
    // configuration; given back when nothing was launched.
    std::string previous;
    {
      std::lock_guard lock(mutex);
      previous = std::exchange(running, identifier);
    }
    auto started = session->start(options);
    if (!started) {
      std::lock_guard lock(mutex);
      // Only a failed start gives the claim back; after a successful start the identifier stays in
      // running even once the tunnel ends.
      running = std::move(previous);
      return err(std::move(started).error());
    }
    return {};
  }

  bool runs(const std::string& identifier) const {
    std::lock_guard lock(mutex);
    return running == identifier;
  }

  void stop(const std::string& identifier) {
    // A stop asked for by any other configuration leaves the session alone.
    if (runs(identifier)) session->stop();
  }

  Result<void, SystemError> send(const std::string& identifier, std::string_view message) {
    if (!runs(identifier)) return err(SystemError(kNotRunning));
    auto sent = session->send_provider_message(std::string(message));
    // Only the session error's description crosses into the SystemError.
    if (!sent) return err(SystemError(sent.error().description));
    return {};
  }

  // On the session's thread.
  void on_status(const ne::StatusEvent& event) {
    std::string line = "tunnel " + std::string(ne::status_name(event.status));
    if (event.error) line += ": " + event.error->to_string();
    log().write(event.error ? oslog::Type::kError : oslog::Type::kDefault, line);
    // The observer is copied under the lock and called after it is released. observe_status can
    // therefore replace it meanwhile, and the observer may call back into Shared, whose methods
    // take the same lock.
    StatusObserver copy;
    {
      std::lock_guard lock(mutex);
      copy = observer;
    }
    if (copy) copy(status_from_session(event.status), event.error);
  }

  void shut_down() {
    // There is nothing to stop when the session reports disconnected and a zero-length wait
    // confirms it.
    if (session->status() == ne::TunnelStatus::kDisconnected &&
        session->wait_until_disconnected(std::chrono::milliseconds(0))) {
      return;
    }
    log().write(oslog::Type::kDefault, "stopping the tunnel before quitting");
    session->stop();
    const auto& s = settings.session;
    // Every step of a stop has its own limit; this only guards against a session that hangs.
    const auto limit =
        s.connect_timeout + s.stop_grace + s.term_grace + s.end_timeout + s.cleanup_timeout + std::chrono::seconds(5);
    // A stop that outlasts the limit is logged, and shut_down returns anyway.
    if (!session->wait_until_disconnected(limit)) {
      log().write(oslog::Type::kError, "the tunnel did not stop before quitting");
    }
  }

  SystemTunnelSettings settings;
  defaults::JsonFile file;
  mutable std::mutex mutex;
  // Filled by load_all and save, and emptied of an identifier by remove; status_of reads it.
  std::set<std::string> stored;  // identifiers in the file as far as this process knows
  std::string running;           // whose tunnel the session runs or last ran
  StatusObserver observer;
  // Declared last, so it goes first: its destructor stops the provider while everything its
  // events reach still exists.
  std::unique_ptr<ne::TunnelSession> session;
};

namespace {

// A configuration is a snapshot of its entry, as the platform's manager objects are; its
// session is the shared one, while that runs this configuration's tunnel.
class SystemConfiguration final : public TunnelConfiguration, public TunnelSession {
 public:
  // Holding Shared by shared_ptr keeps the file and session alive for as long as any configuration
  // exists, even after the preferences object is gone.
  SystemConfiguration(std::shared_ptr<SystemTunnelPreferences::Shared> shared, Record record)
      : shared_(std::move(shared)), record_(std::move(record)) {}

  bool enabled() const override {
    std::lock_guard lock(mutex_);
    return record_.enabled;
  }
  void set_enabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    record_.enabled = enabled;
  }
  // The configuration is its own session, so session() is never null here.
  TunnelSession* session() override { return this; }

  TunnelStatus status() const override { return shared_->status_of(record_.identifier); }
  Result<void, TunnelError> start_tunnel(const StartOptions& options) override {
    return shared_->start(record_.identifier, options);
  }
  void stop_tunnel() override { shared_->stop(record_.identifier); }
  Result<void, SystemError> send_provider_message(std::string_view message) override {
    return shared_->send(record_.identifier, message);
  }

  // Lets ours() refuse configurations made by another SystemTunnelPreferences.
  bool belongs_to(const SystemTunnelPreferences::Shared* shared) const { return shared_.get() == shared; }
  Record record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

 private:
  std::shared_ptr<SystemTunnelPreferences::Shared> shared_;
  mutable std::mutex mutex_;  // the enabled flag is set on a worker and read on the main thread
  Record record_;             // the identifier never changes
};

SystemConfiguration* ours(TunnelConfiguration& configuration, const SystemTunnelPreferences::Shared* shared) {
  auto* c = dynamic_cast<SystemConfiguration*>(&configuration);
  // Null for a foreign TunnelConfiguration or for one made by other preferences; save and remove
  // then return the invalid text.
  return c != nullptr && c->belongs_to(shared) ? c : nullptr;
}

}  // namespace

std::filesystem::path default_tunnel_preferences_file() { return user_config_dir() / "tunnel-preferences.json"; }

SystemTunnelSettings system_tunnel_settings(const std::filesystem::path& app_dir,
                                            const std::filesystem::path& runtime_dir) {
  SystemTunnelSettings settings;
  // The preferences file is the per-user default whatever app_dir is; only the provider and socket
  // paths depend on the arguments.
  settings.preferences_file = default_tunnel_preferences_file();
  settings.session.provider = app_dir / kProviderProgram;
  settings.session.socket_parent = runtime_dir;
  // The check receives the provider's path and a probe of this process.
  settings.session.preflight = [](const std::filesystem::path& provider) {
    return ne::check_network_admin(provider, ne::NetworkAdminProbe::of_this_process());
  };
  return settings;
}

SystemTunnelPreferences::SystemTunnelPreferences(SystemTunnelSettings settings)
    : shared_(std::make_shared<Shared>(std::move(settings))) {}

// Shared may outlive this object through configurations still held, but its provider is stopped
// here.
SystemTunnelPreferences::~SystemTunnelPreferences() { shut_down(); }

Result<TunnelPreferences::Configurations, SystemError> SystemTunnelPreferences::load_all() {
  auto records = shared_->read();
  if (!records) {
    log().write(oslog::Type::kError, "cannot load the tunnel configurations: " + records.error());
    return err(std::move(records).error());
  }
  Configurations configurations;
  std::set<std::string> identifiers;
  for (auto& r : *records) {
    identifiers.insert(r.identifier);
    configurations.push_back(std::make_shared<SystemConfiguration>(shared_, std::move(r)));
  }
  std::lock_guard lock(shared_->mutex);
  // The whole set is replaced, so identifiers no longer in the file stop counting as stored.
  shared_->stored = std::move(identifiers);
  return configurations;
}

Result<void, SystemError> SystemTunnelPreferences::save(TunnelConfiguration& configuration) {
  auto* c = ours(configuration, shared_.get());
  if (c == nullptr) return err(SystemError(kInvalid));
  // A copy taken under the configuration's mutex, so a concurrent set_enabled cannot change the
  // record mid-write.
  const Record record = c->record();
  if (auto ready = shared_->folder_ready(); !ready) {
    // The errno lets the UI say a system's cause in the user's language.
    const DirectoryRefusal& refusal = ready.error();
    std::string why = "cannot save the tunnel configuration in " + refusal.message();
    if (refusal.kind == DirectoryRefusal::Kind::kSystemError) {
      why += " (errno " + std::to_string(refusal.error.value()) + ")";
    }
    log().write(oslog::Type::kError, why);
    return err(SystemError(std::move(why)));
  }
  // Replaces the first entry with the same identifier, else appends; later duplicates are left
  // untouched.
  auto saved = shared_->file.update([&](Json& file) {
    auto& entries = configurations_of(file);
    for (auto& entry : entries) {
      if (same_identifier(entry, record.identifier)) {
        entry = to_json(record);
        return;
      }
    }
    entries.push_back(to_json(record));
  });
  if (!saved) {
    // The file is written beside itself and renamed into place: its directory is what must be
    // writable. The errno lets the UI say the cause in the user's language.
    const std::error_code& e = saved.error();
    std::string why = "cannot save the tunnel configuration in " +
                      shared_->settings.preferences_file.parent_path().string() + ": " + e.message();
    if (e.category() == std::generic_category() || e.category() == std::system_category()) {
      why += " (errno " + std::to_string(e.value()) + ")";
    }
    log().write(oslog::Type::kError, why);
    return err(SystemError(std::move(why)));
  }
  std::lock_guard lock(shared_->mutex);
  // Recorded only after the write succeeded, so a failed save leaves a new configuration invalid.
  shared_->stored.insert(record.identifier);
  return {};
}

Result<void, SystemError> SystemTunnelPreferences::remove(TunnelConfiguration& configuration) {
  auto* c = ours(configuration, shared_.get());
  if (c == nullptr) return err(SystemError(kInvalid));
  const std::string identifier = c->record().identifier;
  if (auto ready = shared_->folder_ready(); !ready) {
    return err(SystemError("cannot remove the tunnel configuration: " + ready.error().message()));
  }
  auto removed = shared_->file.update([&](Json& file) {
    auto& entries = configurations_of(file);
    // Every entry with the identifier is erased, duplicates included.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Json& entry) { return same_identifier(entry, identifier); }),
                  entries.end());
  });
  if (!removed) return err(SystemError("cannot remove the tunnel configuration: " + removed.error().message()));
  {
    std::lock_guard lock(shared_->mutex);
    // Forgotten before the stop, so the configuration reads as invalid from here on.
    shared_->stored.erase(identifier);
  }
  // A configuration that is gone takes its tunnel with it.
  shared_->stop(identifier);
  return {};
}

std::shared_ptr<TunnelConfiguration> SystemTunnelPreferences::create(const NewTunnelConfiguration& settings) {
  Record r;
  // Each call makes a new identifier; nothing is written until save.
  r.identifier = uuid_v4();
  r.localized_description = settings.localized_description;
  r.provider_bundle_identifier = settings.provider_bundle_identifier;
  r.server_address = settings.server_address;
  r.exclude_local_networks = settings.exclude_local_networks;
  r.enabled = settings.enabled;
  return std::make_shared<SystemConfiguration>(shared_, std::move(r));
}

void SystemTunnelPreferences::observe_status(StatusObserver observer) {
  std::lock_guard lock(shared_->mutex);
  // Installed under the mutex that on_status copies it under; an empty observer makes on_status
  // call nothing.
  shared_->observer = std::move(observer);
}

void SystemTunnelPreferences::shut_down() { shared_->shut_down(); }

}  // namespace vorn::vpn_kit
