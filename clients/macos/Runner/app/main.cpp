// vornvpn: the host application. The single-instance check comes first, before anything of
// this launch exists: a second launch must not start an updater, a window, the UI library
// or the local service (which would take over the first instance's socket).
#include <QGuiApplication>

#include "vorn/host/host_application.h"
#include "vorn/host/host_log.h"
#include "vorn/host/single_instance.h"
#include "vorn/runtime_dir.h"

using vorn::host::host_log;

int main(int argc, char** argv) {
  vorn::oslog::configure_from_environment();
  auto dir = vorn::user_runtime_dir();
  if (!dir) {
    host_log().write(vorn::oslog::Type::kFault, dir.error());
    return 1;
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

  QGuiApplication app(argc, argv);
  const std::filesystem::path app_dir = QCoreApplication::applicationDirPath().toStdString();
  auto host = vorn::host::HostApplication::start(std::move(*lock), {*dir, app_dir},
                                                 vorn::host::default_host_services());
  if (!host) {
    host_log().write(vorn::oslog::Type::kFault, host.error());
    return 1;
  }
  return app.exec();
}
