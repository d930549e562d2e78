// The QML modules the screens import: every import of their QML is one the start-up asks
// about, and a module that every screen needs, when it is missing, leaves a notice and a log
// line in place of the screens rather than an empty window or a crash.
#include "pages/qml_modules.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <set>

#include "support/hidden_module.h"
#include "support/screens_world.h"
#include "testing/screen_view.h"

namespace vorn::ui::test {
namespace {

using testing::ScreenView;

TEST(QmlModules, EveryModuleTheScreensImportIsAskedAbout) {
  std::set<QString> asked;
  for (const QmlModule& m : screenModules()) asked.insert(m.name);
  static const QRegularExpression importLine(QStringLiteral("^import\\s+([A-Za-z][A-Za-z0-9_.]*)"),
                                             QRegularExpression::MultilineOption);
  int files = 0;
  for (QDirIterator it(QStringLiteral(":/vorn/screens"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    QFile qml(it.next());
    ASSERT_TRUE(qml.open(QIODevice::ReadOnly)) << qml.fileName().toStdString();
    ++files;
    for (auto match = importLine.globalMatch(QString::fromUtf8(qml.readAll())); match.hasNext();) {
      const QString module = match.next().captured(1);
      // Our own types, registered by the screens themselves.
      if (module.startsWith(QLatin1String("VornVPN."))) continue;
      EXPECT_TRUE(asked.count(module)) << qml.fileName().toStdString() << " imports " << module.toStdString()
                                       << ", which the start-up does not ask about";
    }
  }
  EXPECT_GT(files, 20);
}

TEST(QmlModules, OnlyTheModulesThatAreNotThereAreMissing) {
  QQmlEngine engine;
  std::vector<QmlModule> modules = screenModules();
  modules.push_back({QStringLiteral("Vorn.NoSuchModule"), QStringLiteral("none"), false});
  const auto missing = missingModules(engine, modules);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].name, QStringLiteral("Vorn.NoSuchModule"));
}

TEST(QmlModules, WithoutAModuleEveryScreenNeedsTheWindowSaysWhichAndNothingElseLoads) {
  ImportsWithout imports(QStringLiteral("QtQuick/Layouts"));
  testing::FakeUiCore fakes;
  ScreenView view(fakes, shortTimings(), QSize(390, 760), [&](QQmlEngine& engine) { imports.apply(engine); });
  EXPECT_EQ(view.root(), nullptr);
  ASSERT_TRUE(view.show());
  auto* notice = view.view().contentItem()->findChild<QQuickItem*>(QStringLiteral("screensUnavailable"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->size(), QSizeF(390, 760));
  EXPECT_TRUE(fakes.log.has(QStringLiteral("QML 模块 QtQuick.Layouts 未安装（Debian 软件包 qml6-module-qtquick-layouts）：无法显示界面")));
  EXPECT_FALSE(view.shows(QStringLiteral("vpnHomePage")));
}

}  // namespace
}  // namespace vorn::ui::test
