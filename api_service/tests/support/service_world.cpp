/*
 * Runs the whole service inside the test process. A ServiceWorld's member initialisers first start
 * a DNS server and an API server. The constructor then makes a private socket directory and fills
 * settings that point the link at that DNS server and trust the test CA. start() hands those
 * settings to the service, calls its C entry and blocks until the socket accepts connections. ui()
 * connects and does LOCAL_START, requests_of() filters what the API server received, and the
 * destructor stops the service before it removes the directory.
 */
#include "support/service_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "vorn/peers/listening_socket.h"

namespace vorn::api::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // A real blocking sleep: this waits on the test's own thread, outside any coroutine runtime.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

ServiceWorld::ServiceWorld(const std::function<void(ServiceSettings&)>& adjust) {
  // The pid together with a per-process counter gives each world its own directory, both within
  // one test binary and across test processes that run at the same time.
  static std::atomic<int> n{0};
  dir_ = "/tmp/vorn-ipc-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  // Removes anything left at this path by an earlier process that had the same pid, so mkdir below
  // can succeed.
  std::filesystem::remove_all(dir_);
  if (::mkdir(dir_.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir_);
  path_ = dir_ + "/vv.s";
  // `dns` is declared before `settings_`, so its initialiser has already started the server and
  // its port is known here.
  settings_.link = fast_link(dns->port());
  settings_.core.fetch_start_delay = 50ms;
  settings_.core.fetch_retry_unit = 20ms;
  settings_.core.probe.first_phase = 300ms;
  settings_.core.probe.second_phase = 1000ms;
  settings_.core.probe.handshake_limit = 1000ms;
  settings_.trust_roots_pem = pki().ca_pem();
  settings_.worker_threads = 3;
  // `adjust` runs last, so a test can override any of the shortened timings set above.
  if (adjust) adjust(settings_);
}

ServiceWorld::~ServiceWorld() {
  // The service is stopped before its socket directory is removed, so the directory is not deleted
  // under a running listener.
  stop_service();
  std::filesystem::remove_all(dir_);
}

void ServiceWorld::start(const std::string& path, const std::string& expect) {
  const std::string p = path.empty() ? path_ : path;
  // When `expect` is empty, the wait is for the path that was actually passed to the service.
  const std::string at = expect.empty() ? p : expect;
  configure_service(settings_);
  vorn_api_start(p.c_str());
  // The socket file appears at bind, before listen: a connection in between is refused.
  if (!wait_until([&] { return peers::unix_socket_listening(at); }, 30s)) {
    throw std::runtime_error("the service did not listen at " + at + " within 30 s");
  }
}

LocalStartRequest ServiceWorld::start_request(const std::string& device) const {
  LocalStartRequest r;
  r.set_secure_id(device);
  r.set_os_type("macOS");
  r.set_os_version("14.5");
  r.set_device_model("Mac15,3");
  r.set_app_version("1.2.3+45");
  r.set_language("zh-Hans");
  r.set_server_host(server_host());
  r.set_log_level("error");
  return r;
}

IpcClient ServiceWorld::ui() {
  auto client = IpcClient::connect(path_);
  if (!client) throw std::runtime_error("connect: " + client.error());
  // LOCAL_START may take up to 30 s; any failure, in the connection or in the start, is thrown so
  // the test stops at setup.
  if (auto started = client->start(start_request(), 30s); !started) throw std::runtime_error("start: " + started.error());
  return std::move(*client);
}

std::vector<peers::ApiRequest> ServiceWorld::requests_of(int type) const {
  std::vector<peers::ApiRequest> out;
  for (auto& r : api->requests()) {
    // Requests the API server could not decode are skipped; the type is compared as an int so that
    // callers can pass raw numbers.
    if (r.decoded && static_cast<int>(r.message.type()) == type) out.push_back(r);
  }
  return out;
}

}  // namespace vorn::api::test
