/*
 * Passes diagnostic requests to the logger and the diagnostic collector. The log text is delivered
 * only while the caller's context object lives, and the collector is handed the context itself.
 */
#include "pages/core/adapters/diagnostic_adapter.h"

#include <QPointer>

#include "src/utils/diagnostic_collector.h"
#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {

void DiagnosticAdapter::logContent(QObject* context, std::function<void(QString)> done) {
  Logger::getLogContent([context = QPointer<QObject>(context), done = std::move(done)](QString text) {
    if (context) done(std::move(text));
  });
}

void DiagnosticAdapter::collectReport(QObject* context, std::function<void(QString)> done) {
  DiagnosticCollector::collect(context, std::move(done));
}

}  // namespace vorn::ui
