#include "pages/qml_modules.h"

#include <QPainter>
#include <QQmlComponent>

namespace vorn::ui {

const std::vector<QmlModule>& screenModules() {
  static const std::vector<QmlModule> modules{
      {QStringLiteral("QtQml"), QStringLiteral("qml6-module-qtqml"), true},
      {QStringLiteral("QtQuick"), QStringLiteral("qml6-module-qtquick"), true},
      {QStringLiteral("QtQuick.Controls"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Controls.Material"), QStringLiteral("qml6-module-qtquick-controls"), true},
      {QStringLiteral("QtQuick.Layouts"), QStringLiteral("qml6-module-qtquick-layouts"), true},
      {QStringLiteral("QtMultimedia"), QStringLiteral("qml6-module-qtmultimedia"), false},
  };
  return modules;
}

QString videoModule() { return QStringLiteral("QtMultimedia"); }

std::vector<QmlModule> missingModules(QQmlEngine& engine, const std::vector<QmlModule>& modules) {
  std::vector<QmlModule> missing;
  for (const QmlModule& module : modules) {
    // An import alone compiles only where the module and everything it imports in turn
    // (its style, its plugin) is there.
    QQmlComponent probe(&engine);
    QByteArray source = "import QtQml\n";
    if (module.name != QLatin1String("QtQml")) source += "import " + module.name.toUtf8() + "\n";
    probe.setData(source + "QtObject {}\n", QUrl(QStringLiteral("qrc:/vorn/probes/%1.qml").arg(module.name)));
    if (probe.isError()) missing.push_back(module);
  }
  return missing;
}

NoticeItem::NoticeItem(QString text, QQuickItem* parent) : QQuickPaintedItem(parent), text_(std::move(text)) {}

void NoticeItem::paint(QPainter* painter) {
  const QRectF box = boundingRect().adjusted(32, 32, -32, -32);
  painter->fillRect(boundingRect(), Qt::white);
  QFont font = painter->font();
  font.setPixelSize(16);
  painter->setFont(font);
  painter->setPen(QColor(0x1F, 0x2A, 0x2E));
  painter->drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text_);
}

}  // namespace vorn::ui
