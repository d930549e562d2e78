// vornvpn: the host application. The single-instance check comes first, before anything of
// this launch exists: a second launch must not start an updater, a window, the UI library
// or the local service (which would take over the first instance's socket).
#include <QGuiApplication>
#include <QSocketNotifier>

#include "vorn/host/caches.h"
#include "vorn/host/host_application.h"
#include "vorn/host/host_log.h"
#include "vorn/host/single_instance.h"
#include "vorn/runtime_dir.h"
#include "vorn/stop_signals.h"

using vorn::host::host_log;

int main(int argc, char** argv) {
  vorn::oslog::configure_from_environment();
  auto dir = vorn::user_runtime_dir();
  if (!dir) {
    host_log().write(vorn::oslog::Type::kFault, dir.error());
    return 1;
  }
  if (auto refused = vorn::refused_runtime_dir()) {
    host_log().write(vorn::oslog::Type::kError,
                     "runtime directory refused (" + *refused + "); the local service's socket and the caches go to " +
                         *dir);
  }
  auto claim = vorn::host::claim_single_instance(*dir);
  if (!claim) {
    host_log().write(vorn::oslog::Type::kFault, claim.error());
    return 1;
  }
  auto* lock = std::get_if<vorn::host::InstanceLock>(&*claim);
  if (lock == nullptr) {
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
  // SIGTERM, SIGINT and SIGHUP quit the way closing the window does, so a running tunnel is
  // stopped and its settings undone before the process ends.
  vorn::StopSignals stop_signals;
  vorn::UniqueFd stop = stop_signals.take_read_end();
  QSocketNotifier on_stop(stop.get(), QSocketNotifier::Read);
  QObject::connect(&on_stop, &QSocketNotifier::activated, &app, [&on_stop] {
    on_stop.setEnabled(false);
    host_log().write(vorn::oslog::Type::kDefault, "asked to quit");
    QCoreApplication::quit();
  });

  vorn::host::HostSettings settings{*dir, QCoreApplication::applicationDirPath().toStdString()};
  auto services = vorn::host::default_host_services(settings);
  auto host = vorn::host::HostApplication::start(std::move(*lock), std::move(settings), std::move(services));
  if (!host) {
    host_log().write(vorn::oslog::Type::kFault, host.error());
    return 1;
  }
  const int status = app.exec();
  host->reset();
  host_log().write(vorn::oslog::Type::kDefault, "quit");
  return status;
}
