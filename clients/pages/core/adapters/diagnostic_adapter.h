// The diagnostic log from the UI core's logger and diagnostic collector.
#pragma once

#include "pages/core/diagnostic_source.h"

namespace vorn::ui {

class DiagnosticAdapter final : public DiagnosticSource {
 public:
  void logContent(QObject* context, std::function<void(QString)> done) override;
  void collectReport(QObject* context, std::function<void(QString)> done) override;
};

}  // namespace vorn::ui
