#include "vorn/tunnel_provider/provider_main.h"

#include <nlohmann/json.hpp>

#include "brimlet/proxy/direct_socket.h"
#include "brimlet/proxy/hysteria/install_tunnel_client.h"
#include "brimlet/resolver.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/extension_runner.h"
#include "vorn/network_extension/root_directory.h"
#include "vorn/network_extension/socket_marker.h"
#include "vorn/network_extension/tunnel_lock.h"
#include "vorn/tunnel_provider/packet_tunnel_provider.h"
#include "vorn/tunnel_provider/pre_tunnel_resolver.h"
#include "vorn/tunnel_provider/provider_log.h"
#include "vorn/tunnel_provider/secure_start.h"

namespace vorn::tunnel_provider {

ne::ApplierSettings applier_settings(const std::filesystem::path& state_directory) {
  ne::ApplierSettings a;
  a.state_directory = state_directory;
  return a;
}

namespace {

Result<void, std::string> install_engine_hooks(const CommandLine& c, std::uint32_t mark) {
  // Read now, before the tunnel's DNS settings replace the resolver configuration.
  auto servers = name_servers_in_force();
  if (!servers) return err("the resolver configuration in force cannot be read: " + servers.error());
  brimlet::set_socket_protector(ne::SocketMarker(mark));
  PreTunnelResolverSettings resolver;
  resolver.servers = std::move(*servers);
  resolver.mark = mark;
  brimlet::set_system_resolver(PreTunnelResolver(std::move(resolver)));
  brimlet::hysteria::TunnelClientSettings tunnel;
  // Read while the tunnel interface is made and the engine is built, not before its first flight.
  tunnel.verifier = brimlet::hysteria::NodeCertificateVerifier::system_read_ahead();
  tunnel.dns_resolver = c.api_resolver;
  brimlet::hysteria::install_tunnel_client(std::move(tunnel));
  return {};
}

std::optional<ne::TunnelOptions> read_options_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) {
    provider_log("cannot read " + file.string() + ": " + text.error().message(), oslog::Type::kError);
    return std::nullopt;
  }
  nlohmann::json object = nlohmann::json::parse(*text, nullptr, false);
  if (!object.is_object()) {
    provider_log(file.string() + " does not hold a JSON object", oslog::Type::kError);
    return std::nullopt;
  }
  return ne::options_from_json(object);
}

}  // namespace

int run_provider(const CommandLine& c, const std::filesystem::path& executable_directory, UniqueFd control) {
  // The state directory is made readable for everyone before the private stores below it
  // are: the proxy files in it are for the machine's applications.
  if (c.user_started) {
    // Root's rights on a user's word: only directories that are root's alone, so that
    // nothing the user placed is read or written by us.
    if (auto made = ne::make_root_directory(c.state_directory); !made) {
      provider_log("state directory refused: " + made.error(), oslog::Type::kError);
      return 1;
    }
    if (auto checked = ne::check_root_directory(executable_directory); !checked) {
      provider_log("asset directory refused: " + checked.error(), oslog::Type::kError);
      return 1;
    }
  } else if (auto made = create_directories(c.state_directory, 0755); !made) {
    provider_log("state directory " + c.state_directory.string() + ": " + made.error().message(), oslog::Type::kError);
    return 1;
  }
  const ne::ApplierSettings network = applier_settings(c.state_directory);
  if (c.mode == CommandLine::Mode::kCleanup) {
    // Begun on a user's word, it runs to its end: a clean-up cut short leaves what it had
    // not yet put back.
    if (c.user_started) ignore_stop_signals();
    // A live provider's settings are its own to undo.
    auto lock = ne::TunnelLock::take(c.state_directory);
    if (!lock) {
      provider_log("clean-up refused: " + lock.error().description + "; nothing was changed", oslog::Type::kError);
      return 1;
    }
    auto undone = ne::undo_network_settings(network);
    if (!undone) {
      provider_log("clean-up failed: " + undone.error(), oslog::Type::kError);
      return 1;
    }
    provider_log("clean-up done", oslog::Type::kDefault);
    return 0;
  }

  ne::ExtensionLaunch launch;
  if (c.mode == CommandLine::Mode::kOptionsFile) {
    launch.options = read_options_file(c.options_file);
    if (!launch.options) return 2;
  } else {
    launch.control = std::move(control);
    launch.control_socket = c.control_socket;
    launch.owner_uid = c.owner_uid;
  }
  launch.network = network;
  if (auto hooked = install_engine_hooks(c, network.fwmark); !hooked) {
    launch.refused = ne::settings_error(ne::kNetworkSettingsFailed, hooked.error());
  }

  ProviderSettings settings;
  settings.asset_directory = c.asset_directory.empty() ? executable_directory : c.asset_directory;
  settings.store = StoreLocations::in(c.state_directory);
  settings.keep_options = !c.user_started;
  settings.privileged_proxy_ports = !c.user_started;
  settings.tunnel_table = network.table;
  BrimletEngine engine;
  PacketTunnelProvider provider(settings, engine);
  const int code = ne::run_extension(provider, std::move(launch));
  if (provider.engine_running()) {
    // The runner stopped waiting for the engine and has undone the settings; nothing of the
    // provider may be torn down under the engine's feet.
    provider_log("the engine did not stop in time: exiting without it", oslog::Type::kError);
    oslog::flush_stderr_mirror();
    ::_exit(code == 0 ? 1 : code);
  }
  return code;
}

}  // namespace vorn::tunnel_provider
