// Scope of the stack's process-wide lock: every call into lwIP happens inside one. lwIP's
// callbacks run with the lock held by our own call into the stack, and what they do may
// take a scope again (dropping a stream nobody accepted): a thread that holds the lock
// already passes through.
#pragma once

#include "lwip_port.h"

namespace brimlet::netstack {

class StackLock {
 public:
  StackLock() : owner_(!lwip_port_lock_held()) {
    if (owner_) lwip_port_lock();
  }
  ~StackLock() {
    if (owner_) lwip_port_unlock();
  }
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;

 private:
  bool owner_;
};

}  // namespace brimlet::netstack
