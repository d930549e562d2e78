/*
 * Runs an update download behind a progress overlay and turns its failure into a log line and, for
 * most kinds, a dialog. startUpdate shows 0% and hands the info to core_.updates.doUpdate. Its
 * progress callback rewrites progress_ and emits overlayChanged, and its outcome callback hides
 * the overlay before it looks at the result. Failure dialogs go out through the show_dialog_
 * function given at construction. Their download action opens the update service's download page,
 * and shows a second dialog if the platform cannot open it.
 */
#include "pages/update_flow.h"

#include <QPointer>
#include <cmath>

#include "pages/core/platform_bridge.h"
#include "pages/core/ui_log.h"
#include "src/utils/tr.h"

namespace vorn::ui {

// !(fraction > 0) catches zero, negatives and NaN. A fraction above 1 counts as 1. 0.125 gives
// 12.5 + 0.5 = 13.0, floored to 13.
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
  // A fraction that is not finite, NaN or infinity, shows 0 rather than being clamped; 1.2 becomes
  // 1.0 and -0.3 becomes 0.0.
  progress_ = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  emit overlayChanged();
}

// A key missing from the map gives an empty string, or false for forceUpdate.
void UpdateFlow::startUpdate(const QVariantMap& info) {
  startUpdate(UpdateInfo{info.value("version").toString(), info.value("changelog").toString(), info.value("url").toString(),
                         info.value("forceUpdate").toBool()});
}

void UpdateFlow::startUpdate(const UpdateInfo& info) {
  showProgress(0);
  core_.updates.doUpdate(
      info, this, [this](double fraction) { showProgress(fraction); },
      [this](Result<void, UpdateFailure> outcome) {
        // The overlay is hidden on success and failure alike, before the outcome is looked at.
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
  // Only the first button has an action, opening the download page; "Cancel" carries none.
  config.actions = {{core_.tr.t(QStringLiteral("download")), [this] { openDownloadPage(); }, true},
                    {core_.tr.t(QStringLiteral("Cancel")), nullptr, false}};
  return config;
}

void UpdateFlow::openDownloadPage() {
  const QUrl page = core_.updates.downloadPage();
  // The user asked for the page: a desktop that cannot open it says so, with the address to
  // open by hand.
  core_.platform.openUrl(page, [this, guard = QPointer<UpdateFlow>(this), page](const Reason& why) {
    if (!guard) return;
    ErrorDialogConfig config;
    config.title = core_.tr.t(QStringLiteral("download"));
    config.content = core_.tr.t(QStringLiteral("downloadPageFailed"),
                                QVariantMap{{"error", core_.tr.reason(why)}, {"url", page.toString()}});
    config.dismissible = true;
    config.actions = {{core_.tr.t(QStringLiteral("downloadPageFailedOk")), nullptr, true}};
    show_dialog_(std::move(config));
  });
}

}  // namespace vorn::ui
