// Qt Quick Test runner for the screens' widgets: each test file's engine is prepared as the
// application prepares it and gets an `app` over fakes.
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>
#include <memory>

#include "pages/screens.h"
#include "testing/fake_ui_core.h"

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    vorn::ui::installScreens(*engine);
    fakes_.push_back(std::make_unique<vorn::ui::testing::FakeUiCore>());
    apps_.push_back(std::make_unique<vorn::ui::ScreensApp>(fakes_.back()->core()));
    engine->rootContext()->setContextProperty(QStringLiteral("app"), apps_.back().get());
  }
  void cleanupTestCase() {
    apps_.clear();
    fakes_.clear();
  }

 private:
  std::vector<std::unique_ptr<vorn::ui::testing::FakeUiCore>> fakes_;
  std::vector<std::unique_ptr<vorn::ui::ScreensApp>> apps_;
};

QUICK_TEST_MAIN_WITH_SETUP(vorn_screens_qml, Setup)

#include "quick_test_main.moc"
