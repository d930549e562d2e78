#include "ipc/frame_budget.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include <vorn/proto/VornAPI.pb.h>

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
       {&s.connection_bytes, &s.total_bytes, &s.connection_forwards, &s.total_forwards, &s.connection_waiting,
        &s.total_waiting}) {
    *share = std::max<std::size_t>(*share, 1);
  }
  return s;
}

}  // namespace

FrameBudget::FrameBudget(const IpcSettings& settings, asio::any_io_executor ex)
    : settings_(with_room(settings)),
      request_bytes_(settings_.total_bytes),
      forwards_(TurnQueue::create(settings_.total_forwards, settings_.turn_stall, ex)),
      waiting_(settings_.total_waiting),
      returned_(std::make_shared<Hold::Returned>(Hold::Returned{
          async::MemoryReturn(
              {.bulk = settings.trim_bulk, .quiet = settings.trim_quiet, .latest = settings.trim_latest, .trim = {}}),
          std::move(ex)})) {}

ConnectionBudget::ConnectionBudget(std::shared_ptr<FrameBudget> process, std::shared_ptr<ReadProgress> reader)
    : process_(std::move(process)),
      reader_(std::move(reader)),
      request_bytes_(process_->settings_.connection_bytes),
      forwards_(process_->settings_.connection_forwards),
      waiting_(process_->settings_.connection_waiting) {
  auto [close, closed] = async::watch(false);
  close_ = std::move(close);
  closed_ = std::move(closed);
}

asio::awaitable<Hold> ConnectionBudget::request(std::size_t bytes) {
  const IpcSettings& s = process_->settings_;
  if (bytes <= s.small_frame) co_return Hold(bytes, {}, {}, process_->returned_);
  // Always the connection's share first: whoever holds room of the process's share never
  // waits for a connection's, so the waits never close a circle.
  async::Semaphore::Permit mine = co_await request_bytes_.acquire(std::min(bytes, s.connection_bytes));
  async::Semaphore::Permit all = co_await process_->request_bytes_.acquire(std::min(bytes, s.total_bytes));
  co_return Hold(bytes, std::move(mine), std::move(all), process_->returned_);
}

std::optional<Hold> ConnectionBudget::try_request(std::size_t bytes) {
  const IpcSettings& s = process_->settings_;
  if (bytes <= s.small_frame) return Hold(bytes, {}, {}, process_->returned_);
  auto mine = request_bytes_.try_acquire(std::min(bytes, s.connection_bytes));
  if (!mine) return std::nullopt;
  auto all = process_->request_bytes_.try_acquire(std::min(bytes, s.total_bytes));
  if (!all) return std::nullopt;
  return Hold(bytes, std::move(*mine), std::move(*all), process_->returned_);
}

bool ConnectionBudget::needs_turn(int type) {
  switch (type) {
    // Their answers hold what the server pages or describes (a page of messages, the rooms, a
    // room, a message, a user's devices, a media path) and the request's own id, which the
    // request's charge covers.
    case CHAT_REGISTER:
    case CHAT_ROOMS:
    case CHAT_MESSAGES:
    case CHAT_SEND_MESSAGE:
    case CHAT_PIN_MESSAGE:
    case CHAT_DELETE_MESSAGE:
    case CHAT_MEDIA_UPLOAD:
    case CHAT_USER_INFO:
    case CHAT_ADMIN_ACTIVATE:
    case CHAT_CREATE_PRIVATE:
    case CHAT_TRANSFER_TO_PRIVATE:
      return false;
    // CHAT_MEDIA_DOWNLOAD: a file of up to 10 MiB. Any other type: an answer nobody can size.
    default:
      return true;
  }
}

std::optional<Turn> ConnectionBudget::try_turn() {
  auto mine = forwards_.try_acquire();
  if (!mine) return std::nullopt;
  auto all = process_->forwards_->try_take(reader_);
  if (!all) return std::nullopt;
  return Turn{std::move(*mine), std::move(*all)};
}

asio::awaitable<Turn> ConnectionBudget::take_turn() {
  // The same order as for bytes. A turn is given back once its answer has been written (or
  // the request failed): it waits on the server and the UI, never on a share.
  async::Semaphore::Permit mine = co_await forwards_.acquire();
  TurnQueue::Turn all = co_await process_->forwards_->take(reader_);
  co_return Turn{std::move(mine), std::move(all)};
}

asio::awaitable<std::optional<Turn>> ConnectionBudget::forward(async::Semaphore::Permit& in_flight) {
  using asio::experimental::awaitable_operators::operator||;
  async::WatchReceiver<bool> closed = closed_;
  if (closed.has_changed()) co_return std::nullopt;
  if (auto turn = try_turn()) co_return std::move(*turn);
  // Its place among the waiting ones, held until the turn comes; without one, the frame keeps
  // its place among those in flight, as every frame does while it is handled.
  Hold waiting;
  if (auto mine = waiting_.try_acquire()) {
    if (auto all = process_->waiting_.try_acquire()) {
      waiting = Hold(0, std::move(*mine), std::move(*all), nullptr);
      in_flight.release();
    }
  }
  auto turn = co_await (take_turn() || closed.changed());
  if (turn.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(turn));
}

Hold ConnectionBudget::answer(std::size_t bytes) { return Hold(bytes, {}, {}, process_->returned_); }

void ConnectionBudget::close() { close_.send(true); }

void ConnectionBudget::track_forward(async::AbortHandle task) {
  std::lock_guard lock(forwarding_mutex_);
  if (abandoned_) {
    task.abort();
    return;
  }
  // The ended ones go once the list is full, so it holds about as many as are in flight.
  if (forwarding_.size() == forwarding_.capacity()) {
    std::erase_if(forwarding_, [](const async::AbortHandle& t) { return t.is_finished(); });
    forwarding_.reserve(std::max<std::size_t>(16, 2 * forwarding_.size()));
  }
  forwarding_.push_back(std::move(task));
}

void ConnectionBudget::abandon() {
  std::vector<async::AbortHandle> tasks;
  {
    std::lock_guard lock(forwarding_mutex_);
    abandoned_ = true;
    tasks.swap(forwarding_);
  }
  for (const async::AbortHandle& task : tasks) task.abort();
}

asio::awaitable<bool> FrameCharge::take_forward_turn(int type) {
  if (!ConnectionBudget::needs_turn(type)) co_return true;
  auto turn = co_await budget_->forward(in_flight_);
  if (!turn) co_return false;
  turn_ = std::move(*turn);
  co_return true;
}

}  // namespace vorn::api
