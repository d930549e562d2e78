// The update dialog's action: download and open the installer behind a modal progress
// overlay, and the failure dialog when that did not work.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "pages/core/ui_core.h"
#include "pages/core/update_service.h"
#include "pages/error_dialogs.h"

namespace vorn::ui {

// The overlay's percent: f × 100 rounded to the nearest whole number, halves upward.
int progressPercent(double fraction);

class UpdateFlow : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY overlayChanged)
  Q_PROPERTY(double progress READ progress NOTIFY overlayChanged)
  Q_PROPERTY(QString overlayText READ overlayText NOTIFY overlayChanged)

 public:
  // `showDialog` puts the failure dialog over the home screen.
  UpdateFlow(UiCore& core, std::function<void(ErrorDialogConfig)> showDialog, QObject* parent = nullptr);

  bool overlayVisible() const { return overlay_; }
  double progress() const { return progress_; }
  QString overlayText() const;

  // From the update dialog's "updateNow": the dialog has closed.
  Q_INVOKABLE void startUpdate(const QVariantMap& info);
  void startUpdate(const UpdateInfo& info);

 signals:
  void overlayChanged();

 private:
  void showProgress(double fraction);
  ErrorDialogConfig failureDialog(const QString& content);
  void openDownloadPage();

  UiCore& core_;
  std::function<void(ErrorDialogConfig)> show_dialog_;
  bool overlay_ = false;
  double progress_ = 0;
};

}  // namespace vorn::ui
