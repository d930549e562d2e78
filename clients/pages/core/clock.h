// The wall clock, injected so that tests and screenshots fix the time.
#pragma once

#include <QDateTime>

namespace vorn::ui {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual QDateTime now() const = 0;
};

}  // namespace vorn::ui
