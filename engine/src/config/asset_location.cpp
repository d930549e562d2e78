/*
 * Keeps the process's asset directory under a mutex: the first set_asset_location wins and later
 * calls return false; until then asset_location gives an empty string.
 */
#include "brimlet/config/asset_location.h"

#include <mutex>
#include <optional>

namespace brimlet {

namespace {

std::mutex g_mutex;
std::optional<std::string> g_location;

}  // namespace

bool set_asset_location(std::string dir) {
  std::lock_guard lock(g_mutex);
  if (g_location) return false;
  g_location = std::move(dir);
  return true;
}

std::string asset_location() {
  std::lock_guard lock(g_mutex);
  return g_location.value_or(std::string());
}

}  // namespace brimlet
