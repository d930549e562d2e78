/*
 * Builds promises by calling a small JavaScript factory that returns a new Promise together with
 * its resolve and reject functions. The factory is stored as a property on the engine, so it is
 * evaluated once per engine. make finds the engine through the owner object. resolve and reject
 * convert their C++ argument into a script value and call the stored function, and do nothing once
 * the engine is gone.
 */
#include "vorn_vpn_kit/src/js_promise.h"

#include <QJSEngine>

#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

// Kept on the engine itself, so it goes with the engine.
constexpr auto kFactory = "_vorn_deferred_factory";

QJSValue deferredFactory(QJSEngine& engine) {
  const QVariant kept = engine.property(kFactory);
  // A stored value that is not a QJSValue, or is not callable, falls through to a fresh evaluation
  // that replaces it.
  if (kept.canConvert<QJSValue>()) {
    QJSValue factory = kept.value<QJSValue>();
    if (factory.isCallable()) return factory;
  }
  QJSValue factory = engine.evaluate(QStringLiteral(
      "(function () { var d = {}; d.promise = new Promise(function (resolve, reject) {"
      " d.resolve = resolve; d.reject = reject; }); return d; })"));
  engine.setProperty(kFactory, QVariant::fromValue(factory));
  return factory;
}

}  // namespace

std::optional<JsPromise> JsPromise::make(QObject* owner) {
  QJSEngine* engine = qjsEngine(owner);
  if (engine == nullptr) {
    Logger::w(QStringLiteral("QML call on an object that no script engine knows"), QStringLiteral("API"));
    return std::nullopt;
  }
  const QJSValue deferred = deferredFactory(*engine).call();
  JsPromise p;
  p.engine_ = engine;
  p.promise_ = deferred.property(QStringLiteral("promise"));
  p.resolve_ = deferred.property(QStringLiteral("resolve"));
  p.reject_ = deferred.property(QStringLiteral("reject"));
  return p;
}

void JsPromise::resolve(const QVariant& value) const {
  if (engine_.isNull()) return;
  resolve_.call({engine_->toScriptValue(value)});
}

void JsPromise::reject(const QString& message) const {
  if (engine_.isNull()) return;
  // The rejection value is a script Error object, so its message reaches a JavaScript catch
  // handler as error.message.
  reject_.call({engine_->newErrorObject(QJSValue::GenericError, message)});
}

}  // namespace vorn::ui
