// The process-wide side of the service: its settings, the one runtime, the API server's
// address fixed by the first LOCAL_START, the logger, the core and the memory shares of the
// connections — and the newest server task, which a later start replaces.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/vorn_api.h"
#include "ipc/local_server.h"
#include "ipc/session_host.h"
#include "vorn/api/service.h"
#include "vorn/async/runtime.h"
#include "vorn/async/task.h"

namespace vorn::api {

class ServiceHost final : public SessionHost, public std::enable_shared_from_this<ServiceHost> {
 public:
  static std::shared_ptr<ServiceHost> instance();

  void configure(ServiceSettings settings);
  // vorn_api_start's body: binds the socket (a failure is logged too) and serves it on the
  // runtime from then on.
  Result<void, std::string> start(const char* socket_path);
  void stop();

  Result<std::shared_ptr<VornAPI>, std::string> local_start(const LocalStartRequest& request) override;
  IpcSettings ipc_settings() const override;
  std::shared_ptr<FrameBudget> frame_budget() override;

 private:
  // Under mu_: the core, made on first use; a failure is not kept, the next start tries again.
  Result<std::shared_ptr<VornAPI>, std::string> core_locked();

  mutable std::mutex mu_;
  ServiceSettings settings_;
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  std::optional<std::string> server_host_;
  bool logger_installed_ = false;
  std::shared_ptr<VornAPI> core_;
  // Made with each runtime; never null once a start has made one.
  std::shared_ptr<FrameBudget> budget_;
  async::AbortHandle server_;
  std::optional<SocketFile> server_file_;  // the socket the newest server made
};

}  // namespace vorn::api
