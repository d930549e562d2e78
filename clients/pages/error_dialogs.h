// The error dialogs of the connection flow, as plain records the screen draws: the
// administrator dialog, the connection-failed dialog, and the connection-lost dialog for a
// tunnel that was connected and stopped with an error.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

namespace vorn::ui {

class Tr;

struct ErrorDialogAction {
  QString label;
  std::function<void()> action;  // none: the button only closes the dialog
  bool primary = false;          // the label in the brand colour
};

struct ErrorDialogConfig {
  QString title;
  QString content;
  std::optional<QString> additionalInformation;
  bool antivirusNotice = false;
  bool dismissible = true;  // a tap outside (or Escape) closes it
  std::vector<ErrorDialogAction> actions;

  // What the screen draws; the actions stay here and are run by index.
  QVariantMap toVariant(int id) const;
};

// The key of an error type's display text; types the table does not list are unknown.
QString getLocalizedErrorType(const QString& errorType);

// `contactSupport` opens the support page.
ErrorDialogConfig adminRequiredDialog(const Tr& tr, std::function<void()> contactSupport);
ErrorDialogConfig connectionFailedDialog(const Tr& tr, const QString& errorType,
                                         const std::optional<QString>& errorDetail,
                                         std::function<void()> contactSupport);
ErrorDialogConfig connectionLostDialog(const Tr& tr, const std::optional<QString>& errorDetail,
                                       std::function<void()> contactSupport);

}  // namespace vorn::ui
