// Running the event loop until something has happened, in tests.
#pragma once

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTest>
#include <chrono>
#include <functional>
#include <optional>
#include <source_location>

namespace vorn::ui::test {

// How long a test waits for an event by default. Only a failing wait takes this long, and a
// sanitizer build on a machine loaded several times over its cores needs seconds for what
// takes milliseconds when idle.
inline constexpr std::chrono::milliseconds kWaitLimit{std::chrono::seconds(20)};

// Runs the event loop until `done` holds. A failure says which wait ran out and after how
// long; the caller's message (<< "waiting for …") says for what.
inline ::testing::AssertionResult waitUntil(const std::function<bool()>& done,
                                            std::chrono::milliseconds limit = kWaitLimit,
                                            std::source_location where = std::source_location::current()) {
  if (QTest::qWaitFor(done, static_cast<int>(limit.count()))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the wait at " << QFileInfo(QString::fromUtf8(where.file_name())).fileName().toStdString()
                                       << ":" << where.line() << " still did not see its condition after "
                                       << limit.count() << " ms";
}

// Runs the event loop for a while (for "nothing else happens" checks).
inline void spin(std::chrono::milliseconds duration) {
  QTest::qWait(static_cast<int>(duration.count()));
}

// Starts an asynchronous call and waits for the value it hands to its callback.
template <class T, class Start>
std::optional<T> awaitValue(Start start, std::chrono::milliseconds limit = kWaitLimit) {
  std::optional<T> value;
  start([&value](T v) { value = std::move(v); });
  waitUntil([&] { return value.has_value(); }, limit);
  return value;
}

}  // namespace vorn::ui::test
