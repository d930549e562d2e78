/*
 * Holds one process-wide ready callback behind a mutex, so it can be set and fired from any
 * thread.
 */
#include "brimlet/engine.h"

#include <mutex>

#include "vorn/oslog/log.h"

namespace brimlet::engine {

namespace {

std::mutex g_mutex;
ReadyCallback g_callback = nullptr;

}  // namespace

void set_connected_callback(ReadyCallback callback) {
  std::lock_guard lock(g_mutex);
  g_callback = callback;
}

bool fire_connected_callback() {
  std::lock_guard lock(g_mutex);
  if (!g_callback) return false;
  VLOG_INFO("brimlet::engine", "[Brimlet] 所有子系统就绪，触发 ready 回调");
  // The callback runs while the mutex is held, so it must not call set_connected_callback.
  g_callback();
  return true;
}

}  // namespace brimlet::engine
