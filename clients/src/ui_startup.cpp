/*
 * Drives the UI's start-up as a chain of steps, where each step calls the next directly or from an
 * asynchronous callback. run sets up logging and the error hooks, and openStorage makes the
 * private folders and opens the settings store. The log-collection setting, the user, the API
 * service and the VPN kit follow, then showRoot builds the adapters, the core and the root screen.
 * Any failing step calls fail, which ends the chain, logs the error and shows a notice. tearDown
 * frees the members in reverse order of dependence.
 */
#include "src/ui_startup.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickWindow>

#include "config/host_lookup.h"
#include "pages/core/adapters/chat_api_adapter.h"
#include "pages/core/adapters/diagnostic_adapter.h"
#include "pages/core/adapters/update_service_adapter.h"
#include "pages/core/adapters/user_state_adapter.h"
#include "pages/core/adapters/vorn_api_facade.h"
#include "pages/core/adapters/vpn_control_adapter.h"
#include "pages/core/ui_core.h"
#include "pages/screens.h"
#include "pages/startup_failure.h"
#include "services/native_platform_bridge.h"
#include "services/platform_utils.h"
#include "src/app_analytics.h"
#include "src/error_hooks.h"
#include "src/host_startup_failure.h"
#include "src/user.h"
#include "src/user_statistics_manager.h"
#include "src/utils/node_name_localizer.h"
#include "src/utils/tr.h"
#include "vorn/channels/app_entry.h"
#include "vorn_vpn_kit/channel_method_invoker.h"
#include "vorn_vpn_kit/src/api_state.h"
#include "vorn_vpn_kit/src/utils/app_paths.h"
#include "vorn_vpn_kit/src/utils/global_storage.h"
#include "vorn_vpn_kit/src/utils/logger.h"
#include "vorn_vpn_kit/src/utils/private_files.h"
#include "vorn_vpn_kit/vorn_vpn_kit.h"

