// The QUIC client configuration of one probe run: ALPN "h3", any certificate, and a
// transport profile under which the node can open no stream and send no stream data.
#pragma once

#include <string>

#include "vorn/api/core_settings.h"
#include "ferrule/proto/config.h"
#include "vorn/result.h"

namespace vorn::api {

Result<ferrule::proto::ClientConfig, std::string> make_probe_config(const ProbeSettings& settings);

}  // namespace vorn::api
