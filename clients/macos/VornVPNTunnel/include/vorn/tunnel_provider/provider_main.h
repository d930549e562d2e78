// vornvpn-tunnel's work once its command line is read: the clean-up of a dead provider, or
// the provider itself with the engine's process-wide hooks installed (the tunnel client over
// the system's trust store, the socket mark of everything the engine sends outside the
// tunnel, and the resolver of its own lookups) before any engine starts.
#pragma once

#include <filesystem>

#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/tunnel_provider/command_line.h"
#include "vorn/unique_fd.h"

namespace vorn::tunnel_provider {

// The network settings' place and marks for a state directory.
ne::ApplierSettings applier_settings(const std::filesystem::path& state_directory);

// The process's exit code. It may end the process itself when the engine outlives the
// extension runner (the runner gave up waiting for the stop). `control`: the host's control
// socket connected already (a set-uid start connects with its caller's rights); none: the
// command line's is connected here.
int run_provider(const CommandLine& command_line, const std::filesystem::path& executable_directory,
                 UniqueFd control = {});

}  // namespace vorn::tunnel_provider
