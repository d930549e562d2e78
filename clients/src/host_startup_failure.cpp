/*
 * Turns the host's raw start-up failure into a Reason that the start-up notice can show. `from`
 * copies the C struct's strings into Qt strings. `hostStartupReason` then picks a cause: the
 * folder's refusal, the system error on the path, or the host's own log text. It wraps that cause
 * under a key naming what failed. Every Reason it returns carries the host's log text, so the log
 * line stays in English whatever the user's language.
 */
#include "src/host_startup_failure.h"

#include "vorn/channels/app_entry.h"

namespace vorn::ui {

HostStartupFailure HostStartupFailure::from(const VornStartupFailure& given) {
  // Null C strings become empty QStrings, so the comparisons and isEmpty checks below need no null
  // test.
  const auto text = [](const char* s) { return s != nullptr ? QString::fromUtf8(s) : QString(); };
  return {text(given.what), text(given.path), text(given.refusal), given.error_number, text(given.log)};
}

namespace {

// The host's refusal of what is at the path, or none.
Reason refusalReason(const HostStartupFailure& failure) {
  const QVariantMap args{{QStringLiteral("path"), failure.path}};
  const QString& r = failure.refusal;
  if (r == QLatin1String("notADirectory")) return {QStringLiteral("reason_notAFolder"), args, failure.log};
  if (r == QLatin1String("otherOwner")) return {QStringLiteral("reason_foreignFolder"), args, failure.log};
  if (r == QLatin1String("openToOthers")) return {QStringLiteral("reason_openFolder"), args, failure.log};
  if (r == QLatin1String("directoryNotSocket")) return {QStringLiteral("reason_directoryNotSocket"), args, failure.log};
  if (r == QLatin1String("fileNotSocket")) return {QStringLiteral("reason_fileNotSocket"), args, failure.log};
  if (r == QLatin1String("linkNotSocket")) return {QStringLiteral("reason_linkNotSocket"), args, failure.log};
  if (r == QLatin1String("fifoNotSocket")) return {QStringLiteral("reason_fifoNotSocket"), args, failure.log};
  if (r == QLatin1String("notASocket")) return {QStringLiteral("reason_notASocket"), args, failure.log};
  // An empty or unrecognised refusal gives an empty Reason, which hostStartupReason reads as "no
  // refusal known" and falls through to the other causes.
  return {};
}

}  // namespace

Reason hostStartupReason(const HostStartupFailure& failure) {
  Reason cause = refusalReason(failure);
  // The system error is used only when there is both an error number and a path; a failure with
  // errorNumber 13 but an empty path falls through to the host's own words instead.
  if (cause.empty() && failure.errorNumber != 0 && !failure.path.isEmpty()) {
    cause = fileReason(failure.path, failure.errorNumber);
  } else if (cause.empty()) {
    cause = Reason(QStringLiteral("reason_asGiven"), {{QStringLiteral("detail"), failure.log}}, failure.log);
  }
  QString key = QStringLiteral("startup_hostFailed");
  if (failure.what == QLatin1String(channels::kStartupFailureRuntimeFolder)) {
    key = QStringLiteral("startup_noRuntimeFolder");
  } else if (failure.what == QLatin1String(channels::kStartupFailureSingleInstance)) {
    key = QStringLiteral("startup_noSingleInstance");
  } else if (failure.what == QLatin1String(channels::kStartupFailureSilentInstance)) {
    // A silent instance returns early with a bare Reason and no wrapped cause, unlike every other
    // `what`; a `what` matching none of the constants keeps startup_hostFailed.
    return Reason(QStringLiteral("startup_silentInstance"), {}, failure.log);
  }
  Reason why = Reason::wrapping(key, QString(), std::move(cause));
  // The log is set after wrapping so that the host's words, not the wrapped cause's, are what the
  // log shows.
  why.log = failure.log;
  return why;
}

}  // namespace vorn::ui
