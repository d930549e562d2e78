// Why something failed, kept as a value until it reaches a screen or the log: the screen's
// words are a translation key with named arguments (a cause that is itself a reason fills
// "{cause}"), put into the user's language only where a screen shows it (Tr::reason); the
// log keeps its own text, in the words the log has always used.
#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>

namespace vorn::ui {

struct Reason {
  QString key;
  QVariantMap args;
  QString log;
  std::shared_ptr<const Reason> cause;

  Reason() = default;
  Reason(QString key, QVariantMap args, QString log)
      : key(std::move(key)), args(std::move(args)), log(std::move(log)) {}

  // This reason with `inner` as its "{cause}"; the log text is `prefix` followed by the
  // inner reason's log text.
  static Reason wrapping(QString key, const QString& prefix, Reason inner);

  bool empty() const { return key.isEmpty(); }
};

// "<path>: <reason>" and its screen form, for an errno of a file operation: the usual causes
// (missing, no permission, disk full, read-only) have texts of their own, the rest names
// the system's words.
Reason fileReason(const QString& path, int errorNumber);

// A file whose read through Qt failed: Qt does not keep the errno, so the screen says the
// file could not be read and the log keeps Qt's words.
Reason unreadableFile(const QString& path, const QString& detail);

}  // namespace vorn::ui
