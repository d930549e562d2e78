/*
 * Turns a queue of reconnect requests into paced attempts. Requests are taken in batches, so a
 * pile of them causes one attempt. Failures in a row grow a bounded backoff, and a request with
 * the reset flag clears the count or cuts a running backoff short. The schedule owns the receiver,
 * so only its loop reads the queue.
 */
#include "reconnect_queue.h"

#include <algorithm>

#include "time_text.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria {

namespace {
constexpr const char* kTarget = "brimlet::hysteria";
}  // namespace

std::uint32_t backoff_units(std::uint32_t failures) {
  // The inner min caps the shift. One failure gives 2<<1 = 4 units and two give 8. Three give 16,
  // capped to 10. Zero would give 2, but back_off never waits in that case.
  return std::min<std::uint32_t>(2u << std::min<std::uint32_t>(failures, 5), 10);
}

bool drain_queued(ReconnectReceiver& rx) {
  bool reset = false;
  for (;;) {
    auto more = rx.try_recv();
    if (!more) return reset;
    // Goes on draining after a reset is seen, so that every queued request is spent in this batch.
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

asio::awaitable<bool> ReconnectSchedule::next_request() {
  std::optional<ReconnectBatch> batch = co_await next_batch(rx_);
  if (!batch) {
    VLOG_INFO(kTarget, "{} 重连通道关闭，退出循环", tag_);
    co_return false;
  }
  if (batch->reset) failures_ = 0;
  co_return true;
}

asio::awaitable<void> ReconnectSchedule::back_off() {
  if (failures_ == 0) co_return;
  const auto delay = unit_ * backoff_units(failures_);
  VLOG_INFO(kTarget, "{} 第 {} 次重连，{}s 后尝试...", tag_, failures_, seconds_text(delay));
  if (co_await wait_backoff(rx_, vorn::async::Clock::now() + delay)) {
    VLOG_INFO(kTarget, "{} 收到 reset_backoff 信号，立即重连", tag_);
    failures_ = 0;
  }
}

vorn::async::Clock::duration ReconnectSchedule::failed() {
  // Stops counting at UINT32_MAX; the units are capped at 10 long before that anyway.
  if (failures_ < UINT32_MAX) ++failures_;
  return unit_ * backoff_units(failures_);
}

}  // namespace brimlet::hysteria
