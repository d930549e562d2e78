#include "ipc/frame_budget.h"

#include <algorithm>

namespace vorn::api {

struct HeldBytes::Returned {
  async::MemoryReturn memory;
  asio::any_io_executor ex;
};

HeldBytes::HeldBytes(async::Semaphore::Permit connection, async::Semaphore::Permit total,
                     std::shared_ptr<Returned> returned)
    : connection_(std::move(connection)), total_(std::move(total)), returned_(std::move(returned)) {
  returned_->memory.taken(size());
}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    give_back();
    connection_ = std::move(other.connection_);
    total_ = std::move(other.total_);
    returned_ = std::move(other.returned_);
  }
  return *this;
}

HeldBytes::~HeldBytes() { give_back(); }

void HeldBytes::give_back() {
  const std::size_t held = size();
  connection_.release();
  total_.release();
  if (returned_ && held != 0) returned_->memory.released(returned_->ex, held);
  returned_.reset();
}

FrameBudget::FrameBudget(const IpcSettings& settings, asio::any_io_executor ex)
    : connection_bytes_(std::max<std::size_t>(settings.connection_bytes, 1)),
      total_bytes_(std::max<std::size_t>(settings.total_bytes, 1)),
      small_frame_(settings.small_frame),
      requests_(total_bytes_),
      answers_(total_bytes_),
      returned_(std::make_shared<HeldBytes::Returned>(HeldBytes::Returned{
          async::MemoryReturn({.bulk = settings.trim_bulk, .quiet = settings.trim_quiet, .trim = {}}),
          std::move(ex)})) {}

ConnectionBudget::ConnectionBudget(std::shared_ptr<FrameBudget> process)
    : process_(std::move(process)),
      requests_(process_->connection_bytes_),
      answers_(process_->connection_bytes_) {}

asio::awaitable<HeldBytes> ConnectionBudget::request(std::size_t bytes) {
  return take(bytes, requests_, process_->requests_);
}

asio::awaitable<HeldBytes> ConnectionBudget::answer(std::size_t bytes) {
  return take(bytes, answers_, process_->answers_);
}

asio::awaitable<HeldBytes> ConnectionBudget::take(std::size_t bytes, const async::Semaphore& connection,
                                                  const async::Semaphore& total) {
  if (bytes <= process_->small_frame_) co_return HeldBytes();
  // Always the connection's share first: whoever holds room of the process's share waits for
  // nothing more, so the waits never close a circle.
  async::Semaphore::Permit mine = co_await connection.acquire(std::min(bytes, process_->connection_bytes_));
  async::Semaphore::Permit all = co_await total.acquire(std::min(bytes, process_->total_bytes_));
  co_return HeldBytes(std::move(mine), std::move(all), process_->returned_);
}

asio::awaitable<void> FrameCharge::admit(std::size_t bytes) {
  answer_ = HeldBytes();
  answer_ = co_await budget_->answer(bytes);
}

}  // namespace vorn::api
