// vornvpn: the host application. The single-instance check comes first, before anything of
// this launch exists: a second launch must not start an updater, a window, the UI library
// or the local service (which would take over the first instance's socket). A start-up that
// cannot go on before the UI runs shows why in the window, as the UI's own start-up does.
#include <QGuiApplication>
#include <QQuickView>
#include <QSocketNotifier>
#include <cstdlib>
#include <optional>

#include "vorn/host/caches.h"
#include "vorn/host/host_application.h"
#include "vorn/host/host_log.h"
#include "vorn/host/single_instance.h"
#include "vorn/host/startup_failure.h"
#include "vorn/runtime_dir.h"
#include "vorn/stop_signals.h"

using vorn::host::host_log;

int main(int argc, char** argv) {
  vorn::oslog::configure_from_environment();
  std::optional<vorn::host::StartupFailure> failure;
  std::optional<vorn::host::InstanceLock> lock;
  auto dir = vorn::user_runtime_dir();
  if (auto refused = vorn::refused_runtime_dir()) {
    host_log().write(vorn::oslog::Type::kError,
                     "runtime directory refused (" + *refused + "); the local service's socket and the caches go to " +
                         (dir ? *dir : std::string("no directory")));
  }
  // The UI library keeps a copy of this choice of its own, and Qt makes a missing
  // XDG_RUNTIME_DIR when it first asks for it: without the variable, every part of the
  // process falls back alike.
  if (dir && vorn::xdg_runtime_dir_missing()) ::unsetenv("XDG_RUNTIME_DIR");
  if (!dir) {
    failure = vorn::host::StartupFailure::runtime_folder(dir.error());
  } else if (auto claim = vorn::host::claim_single_instance(*dir); !claim) {
    failure = std::move(claim).error();
  } else if (auto* held = std::get_if<vorn::host::InstanceLock>(&*claim)) {
    lock.emplace(std::move(*held));
  } else {
    host_log().write(vorn::oslog::Type::kInfo, "another instance is running: asked it to come forward");
    return 0;
  }

  // Before the application object: from here on other threads may read the environment.
  const auto cache = vorn::host::confine_caches();
  if (!cache) {
    host_log().write(vorn::oslog::Type::kError,
                     "cache directory unusable (" + cache.error() +
                         "): Mesa's shader cache is off, and the chat's pictures and media and the update's "
                         "installer may not be kept");
  }
  QGuiApplication app(argc, argv);
  // SIGTERM, SIGINT and SIGHUP end the event loop at once, without asking the window to
  // close (which the UI would hold for a dialog that nobody may be there to close): a running
  // tunnel is still stopped and its settings undone before the process ends.
  vorn::StopSignals stop_signals;
  vorn::UniqueFd stop = stop_signals.take_read_end();
  QSocketNotifier on_stop(stop.get(), QSocketNotifier::Read);
  QObject::connect(&on_stop, &QSocketNotifier::activated, &app, [&on_stop] {
    on_stop.setEnabled(false);
    host_log().write(vorn::oslog::Type::kDefault, "asked to quit");
    QCoreApplication::exit(0);
  });

  const std::filesystem::path app_dir = QCoreApplication::applicationDirPath().toStdString();
  std::unique_ptr<vorn::host::HostApplication> host;
  if (!failure) {
    vorn::host::HostSettings settings{*dir, app_dir};
    auto services = vorn::host::default_host_services(settings);
    auto started = vorn::host::HostApplication::start(std::move(*lock), std::move(settings), std::move(services));
    if (started) {
      host = std::move(*started);
    } else {
      failure = std::move(started).error();
    }
  }
  // The window says why until the user closes it; the process then ends with status 1. So it
  // does when the UI's window has said why something of its own failed: its start-up could not
  // go on, or the tunnel it stopped as the window closed could not put the settings back.
  std::unique_ptr<QQuickView> notice;
  if (failure) {
    host_log().write(vorn::oslog::Type::kFault, failure->log);
    notice = vorn::host::show_startup_failure(*failure, app_dir);
  }
  const int status = app.exec();
  const bool failed = failure || (host && host->ui_failure_shown());
  host.reset();
  notice.reset();
  host_log().write(vorn::oslog::Type::kDefault, "quit");
  return failed ? 1 : status;
}
