#include "src/host_startup_failure.h"

#include "vorn/channels/app_entry.h"

namespace vorn::ui {

HostStartupFailure HostStartupFailure::from(const VornStartupFailure& given) {
  const auto text = [](const char* s) { return s != nullptr ? QString::fromUtf8(s) : QString(); };
  return {text(given.what), text(given.path), text(given.refusal), given.error_number, text(given.log)};
}

Reason hostStartupReason(const HostStartupFailure& failure) {
  const QVariantMap args{{QStringLiteral("path"), failure.path}};
  Reason cause;
  if (failure.refusal == QLatin1String("notADirectory")) {
    cause = Reason(QStringLiteral("reason_notAFolder"), args, failure.log);
  } else if (failure.refusal == QLatin1String("otherOwner")) {
    cause = Reason(QStringLiteral("reason_foreignFolder"), args, failure.log);
  } else if (failure.refusal == QLatin1String("openToOthers")) {
    cause = Reason(QStringLiteral("reason_openFolder"), args, failure.log);
  } else if (failure.errorNumber != 0 && !failure.path.isEmpty()) {
    cause = fileReason(failure.path, failure.errorNumber);
  } else {
    cause = Reason(QStringLiteral("reason_asGiven"), {{QStringLiteral("detail"), failure.log}}, failure.log);
  }
  QString key = QStringLiteral("startup_hostFailed");
  if (failure.what == QLatin1String(channels::kStartupFailureRuntimeFolder)) {
    key = QStringLiteral("startup_noRuntimeFolder");
  } else if (failure.what == QLatin1String(channels::kStartupFailureSingleInstance)) {
    key = QStringLiteral("startup_noSingleInstance");
  } else if (failure.what == QLatin1String(channels::kStartupFailureSilentInstance)) {
    return Reason(QStringLiteral("startup_silentInstance"), {}, failure.log);
  }
  Reason why = Reason::wrapping(key, QString(), std::move(cause));
  why.log = failure.log;
  return why;
}

}  // namespace vorn::ui
