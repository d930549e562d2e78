// The logger as the screens use it, and the analytics sink, which only writes each event to
// the log.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <functional>

namespace vorn::ui {

class UiLog {
 public:
  virtual ~UiLog() = default;
  virtual void i(const QString& message, const QString& tag) = 0;
  virtual void w(const QString& message, const QString& tag) = 0;
  virtual void e(const QString& message, const QString& tag) = 0;
  // Turns log collection on for the rest of the run; `done` learns whether it is on.
  virtual void enableLogCollection(std::function<void(bool)> done) = 0;
};

// An analytics event's parameters, in the order they are written.
using EventParameters = QList<QPair<QString, QString>>;

// "EVENT: <name>, params: {<key>: <value>, ...}" with the tag "ANALYTICS"; an event
// without parameters shows "params: null".
void logEvent(UiLog& log, const QString& name, const EventParameters& parameters);
void logEvent(UiLog& log, const QString& name);

}  // namespace vorn::ui
