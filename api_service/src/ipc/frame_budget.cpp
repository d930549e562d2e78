#include "ipc/frame_budget.h"

#include <algorithm>

namespace vorn::api {

struct Hold::Returned {
  async::MemoryReturn memory;
  asio::any_io_executor ex;
};

Hold::Hold(std::size_t size, async::Semaphore::Permit connection, async::Semaphore::Permit total,
           std::shared_ptr<Returned> returned)
    : size_(size), connection_(std::move(connection)), total_(std::move(total)), returned_(std::move(returned)) {
  if (returned_) returned_->memory.taken(size_);
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    give_back();
    size_ = std::exchange(other.size_, 0);
    connection_ = std::move(other.connection_);
    total_ = std::move(other.total_);
    returned_ = std::move(other.returned_);
  }
  return *this;
}

Hold::~Hold() { give_back(); }

void Hold::give_back() {
  connection_.release();
  total_.release();
  if (returned_ && size_ != 0) returned_->memory.released(returned_->ex, size_);
  returned_.reset();
  size_ = 0;
}

namespace {

// Every share holds at least one of what it counts.
IpcSettings with_room(IpcSettings s) {
  for (std::size_t* share :
       {&s.connection_bytes, &s.total_bytes, &s.connection_forwards, &s.total_forwards}) {
    *share = std::max<std::size_t>(*share, 1);
  }
  return s;
}

}  // namespace

FrameBudget::FrameBudget(const IpcSettings& settings, asio::any_io_executor ex)
    : settings_(with_room(settings)),
      request_bytes_(settings_.total_bytes),
      forwards_(settings_.total_forwards),
      returned_(std::make_shared<Hold::Returned>(Hold::Returned{
          async::MemoryReturn({.bulk = settings.trim_bulk, .quiet = settings.trim_quiet, .trim = {}}),
          std::move(ex)})) {}

ConnectionBudget::ConnectionBudget(std::shared_ptr<FrameBudget> process)
    : process_(std::move(process)),
      request_bytes_(process_->settings_.connection_bytes),
      forwards_(process_->settings_.connection_forwards) {}

asio::awaitable<Hold> ConnectionBudget::request(std::size_t bytes) {
  const IpcSettings& s = process_->settings_;
  if (bytes <= s.small_frame) co_return Hold(bytes, {}, {}, process_->returned_);
  // Always the connection's share first: whoever holds room of the process's share never
  // waits for a connection's, so the waits never close a circle.
  async::Semaphore::Permit mine = co_await request_bytes_.acquire(std::min(bytes, s.connection_bytes));
  async::Semaphore::Permit all = co_await process_->request_bytes_.acquire(std::min(bytes, s.total_bytes));
  co_return Hold(bytes, std::move(mine), std::move(all), process_->returned_);
}

asio::awaitable<Hold> ConnectionBudget::forward() {
  // The same order as for bytes. A turn is given back once its answer has been written (or
  // the request failed): it waits on the server and the UI, never on a share.
  async::Semaphore::Permit mine = co_await forwards_.acquire();
  async::Semaphore::Permit all = co_await process_->forwards_.acquire();
  co_return Hold(0, std::move(mine), std::move(all), nullptr);
}

Hold ConnectionBudget::answer(std::size_t bytes) { return Hold(bytes, {}, {}, process_->returned_); }

asio::awaitable<void> FrameCharge::take_forward_turn() { turn_ = co_await budget_->forward(); }

}  // namespace vorn::api
