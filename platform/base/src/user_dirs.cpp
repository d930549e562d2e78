/*
 * Builds per-user config, data and cache paths ending in vornvpn: the XDG variable's value when it
 * is absolute, otherwise a directory under HOME, or under / when HOME is unset; nothing is created
 * on disk.
 */
#include "vorn/user_dirs.h"

#include <cstdlib>

namespace vorn {
namespace {

std::filesystem::path app_dir_under(const char* variable, const char* fallback_under_home) {
  if (const char* base = std::getenv(variable); base != nullptr && base[0] == '/') {
    return std::filesystem::path(base) / "vornvpn";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / fallback_under_home / "vornvpn";
}

}  // namespace

std::filesystem::path user_config_dir() { return app_dir_under("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path user_data_dir() { return app_dir_under("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path user_cache_dir() { return app_dir_under("XDG_CACHE_HOME", ".cache"); }

}  // namespace vorn
