/*
 * Builds FlowMemory with a default trim whenever the settings supply none, and keeps a single
 * process-wide instance, created on first use.
 */
#include "flow_memory.h"

#include <malloc.h>

#include "brimlet/buffer_pool.h"

namespace brimlet {

namespace {

FlowMemorySettings with_pool_trim(FlowMemorySettings settings) {
  if (!settings.trim) {
    settings.trim = [] {
      BufferPool::drop_shared_idle();
      ::malloc_trim(0);
    };
  }
  return settings;
}

}  // namespace

FlowMemory::FlowMemory(FlowMemorySettings settings) : memory_(with_pool_trim(std::move(settings))) {}

FlowMemory& FlowMemory::process() {
  static FlowMemory memory;
  return memory;
}

}  // namespace brimlet
