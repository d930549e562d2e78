// The provider's ready callback (READY_CALLBACK): registered through the C interface, called
// once per engine start from the engine thread when the TUN side and the first tunnel
// connection are ready. It keeps its value across starts.
#pragma once

namespace brimlet::engine {

using ReadyCallback = void (*)();

// Stores the callback (nullptr: none) under the READY_CALLBACK lock.
void set_connected_callback(ReadyCallback callback);

// Under the READY_CALLBACK lock: when a callback is stored, logs that every subsystem is
// ready and calls it (the callback must not register another). Returns whether it called.
bool fire_connected_callback();

}  // namespace brimlet::engine
