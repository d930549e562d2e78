/*
 * Passes update checks and downloads on to the checker, wrapping each callback in a QPointer to
 * the caller's context so that results, progress and outcomes are dropped once that object is
 * destroyed.
 */
#include "pages/core/adapters/update_service_adapter.h"

#include <QPointer>

#include "services/update_checker.h"

namespace vorn::ui {

void UpdateServiceAdapter::checkUpdate(int limit, QObject* context, std::function<void(UpdateCheckResult)> done) {
  checker_.checkUpdate(limit, [context = QPointer<QObject>(context), done = std::move(done)](UpdateCheckResult result) {
    if (context) done(std::move(result));
  });
}

void UpdateServiceAdapter::doUpdate(const UpdateInfo& info, QObject* context, std::function<void(double)> progress,
                                    std::function<void(Result<void, UpdateFailure>)> done) {
  // A single guard serves both callbacks, so progress and done stop together when the context
  // goes.
  QPointer<QObject> guard(context);
  checker_.doUpdate(
      info,
      [guard, progress = std::move(progress)](double fraction) {
        // Only progress may be empty; done is called without that check.
        if (guard && progress) progress(fraction);
      },
      [guard, done = std::move(done)](Result<void, UpdateFailure> outcome) {
        if (guard) done(std::move(outcome));
      });
}

}  // namespace vorn::ui
