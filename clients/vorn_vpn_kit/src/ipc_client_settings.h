// Every timing of the UI's link to the local service, with the real values; tests shrink
// them instead of waiting.
#pragma once

#include <chrono>

namespace vorn::ui {

struct IpcClientSettings {
  using ms = std::chrono::milliseconds;

  // One connect loop: this many tries, each after a wait of `delay`.
  struct Attempts {
    int tries;
    ms delay;
  };

  // The first connection.
  Attempts connect{20, ms(100)};
  // After a loss: a quick stage, a slow one, and after restarting the service a last one.
  Attempts reconnect{10, ms(500)};
  Attempts reconnect_slow{50, ms(2000)};
  Attempts after_restart{20, ms(500)};
  // A LOCAL_PING this often while connected; no answer within `ping_answer` drops the link.
  ms ping_interval{10000};
  ms ping_answer{5000};
};

}  // namespace vorn::ui
