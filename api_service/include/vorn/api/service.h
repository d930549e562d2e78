// The local API service as its host program sees it: the C entry the UI binds by name, and
// two C++ calls that production never makes — settings before the first start (tests and
// `vornctl serve` point the service at their resolver and trust roots and shrink its
// timings), and a stop that lets such a program exit cleanly.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "vorn/api/core_settings.h"
#include "vorn/api/link_settings.h"

// Starts (another) local IPC server on the Unix-domain socket at `socket_path` and returns at
// once. Exported by the program that hosts the service.
extern "C" void vorn_api_start(const char* socket_path);

namespace vorn::api {

struct IpcSettings {
  using ms = std::chrono::milliseconds;
  // The LOCAL_START that must open every connection.
  ms first_frame{30000};
  // A connection that sends no complete frame for this long is closed.
  ms keepalive{30000};
};

struct ServiceSettings {
  LinkSettings link;
  CoreSettings core;
  IpcSettings ipc;
  // The API server is verified against these PEM roots instead of the system's store.
  std::optional<std::string> trust_roots_pem;
  std::size_t worker_threads = 0;  // 0: one per processor
};

// Takes effect for what the next start builds (the runtime, the core).
void configure_service(ServiceSettings settings);

// Closes the link (code 0, "done"), ends every server and connection and then the runtime.
// From a thread outside the service. A later vorn_api_start starts afresh.
void stop_service();

}  // namespace vorn::api
