#include "brimlet/buffer_pool.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace brimlet {
namespace {

// A buffer goes back exactly once, whichever handle ends up releasing it, and the pool keeps
// no more idle buffers than it was told to.
TEST(BufferPool, ReleasedBuffersAreReusedOnceAndTheIdleOnesAreBounded) {
  auto pool = BufferPool::create(1024, 2);
  IoResult<PooledBuffer> a = pool->take();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1024u);
  const std::uint8_t* first = a->bytes().data();

  PooledBuffer moved = std::move(*a);
  EXPECT_FALSE(*a);
  *a = {};  // a moved-from handle releases nothing
  EXPECT_EQ(pool->in_use(), 1u);
  EXPECT_EQ(pool->idle(), 0u);
  moved = {};
  moved = {};
  EXPECT_EQ(pool->in_use(), 0u);
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_EQ(pool->take()->bytes().data(), first);  // the same memory again

  std::vector<PooledBuffer> many;
  for (int i = 0; i < 5; ++i) many.push_back(std::move(*pool->take()));
  EXPECT_EQ(pool->in_use(), 5u);
  // Assigning one handle over another releases the overwritten buffer.
  many[0] = std::move(many[1]);
  EXPECT_EQ(pool->in_use(), 4u);
  many.clear();
  EXPECT_EQ(pool->in_use(), 0u);
  EXPECT_EQ(pool->idle(), 2u);
}

// Dropping the idle buffers frees only those: lent ones come back as before, and the pool
// lends again. The shared pools drop theirs all at once.
TEST(BufferPool, DropsItsIdleBuffersAndLendsOnAfterwards) {
  auto pool = BufferPool::create(512, 4);
  std::vector<PooledBuffer> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(std::move(*pool->take()));
  lent.pop_back();
  lent.pop_back();
  EXPECT_EQ(pool->idle(), 2u);
  pool->drop_idle();
  EXPECT_EQ(pool->idle(), 0u);
  EXPECT_EQ(pool->in_use(), 1u);
  lent.clear();
  EXPECT_EQ(pool->idle(), 1u);
  IoResult<PooledBuffer> again = pool->take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 512u);

  constexpr std::size_t kSharedSize = 512 + 3;  // a shared pool of this test's own
  auto shared = BufferPool::shared(kSharedSize);
  (void)shared->take();  // taken and given back at once
  EXPECT_EQ(shared->idle(), 1u);
  BufferPool::drop_shared_idle();
  EXPECT_EQ(shared->idle(), 0u);
}

TEST(BufferPool, OutlivesItsLastHandleAndReportsImpossibleSizes) {
  PooledBuffer kept;
  {
    auto pool = BufferPool::create(64);
    kept = std::move(*pool->take());
  }
  kept = {};  // the buffer keeps its pool alive until it is back

  auto huge = BufferPool::create(std::numeric_limits<std::size_t>::max())->take();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message().rfind("new buffer failed: ", 0), 0u);
  EXPECT_EQ(BufferPool::shared(4096), BufferPool::shared(4096));
  EXPECT_NE(BufferPool::shared(4096), BufferPool::shared(8192));
}

// The packet reader's pattern: one thread takes, another releases, the pool its owner has
// dropped meanwhile. Every buffer comes back, the idle ones stay bounded, and a buffer smaller
// than a pointer is reused like any other.
TEST(BufferPool, BuffersTakenOnOneThreadComeBackFromAnother) {
  for (std::size_t size : {std::size_t{1}, std::size_t{1500}}) {
    SCOPED_TRACE(size);
    auto pool = BufferPool::create(size, 8);
    std::vector<PooledBuffer> taken;
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < 16; ++i) {
        IoResult<PooledBuffer> b = pool->take();
        ASSERT_TRUE(b);
        ASSERT_EQ(b->size(), size);
        b->bytes()[0] = static_cast<std::uint8_t>(i);
        taken.push_back(std::move(*b));
      }
      std::thread releaser([batch = std::move(taken)]() mutable { batch.clear(); });
      releaser.join();
      taken.clear();
      EXPECT_EQ(pool->in_use(), 0u);
      EXPECT_EQ(pool->idle(), 8u);
    }
    taken.push_back(std::move(*pool->take()));
    pool.reset();
    std::thread([last = std::move(taken)]() mutable { last.clear(); }).join();  // frees the pool
  }
}

}  // namespace
}  // namespace brimlet
