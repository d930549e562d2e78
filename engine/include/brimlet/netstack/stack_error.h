// Failures of the userspace stack and of its connections, as values.
#pragma once

#include <string>

namespace brimlet::netstack {

struct StackError {
  enum class Kind {
    kAlreadyRunning,  // lwIP holds one stack per process
    kSetup,           // the catch-all listener or socket could not be made
    kNoMemory,        // lwIP could not allocate a buffer
    kInvalidInput,    // a datagram the stack cannot carry (size, mixed address families)
    kReset,           // the application reset the connection
    kAborted,         // the stack gave the connection up (retransmissions, stack shutdown)
    kClosed,          // the connection has ended; nothing more can be sent
    kStack,           // any other lwIP error
  };
  Kind kind = Kind::kStack;
  std::string text;

  std::string to_string() const { return text; }
};

}  // namespace brimlet::netstack
