// The QML modules the screens import: every import of their QML, and every module those
// import in turn, is one the start-up asks about, each after what it needs; and a module that
// every screen needs, when it is missing, leaves a notice and a log line (with the engine's
// own words) in place of the screens rather than an empty window or a crash, naming the
// module that is missing and not one that only needs it.
#include "pages/qml_modules.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <algorithm>
#include <map>
#include <set>

#include "support/hidden_module.h"
#include "support/screens_world.h"
#include "testing/screen_view.h"
#include "vorn/channels/notice_item.h"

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

// What a module of this machine's Qt needs: the imports and dependencies its qmldir names,
// without the optional ones (the other styles of the controls).
QStringList neededBy(const QString& module) {
  QFile qmldir(QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + QLatin1Char('/') +
               QString(module).replace(QLatin1Char('.'), QLatin1Char('/')) + QStringLiteral("/qmldir"));
  if (!qmldir.open(QIODevice::ReadOnly)) return {};
  QStringList needed;
  for (const QString& line : QString::fromUtf8(qmldir.readAll()).split(QLatin1Char('\n'))) {
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() >= 2 && (words[0] == QLatin1String("import") || words[0] == QLatin1String("depends"))) {
      needed.append(words[1]);
    }
  }
  return needed;
}

TEST(QmlModules, WhatTheImportedModulesImportIsAskedAboutBeforeThem) {
  std::map<QString, std::size_t> order;
  for (const QmlModule& m : screenModules()) order.emplace(m.name, order.size());
  std::set<QString> seen;
  std::vector<QString> queue;
  for (const QmlModule& m : screenModules()) queue.push_back(m.name);
  while (!queue.empty()) {
    const QString module = queue.back();
    queue.pop_back();
    if (!seen.insert(module).second) continue;
    for (const QString& needed : neededBy(module)) {
      SCOPED_TRACE(module.toStdString() + " needs " + needed.toStdString());
      ASSERT_TRUE(order.count(needed)) << "which the start-up does not ask about";
      EXPECT_LT(order[needed], order[module]) << "but is asked about after it";
      queue.push_back(needed);
    }
  }
  // The ones a missing package most often takes away are among them.
  for (const char* module : {"QtQml.WorkerScript", "QtQml.Models", "QtQuick.Templates", "QtQuick.Controls.impl"}) {
    EXPECT_TRUE(seen.count(QString::fromLatin1(module))) << module;
  }
}

TEST(QmlModules, OnlyTheModulesThatAreNotThereAreMissing) {
  QQmlEngine engine;
  std::vector<QmlModule> modules = screenModules();
  modules.push_back({QStringLiteral("Vorn.NoSuchModule"), QStringLiteral("none"), false});
  const auto missing = missingModules(engine, modules);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].module.name, QStringLiteral("Vorn.NoSuchModule"));
  EXPECT_TRUE(missing[0].error.contains(QStringLiteral("module \"Vorn.NoSuchModule\" is not installed")))
      << missing[0].error.toStdString();
}

// A module that every screen needs, or that only such a module imports, missing as its package
// is: the window shows a notice in place of the screens, and the log names that module and its
// package, not a module that only needs it. One process each: a module once loaded stays.
struct Missing {
  const char* hidden;  // below Qt's QML directory
  const char* module;
  const char* package;
};

void PrintTo(const Missing& c, std::ostream* out) { *out << c.module; }

class QmlModulesMissing : public ::testing::TestWithParam<Missing> {};

TEST_P(QmlModulesMissing, TheWindowSaysWhichAndNothingElseLoads) {
  const Missing& c = GetParam();
  ImportsWithout imports(QString::fromLatin1(c.hidden));
  testing::FakeUiCore fakes;
  ScreenView view(fakes, shortTimings(), QSize(390, 760), [&](QQmlEngine& engine) { imports.apply(engine); });
  EXPECT_EQ(view.root(), nullptr);
  ASSERT_TRUE(view.show());
  auto* notice = view.view().contentItem()->findChild<QQuickItem*>(QStringLiteral("screensUnavailable"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->size(), QSizeF(390, 760));
  // What an installed user can do: install the package; an install has no scripts/setup.
  auto* text = dynamic_cast<channels::NoticeItem*>(notice);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text().contains(QStringLiteral("apt install %1").arg(QString::fromLatin1(c.package))))
      << text->text().toStdString();
  EXPECT_FALSE(text->text().contains(QStringLiteral("scripts/setup"))) << text->text().toStdString();
  EXPECT_FALSE(view.shows(QStringLiteral("vpnHomePage")));
  const QStringList errors = fakes.log.starting(QStringLiteral("QML 模块"));
  ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(errors[0].startsWith(QStringLiteral("QML 模块 %1 未安装（Debian 软件包 %2）：无法显示界面（")
                                       .arg(QString::fromLatin1(c.module), QString::fromLatin1(c.package))))
      << errors[0].toStdString();
  EXPECT_TRUE(errors[0].contains(QStringLiteral("\"%1\"").arg(QString::fromLatin1(c.module)))) << errors[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(QmlModules, QmlModulesMissing,
                         ::testing::Values(Missing{"QtQuick/Layouts", "QtQuick.Layouts", "qml6-module-qtquick-layouts"},
                                           Missing{"QtQml/WorkerScript", "QtQml.WorkerScript", "qml6-module-qtqml-workerscript"},
                                           Missing{"QtQuick/Templates", "QtQuick.Templates", "qml6-module-qtquick-templates"},
                                           Missing{"QtQuick/Window", "QtQuick.Window", "qml6-module-qtquick-window"}),
                         [](const ::testing::TestParamInfo<Missing>& info) {
                           return QString::fromLatin1(info.param.module).replace(QLatin1Char('.'), QLatin1Char('_')).toStdString();
                         });

}  // namespace
}  // namespace vorn::ui::test
