// The command line of vornvpn-tunnel:
//
//   vornvpn-tunnel [--state-dir DIR] [--asset-dir DIR] [--api-resolver IP[:PORT]]
//                  --control-socket PATH --owner-uid UID      started by the host's session
//   vornvpn-tunnel [--state-dir DIR] ... --cleanup            undoes what a dead provider left
//   vornvpn-tunnel [--state-dir DIR] ... --options FILE       starts at once with the options
//                                                            in FILE (a JSON object); Ctrl-C
//                                                            or SIGTERM stops and undoes it
//
// The state directory holds the network settings' journal and backups, the proxy files, the
// kept options and the cluster flag (/var/lib/vornvpn); the asset directory the engine's data
// files (the executable's own directory); the API resolver is where the tunnel's API link
// looks up the API host (8.8.8.8:53).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimlet/session.h"
#include "vorn/result.h"

namespace vorn::tunnel_provider {

inline constexpr const char* kDefaultStateDirectory = "/var/lib/vornvpn";

struct CommandLine {
  enum class Mode { kControlled, kCleanup, kOptionsFile };
  Mode mode = Mode::kControlled;
  std::filesystem::path control_socket;
  uid_t owner_uid = 0;
  std::filesystem::path options_file;
  std::filesystem::path state_directory = kDefaultStateDirectory;
  // Empty: the executable's own directory.
  std::filesystem::path asset_directory;
  brimlet::SocketAddr api_resolver{asio::ip::make_address_v4("8.8.8.8"), 53};
};

// The arguments after the program's name; an error text for a usage error.
Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& arguments);
std::string usage_text();

}  // namespace vorn::tunnel_provider
