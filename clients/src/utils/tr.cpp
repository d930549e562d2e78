/*
 * Loads JSON string tables from Qt resources and looks a key up in the current language, then
 * English, then uses the key itself; fill then substitutes named or positional arguments. English
 * is loaded once in the constructor and reused as the current table when the language is English,
 * so a switch reloads only non-English files. A locale reaches its file name through
 * NodeNameLocalizer's language key, so node names and texts agree on the language.
 */
#include "src/utils/tr.h"

#include <QFile>
#include <QJSValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>
#include <QVariantMap>

#include "src/utils/node_name_localizer.h"
#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

// A missing file or invalid JSON gives an empty table and non-string values are skipped, so
// lookups fall back to English or the key.
QHash<QString, QString> loadLanguage(const QString& language) {
  QHash<QString, QString> texts;
  QFile file(QStringLiteral(":/assets/langs/") + language + QStringLiteral(".json"));
  if (!file.open(QIODevice::ReadOnly)) {
    Logger::w(QStringLiteral("翻译文件缺失: ") + file.fileName(), QStringLiteral("UI"));
    return texts;
  }
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->isString()) texts.insert(it.key(), it->toString());
  }
  return texts;
}

QVariant plain(const QVariant& args) {
  // From QML a JavaScript object or array may arrive wrapped.
  if (args.metaType() == QMetaType::fromType<QJSValue>()) return args.value<QJSValue>().toVariant();
  return args;
}

}  // namespace

QString Tr::languageFor(const QLocale& locale) {
  const QString key = NodeNameLocalizer::languageKeyFor(locale);
  if (key == QLatin1String("zh-Hant")) return QStringLiteral("zh-TW");
  if (key == QLatin1String("zh-Hans")) return QStringLiteral("zh-CN");
  return QStringLiteral("en");
}

Tr::Tr(const QLocale& locale, QObject* parent) : QObject(parent), english_(loadLanguage(QStringLiteral("en"))) {
  setLocale(locale);
}

void Tr::setLocale(const QLocale& locale) {
  const QString language = languageFor(locale);
  // The same language again: no reload and no languageChanged signal.
  if (language == language_) return;
  language_ = language;
  current_ = language == QLatin1String("en") ? english_ : loadLanguage(language);
  emit languageChanged();
}

QString Tr::t(const QString& key, const QVariant& args) const {
  QString text = current_.value(key);
  // value() gives a null string for a missing key, which moves the lookup to the next fallback.
  if (text.isNull()) text = english_.value(key);
  if (text.isNull()) text = key;
  return fill(text, args);
}

QString Tr::reason(const Reason& why) const {
  QVariantMap args = why.args;
  // The cause is rendered first, recursively, and passed as the "cause" argument, replacing any
  // args entry of that name.
  if (why.cause) args.insert(QStringLiteral("cause"), reason(*why.cause));
  // A reason without a text of its own still says something: the log's words.
  if (!exists(why.key)) return why.log;
  return t(why.key, args);
}

bool Tr::exists(const QString& key) const {
  return current_.contains(key) || english_.contains(key);
}

QString Tr::fill(const QString& text, const QVariant& raw) {
  const QVariant args = plain(raw);
  // Invalid or null arguments leave the text untouched, placeholders included.
  if (!args.isValid() || args.isNull()) return text;
  const QMetaType type = args.metaType();
  if (type == QMetaType::fromType<QVariantMap>() || type == QMetaType::fromType<QVariantHash>()) {
    // One pass over the text: a value that itself holds "{name}" (a server's error detail,
    // a node name) stays as it is instead of being filled in turn.
    const QVariantMap named = args.toMap();
    QString out;
    qsizetype from = 0;
    // "Hi {name}, {x}" with {name: "A"} gives "Hi A, {x}": unknown names stay literal. An unclosed
    // brace ends the scan and the rest is copied as is.
    for (qsizetype open = text.indexOf(QLatin1Char('{')); open >= 0; open = text.indexOf(QLatin1Char('{'), from)) {
      const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
      if (close < 0) break;
      const QString name = text.mid(open + 1, close - open - 1);
      const auto value = named.constFind(name);
      out += text.mid(from, open - from);
      out += value != named.constEnd() ? value->toString() : text.mid(open, close - open + 1);
      from = close + 1;
    }
    return out + text.mid(from);
  }
  // One argument, or a list of them, fills the "{}" placeholders in order.
  const QVariantList positional = type == QMetaType::fromType<QVariantList>() || type == QMetaType::fromType<QStringList>()
                                      ? args.toList()
                                      : QVariantList{args};
  QString out;
  qsizetype next = 0;
  qsizetype from = 0;
  for (qsizetype at = text.indexOf(QLatin1String("{}")); at >= 0; at = text.indexOf(QLatin1String("{}"), from)) {
    out += text.mid(from, at - from);
    // Surplus placeholders stay "{}" and surplus arguments are dropped: "{} of {}" with 3 gives "3
    // of {}".
    out += next < positional.size() ? positional[next++].toString() : QStringLiteral("{}");
    from = at + 2;
  }
  return out + text.mid(from);
}

}  // namespace vorn::ui
