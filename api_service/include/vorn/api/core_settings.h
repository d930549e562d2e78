// Timings of the service core, with the real values; tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>

namespace vorn::api {

struct ProbeSettings {
  using ms = std::chrono::milliseconds;
  // Results gathered so far go to the UI at the first deadline; the second ends the run.
  ms first_phase{1000};
  ms second_phase{3000};
  // One probe's handshake.
  ms handshake_limit{3000};
  // A request within this time of the last run's end re-sends the cached results.
  ms cool_down{5000};
  // Probes in flight at once; the rest start as slots free, within the same run.
  std::size_t max_in_flight = 128;
  // The probe's transport profile.
  ms idle_timeout{5000};
  ms initial_rtt{150};
};

struct CoreSettings {
  using ms = std::chrono::milliseconds;
  // The configuration fetch starts this long after a LOCAL_START; the n-th failure in a row
  // waits min(unit << min(n, 5), cap): 2, 4, 8, 16, 32, 32, ... seconds.
  ms fetch_start_delay{1000};
  ms fetch_retry_unit{1000};
  ms fetch_retry_cap{60000};
  ProbeSettings probe;

  ms fetch_retry(unsigned failures) const {
    const ms delay = fetch_retry_unit * (1LL << (failures < 5 ? failures : 5));
    return delay < fetch_retry_cap ? delay : fetch_retry_cap;
  }
};

}  // namespace vorn::api
