// What a UI connection needs of the process that serves it: the handshake's process-wide
// effects, the connection timings and the memory shares. The service's host is the one in the product; the IPC
// fuzz target puts its own here.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "core/vorn_api.h"
#include "ipc/frame_budget.h"
#include "ipc/line_quota.h"
#include "vorn/api/service.h"
#include "vorn/result.h"

namespace vorn::api {

class SessionHost;

// One connection counted against the process's limit while it lives.
class ConnectionSlot {
 public:
  // A slot, unless `limit` connections of `host` are open already.
  static std::optional<ConnectionSlot> take(std::shared_ptr<SessionHost> host, std::size_t limit);
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

 private:
  explicit ConnectionSlot(std::shared_ptr<SessionHost> host) : host_(std::move(host)) {}
  std::shared_ptr<SessionHost> host_;
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The LOCAL_START of a connection: fixes the server and the log level the first time,
  // starts the core (or fetches the configuration again); the core, or the reply's error.
  virtual Result<std::shared_ptr<VornAPI>, std::string> local_start(const LocalStartRequest& request) = 0;
  virtual IpcSettings ipc_settings() const = 0;
  // The memory shares of every connection the host serves.
  virtual std::shared_ptr<FrameBudget> frame_budget() = 0;
  // The quota of the lines about connections themselves (a handshake that failed, a connection
  // that ended), of all connections together: clients that connect again and again write no
  // more of them than the failure quota allows, and the next line written counts those left
  // out.
  LineQuota& connection_lines();

 private:
  friend class ConnectionSlot;
  std::atomic<std::size_t> open_connections_{0};
  std::once_flag lines_once_;
  std::unique_ptr<LineQuota> connection_lines_;
};

inline LineQuota& SessionHost::connection_lines() {
  std::call_once(lines_once_, [this] {
    const IpcSettings ipc = ipc_settings();
    connection_lines_ = std::make_unique<LineQuota>(ipc.failure_lines, ipc.failure_window, " about connections");
  });
  return *connection_lines_;
}

inline std::optional<ConnectionSlot> ConnectionSlot::take(std::shared_ptr<SessionHost> host, std::size_t limit) {
  std::size_t open = host->open_connections_.load();
  do {
    if (open >= limit) return std::nullopt;
  } while (!host->open_connections_.compare_exchange_weak(open, open + 1));
  return ConnectionSlot(std::move(host));
}

inline ConnectionSlot::~ConnectionSlot() {
  if (host_) host_->open_connections_.fetch_sub(1);
}

}  // namespace vorn::api
