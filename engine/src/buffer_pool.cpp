/*
 * Hands out fixed-size byte buffers and keeps returned ones for reuse. Returning is lock-free:
 * give_back pushes onto the returned_ stack, while take, under mutex_, pops from idle_ and refills
 * it by taking the whole returned_ stack at once, so returned_ is only ever emptied whole. An idle
 * buffer's first bytes hold its Idle link. The owners' shared_ptr holds one reference and each
 * taken buffer one, and the last unref deletes the pool, so buffers may outlive every owner.
 */
#include "brimlet/buffer_pool.h"

#include <algorithm>
#include <limits>
#include <map>
#include <new>

#include "vorn/format.h"

namespace brimlet {

// Gives back this buffer's own storage before taking the other's; the other is left empty, so its
// later release does nothing.
PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() { release(); }

void PooledBuffer::release() {
  if (data_) pool_->give_back(std::move(data_));
  pool_ = nullptr;
  size_ = 0;
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t buffer_size, std::size_t max_idle) {
  // The deleter drops a reference rather than deleting, so buffers still taken keep the pool
  // alive.
  return std::shared_ptr<BufferPool>(new BufferPool(buffer_size, max_idle),
                                     [](BufferPool* pool) { pool->unref(); });
}

namespace {

struct SharedPools {
  std::mutex mutex;
  std::map<std::size_t, std::shared_ptr<BufferPool>> by_size;
};

SharedPools& shared_pools() {
  static SharedPools pools;
  return pools;
}

}  // namespace

std::shared_ptr<BufferPool> BufferPool::shared(std::size_t buffer_size) {
  SharedPools& pools = shared_pools();
  std::lock_guard lock(pools.mutex);
  // One pool per buffer size, kept for the life of the process and built with create's default
  // idle limit.
  std::shared_ptr<BufferPool>& pool = pools.by_size[buffer_size];
  if (!pool) pool = create(buffer_size);
  return pool;
}

void BufferPool::drop_shared_idle() {
  // Copies the pools out first so that no pool's lock is taken while the map's lock is held.
  std::vector<std::shared_ptr<BufferPool>> pools;
  {
    SharedPools& shared = shared_pools();
    std::lock_guard lock(shared.mutex);
    for (const auto& [size, pool] : shared.by_size) pools.push_back(pool);
  }
  for (const std::shared_ptr<BufferPool>& pool : pools) pool->drop_idle();
}

BufferPool::~BufferPool() {
  free_all(returned_.exchange(nullptr, std::memory_order_acquire));
  free_all(idle_);
}

void BufferPool::free_all(Idle* list) {
  while (list != nullptr) {
    Idle* next = list->next;
    delete[] reinterpret_cast<std::uint8_t*>(list);
    list = next;
  }
}

IoResult<PooledBuffer> BufferPool::take() {
  std::unique_ptr<std::uint8_t[]> data;
  {
    std::lock_guard lock(mutex_);
    if (idle_ == nullptr) idle_ = returned_.exchange(nullptr, std::memory_order_acquire);
    if (idle_ != nullptr) {
      // Pops the head of idle_; the link stored in the buffer is read before the buffer is handed
      // out.
      data.reset(reinterpret_cast<std::uint8_t*>(std::exchange(idle_, idle_->next)));
      idle_count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (!data) {
    // The limit std::vector keeps too: anything larger is no size an allocation can have.
    if (buffer_size_ > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      return vorn::err(IoError::other("new buffer failed: buffer size too large"));
    }
    try {
      // Never smaller than the link an idle buffer holds.
      data.reset(new std::uint8_t[std::max(buffer_size_, sizeof(Idle))]);
    } catch (const std::bad_alloc& e) {
      return vorn::err(IoError::other(vorn::format("new buffer failed: {}", e.what())));
    }
  }
  refs_.fetch_add(1, std::memory_order_relaxed);  // taken by an owner: never from zero
  return PooledBuffer(this, std::move(data), buffer_size_);
}

void BufferPool::give_back(std::unique_ptr<std::uint8_t[]> data) {
  // fetch_add reserves a slot first: with max_idle_ 4 and 4 already counted, the old value is 4,
  // so the slot is undone and the buffer freed.
  if (idle_count_.fetch_add(1, std::memory_order_relaxed) >= max_idle_) {
    idle_count_.fetch_sub(1, std::memory_order_relaxed);
    data.reset();
  } else {
    Idle* idle = ::new (data.release()) Idle{returned_.load(std::memory_order_relaxed)};
    // On a failed exchange idle->next is reloaded with the current head, so the loop retries until
    // the push lands; release pairs with the acquiring exchanges that empty the stack.
    while (!returned_.compare_exchange_weak(idle->next, idle, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
  }
  unref();  // last: it may end the pool
}

void BufferPool::unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::size_t BufferPool::idle() const { return idle_count_.load(std::memory_order_relaxed); }

void BufferPool::drop_idle() {
  Idle* dropped = nullptr;
  Idle* returned = returned_.exchange(nullptr, std::memory_order_acquire);
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(idle_, nullptr);
  }
  std::size_t n = 0;
  for (Idle* list : {dropped, returned}) {
    for (Idle* i = list; i != nullptr; i = i->next) ++n;
  }
  idle_count_.fetch_sub(n, std::memory_order_relaxed);
  free_all(dropped);  // outside the lock
  free_all(returned);
}

// Asked through an owner's shared_ptr, whose share is the one that is not a buffer's.
std::size_t BufferPool::in_use() const { return refs_.load(std::memory_order_relaxed) - 1; }

}  // namespace brimlet
