// Gives the allocator's free memory back to the system once a burst is over. What a burst of
// work freed stays in the allocator's arenas, where it counts as the process's memory long
// after the work is gone; once the amount held has fallen a bulk below its peak and nothing
// more was released for a quiet time (or, when releases keep coming, at the latest a while
// after that fall), it is returned (malloc_trim) in one go, never once per release.
//
//   MemoryReturn memory({.bulk = 64 << 20});   // amounts in bytes here; in flows elsewhere
//   memory.taken(n);
//   ...                                          // the work holds n
//   memory.released(ex, n);                      // a bulk released: one trim once it stops
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vorn::async {

struct MemoryReturnSettings {
  // How far below its peak since the last trim the amount held must fall to make a bulk.
  std::size_t bulk = 64;
  // How long after the last release of a bulk the trim waits for more releases.
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(1);
  // How long after the bulk's fall the trim comes at the latest, however often releases keep
  // coming (small ones of others' steady work, say).
  std::chrono::steady_clock::duration latest = std::chrono::steady_clock::duration::max();
  // What a trim does; malloc_trim(0) when empty.
  std::function<void()> trim;
};

class MemoryReturn {
 public:
  explicit MemoryReturn(MemoryReturnSettings settings = {});

  void taken(std::size_t amount = 1);
  // Schedules a trim on `ex` when the amount held is now a bulk below the peak since the last
  // trim and no trim is pending. The trim's task keeps what it needs alive by itself.
  void released(const asio::any_io_executor& ex, std::size_t amount = 1);
  bool trim_pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::async
