/*
 * Prepares QML engines for the VPN screens and builds their root item. installScreens sets the
 * Material style and its environment, and registers the screen types and icon font, all once per
 * process. It also gives each engine passed in a network factory whose replies all fail.
 * ScreensApp owns the home state and chat screens, and is the object QML sees as "app". It creates
 * per-page state objects on request. Its createRoot probes for missing modules before it loads
 * VornApp.qml.
 */
#include "pages/screens.h"

#include <QFontDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickStyle>
#include <QTimer>

#include "pages/core/api_facade.h"
#include "pages/qml_modules.h"
#include "pages/settings_popup_state.h"
#include "pages/vpn_home_page_state.h"
#include "pages/vpn_locations_view_model.h"
#include "src/utils/tr.h"
#include "vorn/channels/notice_item.h"
#include "widgets/arc_item.h"
#include "widgets/button_shadow.h"
#include "widgets/flag_item.h"

namespace vorn::ui {
namespace {

// Every request the QML engine would make over the network fails at once: nothing the
// screens show (node names, error details, chat texts) may make the UI fetch anything.
class RefusedReply : public QNetworkReply {
 public:
  // The reply is already finished and in error when it is built. Its signals go out on the next
  // event-loop turn, so that whoever receives it from createRequest has connected first.
  RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent)
      : QNetworkReply(parent) {
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    // Opened so the device counts as readable; readData then answers every read with -1.
    open(QIODevice::ReadOnly);
    setError(QNetworkReply::ContentAccessDenied, QStringLiteral("network access is disabled in the UI"));
    setFinished(true);
    QTimer::singleShot(0, this, [this] {
      emit errorOccurred(QNetworkReply::ContentAccessDenied);
      emit finished();
    });
  }
  // Nothing to cancel: the reply finished in its constructor.
  void abort() override {}
  qint64 readData(char*, qint64) override { return -1; }
};

class RefusingManager : public QNetworkAccessManager {
 public:
  using QNetworkAccessManager::QNetworkAccessManager;

 protected:
  // Every operation, uploads included, gets a refused reply parented to this manager; any outgoing
  // body is ignored.
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice*) override {
    return new RefusedReply(operation, request, this);
  }
};

class RefusingFactory : public QQmlNetworkAccessManagerFactory {
 public:
  // Each manager the engine asks for is a refusing one, owned by the parent the engine passes.
  QNetworkAccessManager* create(QObject* parent) override { return new RefusingManager(parent); }
};

// Holds the family chosen in registerTypesOnce; it stays empty until then, so iconFont() returns
// an empty string before installScreens runs.
QString& iconFamily() {
  static QString family;
  return family;
}

void registerTypesOnce() {
  // The flag makes any later call return at once, even when called from somewhere other than
  // installScreens.
  static bool done = false;
  if (done) return;
  done = true;
  // QML may name these types but cannot instantiate them; instances come from C++, such as
  // ScreensApp's create methods.
  qmlRegisterUncreatableType<VpnHomePageState>("VornVPN.Screens", 1, 0, "HomeState",
                                               QStringLiteral("made by the screens"));
  qmlRegisterUncreatableType<VpnLocationsViewModel>("VornVPN.Screens", 1, 0, "LocationsViewModel",
                                                    QStringLiteral("made by the screens"));
  qmlRegisterUncreatableType<LocationRowsModel>("VornVPN.Screens", 1, 0, "LocationRows", QStringLiteral("made by the screens"));
  qmlRegisterUncreatableType<SettingsPopupViewState>("VornVPN.Screens", 1, 0, "SettingsState",
                                                     QStringLiteral("made by the screens"));
  qmlRegisterUncreatableType<UpdateFlow>("VornVPN.Screens", 1, 0, "UpdateFlow", QStringLiteral("made by the screens"));
  qmlRegisterUncreatableType<Tr>("VornVPN.Screens", 1, 0, "Tr", QStringLiteral("made by the screens"));
  qmlRegisterType<ButtonShadow>("VornVPN.Screens", 1, 0, "ButtonShadow");
  qmlRegisterType<ArcItem>("VornVPN.Screens", 1, 0, "ArcItem");
  qmlRegisterType<FlagItem>("VornVPN.Screens", 1, 0, "FlagItem");
  // A font that fails to load (id -1) or yields no family falls back to the family name "Material
  // Icons".
  const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/vorn/fonts/MaterialIcons-Regular.ttf"));
  const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
  iconFamily() = families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
}

}  // namespace

