// The tunnel preferences as this platform keeps them: the application's tunnel
// configurations in one private JSON file, and one session that runs the packet-tunnel
// provider program `vornvpn-tunnel` from the application's own directory.
//
// There is one provider session for all configurations, so two providers never run at
// once; a configuration's session is that session while it runs the configuration's tunnel.
// A configuration that is not (or no longer) in the file has the status invalid and cannot
// be started, nor can a disabled one. Removing a configuration stops its tunnel.
//
//   auto preferences = std::make_shared<SystemTunnelPreferences>(
//       system_tunnel_settings(app_dir, runtime_dir));
//   TunnelManager manager(preferences);
#pragma once

#include <filesystem>
#include <memory>

#include "vorn/network_extension/tunnel_session.h"
#include "vorn/vpn_kit/tunnel_preferences.h"

namespace vorn::vpn_kit {

inline constexpr const char* kProviderProgram = "vornvpn-tunnel";

struct SystemTunnelSettings {
  // {"configurations": [{"identifier": ..., "enabled": ..., ...}, ...]}, mode 0600.
  std::filesystem::path preferences_file;
  // The provider program, its command line and every timing of its launch and stop.
  ne::TunnelSessionSettings session;
};

// $XDG_CONFIG_HOME/vornvpn/tunnel-preferences.json (else under ~/.config).
std::filesystem::path default_tunnel_preferences_file();

// The application's own settings: the provider beside the host program in `app_dir` (never
// looked up on a search path), its control socket under the private `runtime_dir`, and no
// launch when the provider could not get CAP_NET_ADMIN.
SystemTunnelSettings system_tunnel_settings(const std::filesystem::path& app_dir,
                                            const std::filesystem::path& runtime_dir);

class SystemTunnelPreferences : public TunnelPreferences {
 public:
  explicit SystemTunnelPreferences(SystemTunnelSettings settings);
  // Stops a running provider and waits for it, as shut_down() does.
  ~SystemTunnelPreferences() override;

  Result<Configurations, SystemError> load_all() override;
  Result<void, SystemError> save(TunnelConfiguration& configuration) override;
  Result<void, SystemError> remove(TunnelConfiguration& configuration) override;
  std::shared_ptr<TunnelConfiguration> create(const NewTunnelConfiguration& settings) override;
  void observe_status(StatusObserver observer) override;
  void shut_down() override;

  // What the preferences share with the configurations they hand out: the file, the
  // session and the status observer (defined in the source).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::vpn_kit