namespace vorn::ui {
namespace {

// Tag for the diagnostic line written when log collection is switched on from the stored setting.
const QString kDiagTag = QStringLiteral("DIAG");

}  // namespace

int UiStartup::startIn(QQmlEngine* engine, QQuickWindow* window, channels::BinaryMessenger* messenger,
                       const VornAppHost* host, StartupOptions options) {
  // Null inputs give 1 before anything is made, since neither a start-up nor a notice can exist
  // without them.
  if (engine == nullptr || window == nullptr || messenger == nullptr) return 1;
  // The constructor makes the window this object's QObject parent, so the window owns and deletes
  // it and no pointer is kept here.
  auto* startup = new UiStartup(*engine, *window, *messenger, std::move(options));
  // Told before run(), in which a step may already fail: the host then ends the process with
  // status 1 once the notice is closed.
  if (host != nullptr && host->failure_shown != nullptr) {
    // The host struct is copied into the lambda, so the caller's struct need not outlive startIn.
    connect(startup, &UiStartup::failureShown, startup, [told = *host] { told.failure_shown(told.context); });
  }
  startup->run();
  // Returns 0 even when a step has already failed inside run; such failures reach the host through
  // failureShown instead.
  return 0;
}

UiStartup::UiStartup(QQmlEngine& engine, QQuickWindow& window, channels::BinaryMessenger& messenger,
                     StartupOptions options)
    : QObject(&window),
      options_(std::move(options)),
      engine_(engine),
      window_(window),
      vpn_channel_(std::make_unique<ChannelMethodInvoker>(messenger, QString::fromLatin1(VornVpnKit::kChannel))),
      keychain_channel_(
          std::make_unique<ChannelMethodInvoker>(messenger, QString::fromLatin1(NativePlatformBridge::kChannel))),
      native_(std::make_unique<NativePlatformBridge>(*keychain_channel_)),
      platform_utils_(std::make_unique<PlatformUtils>(*native_)),
      tr_(std::make_unique<Tr>(options_.locale)),
      names_(std::make_unique<NodeNameLocalizer>(options_.locale)),
      platform_(std::make_unique<QtPlatformBridge>(options_.connectivity)) {
  // After the bridge, so that the screens hear "detached" before they are taken down.
  connect(qApp, &QCoreApplication::aboutToQuit, this, &UiStartup::tearDown);
  // Lets eventFilter catch the window's close once the screens exist.
  window_.installEventFilter(this);
  // The style and the screens' types must be in place before the engine loads any QML.
  installScreens(engine_);
}

// Runs tearDown again when the window deletes this object, which also covers destruction without a
// quit.
UiStartup::~UiStartup() { tearDown(); }

void UiStartup::run() {
  // Localisation is the translator made with the locale; dates are formatted by Qt.
  support_ = options_.supportDir.isEmpty() ? AppPaths::supportDirectory() : options_.supportDir;
  // The logger comes first and the hooks second, so a failure in openStorage already reaches the
  // log.
  Logger::init(support_);
  ErrorHooks::install();
  openStorage();
}

void UiStartup::openStorage() {
  const QString dir = AppPaths::settingsDirectory(support_);
  const QString step = QStringLiteral("GlobalStorage.init");
  // <support> holds the keychain and the log beside the settings: it is this user's alone,
  // and one that is not (a link, another user's) is refused before anything goes into it.
  for (const QString& ours : {support_, dir}) {
    if (auto made = makePrivateDirectory(ours); !made) {
      return fail(Reason::wrapping(QStringLiteral("startup_noSettingsFolder"),
                                   QStringLiteral("cannot make the settings directory ready: "), made.error()),
                  step);
    }
  }
  // Stops with the store's own reason when the settings cannot be opened.
  if (auto opened = GlobalStorage::instance().init(dir); !opened) return fail(opened.error(), step);
  enablePersistedLogCollection();
}

void UiStartup::enablePersistedLogCollection() {
  // A missing or unreadable setting counts as off, and the chain goes straight on to the user.
  if (!GlobalStorage::instance().readBool(QStringLiteral("log_collection_enabled")).value_or(false)) {
    return initializeUser();
  }
  QPointer<UiStartup> self(this);
  // The chain waits for the logger's answer; whether `on` is true or false, the user step follows.
  Logger::enableLogCollection([self](bool on) {
    if (!self) return;
    // A log file that cannot be opened does not stop the start-up; the logger said why.
    if (on) Logger::i(QStringLiteral("Log collection auto-enabled from persisted setting"), kDiagTag);
    self->initializeUser();
  });
}

void UiStartup::initializeUser() {
  // ApiState and the kit are made only once the store is open, because ApiState is built on it.
  api_state_ = std::make_unique<ApiState>(GlobalStorage::instance());
  kit_ = std::make_unique<VornVpnKit>(*vpn_channel_);
  QPointer<UiStartup> self(this);
  // User::initialize answers later, once the secure id is known; a failure arrives as the error
  // side of the Result.
  User::initialize(UserServices{GlobalStorage::instance(), *api_state_, *kit_, *platform_utils_,
                                AppPaths::nodeFile(support_)},
                   [self](Result<std::unique_ptr<User>, QString> user) {
                     if (!self) return;
                     if (!user) {
                       return self->fail(Reason(QStringLiteral("startup_noUser"), {}, user.error()),
                                         QStringLiteral("User.initialize"));
                     }
                     // The user is kept before startApi runs, since the API is started with its
                     // secure id.
                     self->user_ = std::move(*user);
                     self->startApi();
                   });
}

void UiStartup::startApi() {
  // Creating and starting the API share the startup_noService key but log different step names, so
  // the log shows which one failed.
  auto created = VornApi::create(*api_state_, options_.api);
  if (!created) {
    return fail(Reason(QStringLiteral("startup_noService"), {}, created.error()), QStringLiteral("VornApi.instance"));
  }
  api_ = std::move(*created);
  QPointer<UiStartup> self(this);
  api_->start(user_->secureId(), [self](Result<void, QString> started) {
    if (!self) return;
    if (!started) {
      return self->fail(Reason(QStringLiteral("startup_noService"), {}, started.error()), QStringLiteral("VornApi.start"));
    }
    self->initializeVpnControl();
  });
}

void UiStartup::initializeVpnControl() {
  // Reached only after the API has started; the kit and the statistics come before the config
  // watch and the root screen.
  kit_->initialize();
  UserStatisticsManager::initialize({*api_, *api_state_, options_.api.device});
  watchFirstConfig();
  showRoot();
}

void UiStartup::watchFirstConfig() {
  // Once per start, also when the configuration comes from the cache at once.
  auto seen = [this] {
    if (!api_state_->config()) return false;
    AppAnalytics::instance().logEvent(QStringLiteral("config_loaded_successfully"));
    return true;
  };
  // A config that is already held, for example one from the cache, is counted at once, and no
  // connection is made.
  if (seen()) return;
  config_watch_ = connect(api_state_.get(), &ApiState::configChanged, this, [this, seen] {
    // Disconnects after the first config so the event is logged once per start.
    if (seen()) disconnect(config_watch_);
  });
}

void UiStartup::showRoot() {
  // The adapters exist only once every earlier step has succeeded. Each adapter borrows references
  // to members made before it, which is why tearDown frees them in the reverse order.
  generator_ = std::make_unique<VpnConfigGenerator>(*api_state_, *user_, HostLookup::instance(),
                                                    options_.api.server.baseDomain(), options_.generator);
  checker_ = std::make_unique<UpdateChecker>(options_.updates);
  vpn_ = std::make_unique<VpnControlAdapter>(*kit_);
  api_facade_ = std::make_unique<VornApiFacade>(*api_);
  user_state_ = std::make_unique<UserStateAdapter>(*user_);
  storage_ = std::make_unique<StorageAdapter>(GlobalStorage::instance());
  updates_ = std::make_unique<UpdateServiceAdapter>(*checker_, options_.updates.download_page);
  log_ = std::make_unique<LoggerAdapter>();
  clock_ = std::make_unique<SystemClock>();
  generator_adapter_ = std::make_unique<GeneratorAdapter>(*generator_);
  chat_ = std::make_unique<ChatApiAdapter>(*api_);
  diagnostics_ = std::make_unique<DiagnosticAdapter>();
  core_ = std::make_unique<UiCore>(UiCore{*vpn_, *api_facade_, *user_state_, *storage_, *updates_, *platform_, *log_,
                                          *clock_, *generator_adapter_, *tr_, *names_, *chat_, *diagnostics_});
  screens_ = std::make_unique<ScreensApp>(*core_, options_.home);
  root_ = screens_->createRoot(engine_, window_.contentItem());
  // A null root ends the start-up with startup_noScreens; the adapters made above stay until
  // tearDown.
  if (!root_) {
    return fail(Reason(QStringLiteral("startup_noScreens"), {}, QStringLiteral("VornApp.qml could not be built")),
                QStringLiteral("runApp"));
  }
  emit rootShown();
}

void UiStartup::fail(const Reason& why, const QString& step) {
  // failed_ is never cleared, and root_ stays null, so finished() stays false after any failure.
  failed_ = true;
  ErrorHooks::reportUncaught(why.log, step);
  // The screens leave a notice of their own when a QML module is missing, which names it.
  QQuickItem* content = window_.contentItem();
  // A notice is added only when the content item is empty, so a notice the screens already left,
  // such as one for a missing QML module, is not covered.
  if (content->childItems().isEmpty()) {
    const channels::NoticeItem* notice = showStartupFailure(*tr_, why, *content);
    // Support hears from the log what the user was told.
    Logger::w(QStringLiteral("start-up failed; the window shows: ") + notice->text(), QStringLiteral("UI"));
  }
  // startFailed carries only the log text; failureShown follows so the host can end the process
  // with status 1.
  emit startFailed(why.log);
  emit failureShown();
}

bool UiStartup::eventFilter(QObject* watched, QEvent* event) {
  // Other objects, other events, and a close that comes before the screens exist all pass through
  // untouched.
  if (watched != &window_ || event->type() != QEvent::Close || !screens_) return false;
  QPointer<UiStartup> self(this);
  // holdQuit gets two actions. The first emits failureShown if this object still exists. The
  // second ends the event loop with status 0.
  const bool held = screens_->home()->flow().holdQuit(
      {[self] {
         if (self) emit self->failureShown();
       },
       // Not quit(): that would ask the window to close once more.
       [] { QCoreApplication::exit(0); }});
  // If the home screen does not hold the quit, the close goes ahead as usual.
  if (!held) return false;
  // Neither closed nor destroyed: the window stays, showing the stop and what became of it.
  event->ignore();
  return true;
}

void UiStartup::showHostFailure(QQuickWindow& window, const HostStartupFailure& failure, const QLocale& locale) {
  // Static, with its own translator, so it works when no UiStartup exists at all.
  const Tr tr(locale);
  const channels::NoticeItem* notice = showStartupFailure(tr, hostStartupReason(failure), *window.contentItem());
  Logger::w(QStringLiteral("start-up failed; the window shows: ") + notice->text(), QStringLiteral("UI"));
}

void UiStartup::tearDown() {
  // The config watch is cut first, so its handler cannot run against members that are being freed.
  disconnect(config_watch_);
  // The root item is deleted first, while the core and adapters it uses still exist; QPointer
  // gives null if the item is already gone, and deleting null does nothing.
  delete root_.data();
  screens_.reset();
  core_.reset();
  diagnostics_.reset();
  chat_.reset();
  generator_adapter_.reset();
  clock_.reset();
  log_.reset();
  updates_.reset();
  storage_.reset();
  user_state_.reset();
  api_facade_.reset();
  vpn_.reset();
  checker_.reset();
  generator_.reset();
  // Statistics are shut down before api_ and api_state_, which it was given at initialisation.
  UserStatisticsManager::shutdown();
  api_.reset();
  user_.reset();
  kit_.reset();
  api_state_.reset();
  // The platform bridge goes last among the parts, after everything built on it.
  platform_.reset();
  // The store is synced only if it was opened, so a start-up that failed before openStorage
  // finished skips this step.
  if (GlobalStorage::instance().isOpen()) GlobalStorage::instance().sync();
  // The hooks are removed last, so messages raised during tear-down still reach the logger.
  ErrorHooks::uninstall();
}

}  // namespace vorn::ui
