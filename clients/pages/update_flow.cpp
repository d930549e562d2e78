#include "pages/update_flow.h"

#include <cmath>

#include "pages/core/platform_bridge.h"
#include "pages/core/ui_log.h"
#include "src/utils/tr.h"

namespace vorn::ui {

int progressPercent(double fraction) {
  if (!(fraction > 0)) return 0;
  return static_cast<int>(std::floor(std::min(fraction, 1.0) * 100 + 0.5));
}

UpdateFlow::UpdateFlow(UiCore& core, std::function<void(ErrorDialogConfig)> showDialog, QObject* parent)
    : QObject(parent), core_(core), show_dialog_(std::move(showDialog)) {}

QString UpdateFlow::overlayText() const {
  return core_.tr.t(QStringLiteral("downloadingUpdate"), QVariantMap{{"percent", QString::number(progressPercent(progress_))}});
}

void UpdateFlow::showProgress(double fraction) {
  overlay_ = true;
  progress_ = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  emit overlayChanged();
}

void UpdateFlow::startUpdate(const QVariantMap& info) {
  startUpdate(UpdateInfo{info.value("version").toString(), info.value("changelog").toString(), info.value("url").toString(),
                         info.value("forceUpdate").toBool()});
}

void UpdateFlow::startUpdate(const UpdateInfo& info) {
  showProgress(0);
  core_.updates.doUpdate(
      info, this, [this](double fraction) { showProgress(fraction); },
      [this](Result<void, UpdateFailure> outcome) {
        overlay_ = false;
        emit overlayChanged();
        if (outcome) return;
        const UpdateFailure& failure = outcome.error();
        // The download's own failure reaches the log here, as an uncaught error would.
        core_.log.e(QStringLiteral("Uncaught Platform Error: ") + failure.reason.log, QString());
        switch (failure.kind) {
          case UpdateFailure::Kind::failed:
            show_dialog_(failureDialog(core_.tr.t(QStringLiteral("downloadFailedReason"), core_.tr.reason(failure.reason))));
            break;
          case UpdateFailure::Kind::noSigningKey:
            // Nothing was downloaded: the dialog says why there is nothing to install.
            show_dialog_(failureDialog(core_.tr.reason(failure.reason)));
            break;
          case UpdateFailure::Kind::oldInstaller:
            // Nothing was attempted yet; the log line is all.
            break;
        }
      });
}

ErrorDialogConfig UpdateFlow::failureDialog(const QString& content) {
  ErrorDialogConfig config;
  config.title = core_.tr.t(QStringLiteral("downloadFailed"));
  config.content = content;
  config.dismissible = true;
  config.actions = {{core_.tr.t(QStringLiteral("download")),
                     [this] { core_.platform.openUrl(core_.updates.downloadPage()); }, true},
                    {core_.tr.t(QStringLiteral("Cancel")), nullptr, false}};
  return config;
}

}  // namespace vorn::ui