void installScreens(QQmlEngine& engine) {
  // The static's initialiser runs once per process, so the style, environment and type
  // registration happen only on the first call. Every engine passed in still gets the factory
  // below.
  static const bool styled = [] {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Set before any QML is loaded, because the Material style reads these variables when it is
    // first used.
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Light");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", "#08CFBB");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", "#08CFBB");
    registerTypesOnce();
    return true;
  }();
  (void)styled;
  // One static factory is shared by all engines and outlives them; the engine does not take
  // ownership of it.
  static RefusingFactory factory;
  engine.setNetworkAccessManagerFactory(&factory);
}

ScreensApp::ScreensApp(UiCore& core, HomeTimings timings, QObject* parent)
    : QObject(parent),
      core_(core),
      home_(std::make_unique<VpnHomePageState>(core, timings)),
      chat_(std::make_unique<ChatScreens>(core)) {}

ScreensApp::~ScreensApp() = default;

Tr* ScreensApp::tr() const { return &core_.tr; }

QString ScreensApp::iconFont() const { return iconFamily(); }

QString ScreensApp::t(const QString& key, const QVariant& args) const { return core_.tr.t(key, args); }

QString ScreensApp::withPathBreaks(const QString& text) const { return channels::with_path_breaks(text); }

// The view model belongs to owner, not to this object. Asking the API for a speed test here means
// each opening of the page triggers a new measurement.
QObject* ScreensApp::createLocationsViewModel(QObject* owner) {
  auto* model = new VpnLocationsViewModel(core_, owner);
  core_.api.requestSpeedTest();
  return model;
}

QObject* ScreensApp::createSettingsState(QObject* owner) {
  SettingsTimings timings;
  // Only the disconnect limit follows the home screen's timings; the restart limit and tap gap
  // keep their defaults.
  timings.disconnectWaitLimit = home_->timings().disconnectWaitLimit;
  return new SettingsPopupViewState(core_, timings, owner);
}

QQuickItem* ScreensApp::createRoot(QQmlEngine& engine, QQuickItem* parent) {
  // Asked first: a screen that imports a missing module fails to load, and with it every
  // screen that holds it.
  for (const auto& [module, error] : missingModules(engine, screenModules())) {
    const QString line = QStringLiteral("QML 模块 %1 未安装（Debian 软件包 %2）").arg(module.name, module.package);
    const QString detail = QStringLiteral("（") + error + QStringLiteral("）");
    if (!module.required) {
      core_.log.w(line + QStringLiteral("：视频无法播放") + detail, QStringLiteral("UI"));
      // Only the video module is passed to the chat screens; an optional module with any other
      // name is only logged.
      if (module.name == videoModule()) chat_->setMissingVideoModule(module.name);
      continue;
    }
    core_.log.e(line + QStringLiteral("：无法显示界面") + detail, QStringLiteral("UI"));
    // An installed VornVPN has no scripts/setup: the notice names the package to install.
    auto* notice = new channels::NoticeItem(
        core_.tr.t(QStringLiteral("screensUnavailable"), QVariantMap{{"module", module.name}, {"package", module.package}}),
        parent);
    notice->setObjectName(QStringLiteral("screensUnavailable"));
    // Returns at the first missing required module, so modules after it are neither logged nor
    // named in a notice.
    return nullptr;
  }
  // A child of the root context, owned by this object, that exposes "app" only to the tree created
  // below.
  auto* context = new QQmlContext(engine.rootContext(), this);
  context->setContextProperty(QStringLiteral("app"), this);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/vorn/screens/VornApp.qml")));
  QObject* object = component.create(context);
  auto* root = qobject_cast<QQuickItem*>(object);
  // On a failed load, or a root object that is not an item, the error is logged and whatever was
  // created is deleted; deleting null does nothing.
  if (!root) {
    qWarning().noquote() << "VornApp.qml:" << component.errorString();
    delete object;
    return nullptr;
  }
  // Both the visual parent (for painting) and the QObject parent (for ownership) are set, so the
  // root is deleted with parent.
  root->setParentItem(parent);
  root->setParent(parent);
  return root;
}

}  // namespace vorn::ui
