// vornvpn-tunnel: the packet-tunnel provider, started by the host's tunnel session (or by
// hand with --options, inside a network namespace of one's own). Runs as root: started by
// root, or by a user through its set-uid bit (see command_line.h for what a user may ask, and
// secure_start.h for what it keeps of that user).
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "vorn/network_extension/control_connection.h"
#include "vorn/oslog/oslog.h"
#include "vorn/tunnel_provider/command_line.h"
#include "vorn/tunnel_provider/provider_main.h"
#include "vorn/tunnel_provider/secure_start.h"

int main(int argc, char** argv) {
  using namespace vorn::tunnel_provider;
  if (auto secured = secure_start(); !secured) {
    std::cerr << "vornvpn-tunnel cannot start: " << secured.error() << "; nothing was changed\n";
    return 1;
  }
  auto command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), ::getuid());
  if (!command_line) {
    std::cerr << command_line.error() << "\n" << usage_text();
    return 2;
  }
  if (command_line->mode == CommandLine::Mode::kHelp) {
    std::cout << usage_text();
    return 0;
  }
  // The caller is checked: from here on the process is root's alone. (Run by a user without
  // the set-uid bit it has no rights to keep from that user, and fails for want of them.)
  vorn::UniqueFd control;
  if (command_line->user_started && ::geteuid() == 0) {
    // The host's socket is the caller's to name, so it is reached with the caller's rights,
    // which end below: root reaches no socket or directory for a user that the user could not.
    if (command_line->mode == CommandLine::Mode::kControlled) {
      auto connected = vorn::ne::connect_control_socket(command_line->control_socket, command_line->owner_uid);
      if (!connected) {
        std::cerr << "vornvpn-tunnel cannot start: no control connection: " << connected.error()
                  << "; nothing was changed\n";
        return 1;
      }
      control = std::move(*connected);
    }
    const uid_t caller = ::getuid();
    auto root = become_root();
    if (root) root = leave_callers_reach(caller);
    if (!root) {
      std::cerr << "vornvpn-tunnel cannot start: " << root.error() << "; nothing was changed\n";
      return 1;
    }
  }
  // VORN_LOG_MONOTONIC=1 stamps the lines with the monotonic clock, to time the start.
  vorn::oslog::configure_from_environment();
  // The host collects the provider's standard error into its own log. That is a descriptor of
  // the caller's, which may take no bytes (a pipe nobody reads, a stopped terminal): no thread
  // of ours ever waits on it.
  vorn::oslog::Settings log = vorn::oslog::settings();
  log.mirror_stderr = true;
  log.mirror_queued = true;
  vorn::oslog::configure(log);

  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && command_line->user_started) {
    std::cerr << "cannot tell where vornvpn-tunnel is: " << ec.message() << "\n";
    return 1;
  }
  return run_provider(*command_line, ec ? std::filesystem::current_path() : self.parent_path(), std::move(control));
}
