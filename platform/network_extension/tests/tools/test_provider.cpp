// vorn-ne-test-provider: a packet-tunnel provider for the session and runner tests, standing
// where vornvpn-tunnel stands. It speaks the control protocol through the extension runner
// and writes what happens to it, one line each, to a record file.
//
//   vorn-ne-test-provider --record FILE [--behaviour B[,B...]] [--real --state-dir D
//                         --resolv-conf F [--require-mount-point] --tun NAME]
//                         --control-socket P --owner-uid U
//   vorn-ne-test-provider --record FILE [--real --state-dir D --resolv-conf F] --cleanup
//
// Behaviours: ready (default), fail-start, fail-start-admin (its settings refused for lack
// of CAP_NET_ADMIN), never-ready, exit-before-connect, no-connect, connect-late (only once its
// host has taken the control socket away), crash-when-connected, fail-when-connected (cancels
// the tunnel with an error once up), ignore-stop, become-root (installed set-uid root, it
// becomes root wholly, out of its caller's reach), cleanup-fails (its clean-up says it could
// not put everything back, in the words of kCleanupFailure). Without --real the packet flow and the
// network settings are doubles (no root needed); with it, a TUN device and the system's settings.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn/network_extension/extension_runner.h"
#include "vorn/network_extension/fake_packet_flow.h"
#include "vorn/network_extension/testing/sample_settings.h"
#include "vorn/network_extension/tunnel_session.h"
#include "vorn/oslog/oslog.h"

