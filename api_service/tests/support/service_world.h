// The whole service in this process, started through its C entry against test servers, with
// a private socket directory named after the test's pid; and UI connections to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/service_fixture.h"
#include "vorn/api/ipc_client.h"
#include "vorn/api/service.h"

namespace vorn::api::test {

class ServiceWorld {
 public:
  explicit ServiceWorld(const std::function<void(ServiceSettings&)>& adjust = {});
  ~ServiceWorld();

  std::unique_ptr<peers::DnsServer> dns = dns_server();
  std::unique_ptr<peers::ApiServer> api = api_server();

  const std::string& dir() const { return dir_; }
  const std::string& socket_path() const { return path_; }
  std::string server_host() const { return std::string(kApiHost) + ":" + std::to_string(api->port()); }
  LocalStartRequest start_request(const std::string& device = "DEV-1") const;

  // Starts the service (vorn_api_start) with `path` (default: the world's socket path) and
  // waits until it listens at `expect` (default: the path).
  void start(const std::string& path = {}, const std::string& expect = {});
  // A UI connection that has done its LOCAL_START.
  IpcClient ui();
  // The API server's requests of one type.
  std::vector<peers::ApiRequest> requests_of(int type) const;

 private:
  ServiceSettings settings_;
  std::string dir_;
  std::string path_;
};

// Waits (blocking) until `done` holds or `limit` passes; the limit only ends a test that went
// wrong.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

}  // namespace vorn::api::test
