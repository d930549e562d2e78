// A host without a UI for the namespace tests: a tunnel session that launches the given
// provider with the given arguments and the options of a JSON file, exactly as the
// application's session does (the same preflight included), so that a test can run it as
// an ordinary user. Each status event goes to standard output as one line:
//
//   status <name>                       or   status disconnected error <description (domain code)>
//
// The session's log (the provider's own lines among it) goes to standard error. SIGTERM or
// SIGINT stops the tunnel; the program ends once it is disconnected.
//
//   vorn-ne-session-host PROVIDER SOCKET_PARENT OPTIONS_FILE [ARGUMENT...]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vorn/file_io.h"
#include "vorn/network_extension/provider_privilege.h"
#include "vorn/network_extension/tunnel_options.h"
#include "vorn/network_extension/tunnel_session.h"
#include "vorn/oslog/oslog.h"
#include "vorn/stop_signals.h"

using namespace vorn;
using namespace vorn::ne;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: vorn-ne-session-host PROVIDER SOCKET_PARENT OPTIONS_FILE [ARGUMENT...]\n";
    return 2;
  }
  oslog::Settings log = oslog::settings();
  log.mirror_stderr = true;
  log.syslog = false;
  oslog::configure(log);

  auto text = read_file(argv[3]);
  const nlohmann::json object = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!object.is_object()) {
    std::cerr << argv[3] << " does not hold a JSON object\n";
    return 2;
  }
  TunnelSessionSettings settings;
  settings.provider = argv[1];
  settings.socket_parent = argv[2];
  settings.arguments.assign(argv + 4, argv + argc);
  settings.preflight = [](const std::filesystem::path& provider) {
    return check_network_admin(provider, NetworkAdminProbe::of_this_process());
  };

  StopSignals signals;
  UniqueFd stop = signals.take_read_end();
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return 1;
  UniqueFd done_read(done[0]), done_write(done[1]);
  std::mutex out;
  auto print = [&](const std::string& line) {
    std::lock_guard lock(out);
    std::cout << line << std::endl;
  };
  TunnelSession session(settings, [&](const StatusEvent& e) {
    std::string line = "status " + std::string(status_name(e.status));
    if (e.error) line += " error " + e.error->to_string();
    print(line);
    if (e.status == TunnelStatus::kDisconnected) (void)!::write(done_write.get(), "x", 1);
  });
  if (auto started = session.start(options_from_json(object)); !started) {
    print("status disconnected error " + started.error().to_string());
    return 1;
  }
  pollfd fds[2] = {{stop.get(), POLLIN, 0}, {done_read.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[0].revents) session.stop();
  session.wait_until_disconnected(std::chrono::minutes(2));
  return 0;
}
