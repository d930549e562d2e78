// Screen texts by translation key, for QML and C++. The texts live in the library's
// resources as assets/langs/{en,zh-CN,zh-TW}.json; a key missing in the current language,
// and every language other than those three, falls back to English, and a key missing
// there too reads as itself. Placeholders are filled by name ("{serverCount}") from a map,
// or in order ("{}") from a list.
#pragma once

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "vorn_vpn_kit/src/utils/reason.h"
#include "vorn_vpn_kit/src/utils/ui_locale.h"

namespace vorn::ui {

class Tr : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)

 public:
  // "en", "zh-CN" or "zh-TW" for a platform locale.
  static QString languageFor(const QLocale& locale);

  explicit Tr(const QLocale& locale = uiLocale(), QObject* parent = nullptr);

  void setLocale(const QLocale& locale);
  QString language() const { return language_; }

  Q_INVOKABLE QString t(const QString& key, const QVariant& args = {}) const;
  // A failure's reason in the current language; its cause, if any, fills "{cause}".
  QString reason(const Reason& why) const;
  // Whether the key has a text in the current language or in English.
  Q_INVOKABLE bool exists(const QString& key) const;

  static QString fill(const QString& text, const QVariant& args);

 signals:
  void languageChanged();

 private:
  QString language_;
  QHash<QString, QString> english_;
  QHash<QString, QString> current_;
};

}  // namespace vorn::ui
