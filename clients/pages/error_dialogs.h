// The error dialogs of the connection flow, as plain records the screen draws: the
// administrator dialog, the connection-failed dialog, and the connection-lost dialog for a
// tunnel that was connected and stopped with an error, by itself or at the user's stop.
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
// `stopAsked`: the tunnel ended at a stop the user asked for. Such a stop that could not put
// the network settings back says so, and what puts them back: `tunnelProgram` run with
// --cleanup, or a later connect. A tunnel lost by itself says that it stopped because of a
// problem.
ErrorDialogConfig connectionLostDialog(const Tr& tr, const std::optional<QString>& errorDetail, bool stopAsked,
                                       const QString& tunnelProgram, std::function<void()> contactSupport);

// `program` as one word of a shell's command line: as it is when it holds nothing a shell
// reads in its own way, else in single quotes.
QString shellWord(const QString& program);

}  // namespace vorn::ui
