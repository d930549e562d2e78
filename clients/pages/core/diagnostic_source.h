// What the support chat uploads when a user sends the diagnostic log: the log file's content
// and the diagnostic report. Both answer later on the UI thread and never fail.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace vorn::ui {

class DiagnosticSource {
 public:
  virtual ~DiagnosticSource() = default;
  // The log file's text (its tail when it is long); empty when there is no log file.
  virtual void logContent(QObject* context, std::function<void(QString)> done) = 0;
  // The plain-text report about the application and the machine's network set-up.
  virtual void collectReport(QObject* context, std::function<void(QString)> done) = 0;
};

}  // namespace vorn::ui
