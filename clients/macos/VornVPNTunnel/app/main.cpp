// vornvpn-tunnel: the packet-tunnel provider, started by the host's tunnel session (or by
// hand with --options, inside a network namespace of one's own). Needs CAP_NET_ADMIN.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "vorn/oslog/oslog.h"
#include "vorn/tunnel_provider/command_line.h"
#include "vorn/tunnel_provider/provider_main.h"

int main(int argc, char** argv) {
  using namespace vorn::tunnel_provider;
  auto command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!command_line) {
    std::cerr << command_line.error() << "\n" << usage_text();
    return 2;
  }
  // VORN_LOG_MONOTONIC=1 stamps the lines with the monotonic clock, to time the start.
  vorn::oslog::configure_from_environment();
  // The host collects the provider's standard error into its own log.
  vorn::oslog::Settings log = vorn::oslog::settings();
  log.mirror_stderr = true;
  vorn::oslog::configure(log);

  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return run_provider(*command_line, ec ? std::filesystem::current_path() : self.parent_path());
}
