// The update checker as the screens use it: a bounded lookup of a newer version, and the
// download and opening of its installer with progress.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "services/update_info.h"
#include "vorn/result.h"

class QObject;

namespace vorn::ui {

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // At most `limit` lookups; never fails. `done` runs later on the UI thread, and not at all
  // once `context` is gone.
  virtual void checkUpdate(int limit, QObject* context, std::function<void(UpdateCheckResult)> done) = 0;
  // Downloads the installer and opens it after its signature and version were checked.
  // `progress` hears fractions from 0 to 1 while the total length is known; `done` hears the
  // outcome once.
  virtual void doUpdate(const UpdateInfo& info, QObject* context, std::function<void(double)> progress,
                        std::function<void(Result<void, UpdateFailure>)> done) = 0;
  // The product's download page, offered when a download failed.
  virtual QUrl downloadPage() const = 0;
};

}  // namespace vorn::ui
