// The task that drives one connection: feeds it the endpoint's events, sends what it has to
// send, runs its timers, and passes its events to the endpoint and to the waiting
// application operations.
#pragma once

#include "ferrule/connection_ref.h"

namespace ferrule::detail {

// Spawns the driver of a new connection on the connection's runtime.
void spawn_connection_driver(const ConnectionRef& conn);

}  // namespace ferrule::detail
