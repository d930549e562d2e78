#include "brimlet/buffer_pool.h"

#include <limits>
#include <map>
#include <new>

#include "vorn/format.h"

namespace brimlet {

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() { release(); }

void PooledBuffer::release() {
  if (data_) pool_->give_back(std::move(data_));
  pool_.reset();
  size_ = 0;
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t buffer_size, std::size_t max_idle) {
  return std::shared_ptr<BufferPool>(new BufferPool(buffer_size, max_idle));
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
  std::shared_ptr<BufferPool>& pool = pools.by_size[buffer_size];
  if (!pool) pool = create(buffer_size);
  return pool;
}

void BufferPool::drop_shared_idle() {
  std::vector<std::shared_ptr<BufferPool>> pools;
  {
    SharedPools& shared = shared_pools();
    std::lock_guard lock(shared.mutex);
    for (const auto& [size, pool] : shared.by_size) pools.push_back(pool);
  }
  for (const std::shared_ptr<BufferPool>& pool : pools) pool->drop_idle();
}

IoResult<PooledBuffer> BufferPool::take() {
  std::unique_ptr<std::uint8_t[]> data;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      data = std::move(idle_.back());
      idle_.pop_back();
    }
    ++in_use_;
  }
  if (!data) {
    // The limit std::vector keeps too: anything larger is no size an allocation can have.
    if (buffer_size_ > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      std::lock_guard lock(mutex_);
      --in_use_;
      return vorn::err(IoError::other("new buffer failed: buffer size too large"));
    }
    try {
      data.reset(new std::uint8_t[buffer_size_]);
    } catch (const std::bad_alloc& e) {
      std::lock_guard lock(mutex_);
      --in_use_;
      return vorn::err(IoError::other(vorn::format("new buffer failed: {}", e.what())));
    }
  }
  return PooledBuffer(shared_from_this(), std::move(data), buffer_size_);
}

void BufferPool::give_back(std::unique_ptr<std::uint8_t[]> data) {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(data));
      return;
    }
  }
  data.reset();  // freed outside the lock
}

std::size_t BufferPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void BufferPool::drop_idle() {
  std::vector<std::unique_ptr<std::uint8_t[]>> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  dropped.swap(idle_);
}

std::size_t BufferPool::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

}  // namespace brimlet
