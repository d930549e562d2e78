// Running the event loop until something has happened, in tests.
#pragma once

#include <QTest>
#include <chrono>
#include <functional>
#include <optional>

namespace vorn::ui::test {

// Runs the event loop until `done` holds; false when it still does not after `limit`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

// Runs the event loop for a while (for "nothing else happens" checks).
inline void spin(std::chrono::milliseconds duration) {
  QTest::qWait(static_cast<int>(duration.count()));
}

// Starts an asynchronous call and waits for the value it hands to its callback.
template <class T, class Start>
std::optional<T> awaitValue(Start start, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::optional<T> value;
  start([&value](T v) { value = std::move(v); });
  waitUntil([&] { return value.has_value(); }, limit);
  return value;
}

}  // namespace vorn::ui::test
