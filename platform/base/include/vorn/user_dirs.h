// Where the application keeps its per-user files, by the XDG base-directory rules: settings
// under $XDG_CONFIG_HOME/vornvpn, data (secrets included) under $XDG_DATA_HOME/vornvpn, large
// files that can be fetched again under $XDG_CACHE_HOME/vornvpn. A variable counts only when
// it holds an absolute path; otherwise ~/.config/vornvpn, ~/.local/share/vornvpn and
// ~/.cache/vornvpn. Nothing is created here.
#pragma once

#include <filesystem>

namespace vorn {

std::filesystem::path user_config_dir();
std::filesystem::path user_data_dir();
std::filesystem::path user_cache_dir();

}  // namespace vorn
