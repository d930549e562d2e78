// The update checker for the screens, in front of the UI core's `UpdateChecker`: results
// reach a caller only while its context object lives.
#pragma once

#include "pages/core/update_service.h"

namespace vorn::ui {

class UpdateChecker;

class UpdateServiceAdapter final : public UpdateService {
 public:
  UpdateServiceAdapter(UpdateChecker& checker, QUrl downloadPage)
      : checker_(checker), download_page_(std::move(downloadPage)) {}

  void checkUpdate(int limit, QObject* context, std::function<void(UpdateCheckResult)> done) override;
  void doUpdate(const UpdateInfo& info, QObject* context, std::function<void(double)> progress,
                std::function<void(Result<void, UpdateFailure>)> done) override;
  QUrl downloadPage() const override { return download_page_; }

 private:
  UpdateChecker& checker_;
  QUrl download_page_;
};

}  // namespace vorn::ui
