// What a UI connection needs of the process that serves it: the handshake's process-wide
// effects and the connection timings. The service's host is the one in the product; the IPC
// fuzz target puts its own here.
#pragma once

#include <memory>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "core/vorn_api.h"
#include "vorn/api/service.h"
#include "vorn/result.h"

namespace vorn::api {

class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The LOCAL_START of a connection: fixes the server and the log level the first time,
  // starts the core (or fetches the configuration again); the core, or the reply's error.
  virtual Result<std::shared_ptr<VornAPI>, std::string> local_start(const LocalStartRequest& request) = 0;
  virtual IpcSettings ipc_settings() const = 0;
};

}  // namespace vorn::api
