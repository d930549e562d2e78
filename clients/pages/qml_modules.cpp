#include "pages/qml_modules.h"

#include <QPainter>
#include <QQmlComponent>
#include <QRegularExpression>

namespace vorn::ui {

const std::vector<QmlModule>& screenModules() {
  static const std::vector<QmlModule> modules{
      // What QtQml imports.
      {QStringLiteral("QtQml.WorkerScript"), QStringLiteral("qml6-module-qtqml-workerscript"), true},
      {QStringLiteral("QtQml.Models"), QStringLiteral("qml6-module-qtqml-models"), true},
      {QStringLiteral("QtQml"), QStringLiteral("qml6-module-qtqml"), true},
      {QStringLiteral("QtQuick"), QStringLiteral("qml6-module-qtquick"), true},
      {QStringLiteral("QtQuick.Window"), QStringLiteral("qml6-module-qtquick-window"), true},
      // What the controls are made of.
      {QStringLiteral("QtQuick.Templates"), QStringLiteral("qml6-module-qtquick-templates"), true},
      {QStringLiteral("QtQuick.Controls.impl"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls.Basic"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls.Material.impl"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls.Material"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Layouts"), QStringLiteral("qml6-module-qtquick-layouts"), true},
      {QStringLiteral("QtMultimedia"), QStringLiteral("qml6-module-qtmultimedia"), false},
  };
  return modules;
}

QString videoModule() { return QStringLiteral("QtMultimedia"); }

std::vector<MissingModule> missingModules(QQmlEngine& engine, const std::vector<QmlModule>& modules) {
  std::vector<MissingModule> missing;
  for (const QmlModule& module : modules) {
    // An import alone compiles only where the module and everything it imports in turn
    // (its style, its plugin) is there.
    QQmlComponent probe(&engine);
    QByteArray source = "import QtQml\n";
    if (module.name != QLatin1String("QtQml")) source += "import " + module.name.toUtf8() + "\n";
    probe.setData(source + "QtObject {}\n", QUrl(QStringLiteral("qrc:/vorn/probes/%1.qml").arg(module.name)));
    if (probe.isError()) missing.push_back({module, probe.errorString().trimmed().replace(QLatin1Char('\n'), QStringLiteral("; "))});
  }
  return missing;
}

NoticeItem::NoticeItem(QString text, QQuickItem* parent) : QQuickPaintedItem(parent), text_(std::move(text)) {
  // It stands in for the whole window's content, at every size the window takes.
  const auto cover = [this, parent] { setSize(parent->size()); };
  cover();
  connect(parent, &QQuickItem::widthChanged, this, cover);
  connect(parent, &QQuickItem::heightChanged, this, cover);
}

void NoticeItem::paint(QPainter* painter) {
  const QRectF box = boundingRect().adjusted(32, 32, -32, -32);
  painter->fillRect(boundingRect(), Qt::white);
  QFont font = painter->font();
  font.setPixelSize(16);
  painter->setFont(font);
  painter->setPen(QColor(0x1F, 0x2A, 0x2E));
  painter->drawText(box, Qt::AlignCenter | Qt::TextWordWrap, withBreaksInPaths(text_));
}

QString withBreaksInPaths(const QString& text) {
  // An absolute path: a slash that does not follow a word, up to white space, a bracket or
  // the punctuation of a Chinese sentence.
  static const QRegularExpression path(
      QStringLiteral("(?<![\\w.~])/[^\\s()\\x{3000}-\\x{303F}\\x{FF00}-\\x{FFEF}]+"));
  constexpr QChar kBreak(0x200B);   // zero width space: a line may break here
  constexpr QChar kNoBreak(0x2060);  // word joiner: it may not
  QString out;
  qsizetype done = 0;
  for (auto it = path.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    out += QStringView(text).mid(done, m.capturedStart() - done);
    const QString p = m.captured();
    for (qsizetype i = 0; i < p.size(); ++i) {
      // Before any character but the first, the one after a slash and the second half of a
      // character outside the basic plane.
      if (i > 0 && p[i - 1] != QLatin1Char('/') && !p[i].isLowSurrogate()) out += kBreak;
      out += p[i];
      if (p[i] == QLatin1Char('/')) out += kNoBreak;
    }
    done = m.capturedEnd();
  }
  out += QStringView(text).mid(done);
  return out;
}

}  // namespace vorn::ui
