// A JavaScript promise that C++ settles later: how the facade's QML-callable calls hand
// their results back asynchronously ("api.chatGetRooms().then(...)"). It lives in the
// engine that the calling object is exposed to.
#pragma once

#include <QJSValue>
#include <QJSEngine>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>

namespace vorn::ui {

class JsPromise {
 public:
  // A pending promise in the engine of `owner`, or none when `owner` is exposed to none.
  static std::optional<JsPromise> make(QObject* owner);

  QJSValue promise() const { return promise_; }
  void resolve(const QVariant& value) const;
  // Rejects with an Error whose message is `message`.
  void reject(const QString& message) const;

 private:
  JsPromise() = default;

  // A result that arrives after the engine is gone is dropped.
  QPointer<QJSEngine> engine_;
  QJSValue promise_;
  QJSValue resolve_;
  QJSValue reject_;
};

}  // namespace vorn::ui
