// The command line of vornvpn-tunnel:
//
//   vornvpn-tunnel [--state-dir DIR] [--asset-dir DIR] [--api-resolver IP[:PORT]]
//                  --control-socket PATH --owner-uid UID      started by the host's session
//   vornvpn-tunnel [--state-dir DIR] ... --cleanup            undoes what a dead provider left
//   vornvpn-tunnel [--state-dir DIR] ... --options FILE       starts at once with the options
//                                                            in FILE (a JSON object); Ctrl-C
//                                                            or SIGTERM stops and undoes it
//   vornvpn-tunnel --help
//
// The state directory holds the network settings' journal and backups, the proxy files, the
// kept options and the cluster flag (/var/lib/vornvpn); the asset directory the engine's data
// files (the executable's own directory); the API resolver is where the tunnel's API link
// looks up the API host (8.8.8.8:53).
//
// Started by a user (set-uid root, the supported install), the program runs with root's
// rights on that user's word, so the user chooses nothing of what root reads or changes:
// only the host's form, with the user's own uid, and --cleanup are accepted; --options,
// --state-dir, --asset-dir and --api-resolver are root's alone; the directories are the
// fixed ones.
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
  enum class Mode { kControlled, kCleanup, kOptionsFile, kHelp };
  Mode mode = Mode::kControlled;
  std::filesystem::path control_socket;
  uid_t owner_uid = 0;
  std::filesystem::path options_file;
  std::filesystem::path state_directory = kDefaultStateDirectory;
  // Empty: the executable's own directory.
  std::filesystem::path asset_directory;
  brimlet::SocketAddr api_resolver{asio::ip::make_address_v4("8.8.8.8"), 53};
  // Started by a user rather than root: the state and asset directories are the fixed ones
  // and must be root's alone.
  bool user_started = false;
};

// The arguments after the program's name, as the user `caller` (the real uid) gave them; an
// error text for a usage error or an option that the caller may not use.
Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& arguments, uid_t caller);
std::string usage_text();

}  // namespace vorn::tunnel_provider