namespace {

using namespace vorn::ne;

constexpr const char* kCleanupFailure = "/etc/resolv.conf is a directory; the backup stays at /state/resolv.conf.backup";

std::string g_record;

void record(const std::string& line) {
  if (g_record.empty()) return;
  const std::string text = line + "\n";
  int fd = ::open(g_record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

class RecordingApplier final : public NetworkSettingsApplier {
 public:
  vorn::Result<void, ProviderError> apply(const TunnelNetworkSettings&, const TunnelInterface& i,
                                          const StopRequested&) override {
    record("apply " + i.name);
    return {};
  }
  vorn::Result<void, std::string> undo() override {
    record("undo");
    return {};
  }
};

std::vector<IPv4Route> routes_of(const std::string& cidrs) {
  std::vector<IPv4Route> out;
  std::stringstream in(cidrs);
  for (std::string piece; std::getline(in, piece, ',');) {
    auto slash = piece.find('/');
    if (slash == std::string::npos) continue;
    const int prefix = std::stoi(piece.substr(slash + 1));
    const std::uint32_t m = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    out.push_back({piece.substr(0, slash), std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." +
                                               std::to_string((m >> 8) & 255) + "." + std::to_string(m & 255)});
  }
  return out;
}

class TestProvider final : public PacketTunnelProvider {
 public:
  explicit TestProvider(std::set<std::string> behaviours) : behaviours_(std::move(behaviours)) {}

  void start_tunnel(std::optional<TunnelOptions> options, StartCompletion done) override {
    record("start " + (options ? options_to_json(*options).dump() : std::string("none")));
    packet_flow().read_packets([](PacketBatch) {});
    if (has("never-ready")) return;
    if (has("fail-start")) {
      done(ProviderError{"com.dorvex.vpn1.Tunnel", -2, "VPN connection timed out"});
      return;
    }
    if (has("fail-start-admin")) {
      done(network_admin_required("add address 10.7.0.2: Operation not permitted"));
      return;
    }
    auto finish = [this, done](std::optional<ProviderError> error) {
      if (!error && has("crash-when-connected")) {
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::raise(SIGKILL);
        }).detach();
      }
      const bool connected = !error;
      done(std::move(error));
      // After the start's completion: the runner takes the cancel after the success.
      if (connected && has("fail-when-connected")) {
        cancel_tunnel_with_error(ProviderError{"com.dorvex.vpn1.Tunnel", -3, "The tunnel engine stopped"});
      }
    };
    std::vector<IPv4Route> excluded;
    if (options) {
      if (auto it = options->find("direct_ip_cidrs"); it != options->end()) {
        if (auto* text = std::get_if<std::string>(&it->second)) excluded = routes_of(*text);
      }
    }
    set_tunnel_network_settings(testing::sample_tunnel_settings(std::move(excluded)), finish);
  }

  void handle_app_message(std::string data, MessageCompletion done) override {
    record("message " + data);
    done("echo:" + data);
  }

  void stop_tunnel(StopReason reason, std::function<void()> done) override {
    record("stop " + std::string(stop_reason_name(reason)));
    if (has("ignore-stop")) return;
    done();
  }

 private:
  bool has(const char* b) const { return behaviours_.count(b) > 0; }
  std::set<std::string> behaviours_;
};

// Whether `path` is where something is mounted (a field of /proc/self/mountinfo).
bool is_mount_point(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == path) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::oslog::configure_from_environment();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::set<std::string> behaviours;
  std::string control, tun = "vtp%d", state_dir, resolv_conf;
  uid_t owner = 0;
  bool real = false, cleanup = false, require_mount_point = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--record") {
      g_record = next();
    } else if (args[i] == "--behaviour") {
      std::stringstream in(next());
      for (std::string b; std::getline(in, b, ',');) behaviours.insert(b);
    } else if (args[i] == kControlSocketFlag) {
      control = next();
    } else if (args[i] == kOwnerUidFlag) {
      owner = static_cast<uid_t>(std::stoul(next()));
    } else if (args[i] == kCleanupFlag) {
      cleanup = true;
    } else if (args[i] == "--real") {
      real = true;
    } else if (args[i] == "--tun") {
      tun = next();
    } else if (args[i] == "--state-dir") {
      state_dir = next();
    } else if (args[i] == "--resolv-conf") {
      resolv_conf = next();
    } else if (args[i] == "--require-mount-point") {
      require_mount_point = true;
    }
  }
  if (behaviours.count("become-root") &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)) {
    std::cerr << "cannot become root\n";
    return 5;
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  record("argv " + joined);
  record("pid " + std::to_string(::getpid()));
  // Run by a test under `ip netns exec` against /etc/resolv.conf, it must find the file that
  // the namespace mounted there, never the machine's own.
  if (require_mount_point && !is_mount_point(resolv_conf)) {
    std::cerr << resolv_conf << " is not a mount point here: refusing to touch it\n";
    return 4;
  }

  ApplierSettings network;
  if (!state_dir.empty()) network.state_directory = state_dir;
  if (!resolv_conf.empty()) network.resolv_conf = resolv_conf;
  network.dns_backend = DnsBackend::kResolvConf;
  if (cleanup) {
    record("cleanup");
    if (behaviours.count("cleanup-fails")) {
      std::cerr << "TestProvider <error> clean-up failed: " << kCleanupFailure << "\n";
      return 1;
    }
    if (real) {
      auto r = undo_network_settings(network);
      if (!r) {
        std::cerr << "cleanup failed: " << r.error() << "\n";
        return 1;
      }
    }
    return 0;
  }
  if (behaviours.count("exit-before-connect")) return 3;
  if (behaviours.count("no-connect")) {
    for (;;) ::pause();
  }
  if (behaviours.count("ignore-stop")) ::signal(SIGTERM, SIG_IGN);
  if (behaviours.count("connect-late")) {
    while (::access(control.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  TestProvider provider(behaviours);
  ExtensionSettings extension;
  if (behaviours.count("ignore-stop")) extension.stop_timeout = std::chrono::hours(1);
  if (real) {
    ExtensionLaunch launch;
    launch.control_socket = control;
    launch.owner_uid = owner;
    launch.interface_name = tun;
    launch.network = network;
    launch.extension = extension;
    const int code = run_extension(provider, std::move(launch));
    record("exit " + std::to_string(code));
    return code;
  }
  auto fd = connect_control_socket(control, owner);
  if (!fd) {
    record("no control connection");
    std::cerr << fd.error() << "\n";
    return 2;
  }
  ExtensionEnvironment env;
  env.flow = std::make_unique<FakePacketFlow>();
  env.interface = TunnelInterface{"fake0", 1};
  env.applier = std::make_unique<RecordingApplier>();
  env.control = std::move(*fd);
  ExtensionRunner runner(provider, std::move(env), extension);
  const int code = runner.run();
  record("exit " + std::to_string(code));
  return code;
}
