// The per-user runtime directory: $XDG_RUNTIME_DIR/vornvpn, else /tmp/vornvpn-<uid>, created
// 0700 and accepted only when it is a real directory of ours that nobody else can enter.
//
// Stand-in: the shared function in platform/base replaces this header and its source once it
// is there; the host uses nothing else of it.
#pragma once

#include <filesystem>
#include <string>

#include "vorn/result.h"

namespace vorn::host {

Result<std::filesystem::path, std::string> runtime_dir();

}  // namespace vorn::host
