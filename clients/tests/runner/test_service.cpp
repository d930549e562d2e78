// The local API service as the UI's tests run it in a child process: started through its C
// entry on the socket path given, its link pointed at the test DNS server and verified
// against the test CA, every timing short. Runs until SIGTERM or SIGINT.
//
//   vorn_ui_test_service SOCKET RESOLVER_PORT CA_FILE
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "vorn/api/service.h"
#include "vorn/oslog/oslog.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 4) {
    std::cerr << "usage: vorn_ui_test_service SOCKET RESOLVER_PORT CA_FILE\n";
    return 2;
  }
  std::ifstream ca(argv[3]);
  if (!ca) {
    std::cerr << "vorn_ui_test_service: cannot read " << argv[3] << "\n";
    return 2;
  }
  vorn::api::ServiceSettings settings;
  settings.trust_roots_pem = std::string(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
  settings.link.resolver =
      asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(std::atoi(argv[2])));
  settings.link.backoff_unit = 10ms;
  settings.link.backoff_cap = 100ms;
  settings.link.stable_period = 1s;
  // Limits on answers that do come stay far above what a loaded machine needs.
  settings.link.dns_timeout = 5s;
  settings.link.handshake_timeout = 5s;
  settings.link.acquire_timeout = 10s;
  // A request's limit covers its whole transfer: a 9 MiB picture through a sanitizer build on a
  // loaded machine can take longer than a few seconds.
  settings.link.request_timeout = 60s;
  settings.link.monitor_interval = 1s;
  settings.core.fetch_start_delay = 20ms;
  settings.core.fetch_retry_unit = 20ms;
  settings.worker_threads = 2;

  vorn::oslog::Settings log = vorn::oslog::settings();
  log.syslog = false;
  log.mirror_stderr = true;
  vorn::oslog::configure(log);

  // The service's threads inherit the mask, so the stop signals reach sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vorn::api::configure_service(std::move(settings));
  vorn_api_start(argv[1]);
  int signal = 0;
  sigwait(&stop, &signal);
  vorn::api::stop_service();
  return 0;
}
