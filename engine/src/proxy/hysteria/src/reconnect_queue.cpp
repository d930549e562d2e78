#include "reconnect_queue.h"

#include <algorithm>

namespace brimlet::hysteria {

std::uint32_t backoff_units(std::uint32_t failures) {
  return std::min<std::uint32_t>(2u << std::min<std::uint32_t>(failures, 5), 10);
}

bool drain_queued(ReconnectReceiver& rx) {
  bool reset = false;
  for (;;) {
    auto more = rx.try_recv();
    if (!more) return reset;
    reset = reset || *more == kReconnectResetBackoff;
  }
}

asio::awaitable<std::optional<ReconnectBatch>> next_batch(ReconnectReceiver& rx) {
  auto first = co_await rx.recv();
  if (!first) co_return std::nullopt;
  ReconnectBatch batch;
  batch.reset = *first == kReconnectResetBackoff;
  if (drain_queued(rx)) batch.reset = true;
  co_return batch;
}

asio::awaitable<bool> wait_backoff(ReconnectReceiver& rx, vorn::async::Clock::time_point deadline) {
  for (;;) {
    auto batch = co_await vorn::async::timeout_at(deadline, next_batch(rx));
    if (!batch || !*batch) co_return false;  // the deadline, or a closed queue
    if ((*batch)->reset) co_return true;
  }
}

}  // namespace brimlet::hysteria
