/*
 * Keeps one process-wide statistics manager, creates it once and sends the first report on
 * creation. Each report is built from the current user, the device facts fixed at construction,
 * the build's package info and the API state's configuration. sendOnce defers the work to the API
 * facade's event loop and looks the manager up again when it runs, so a report queued before
 * shutdown() is simply not sent.
 */
#include "src/user_statistics_manager.h"

#include <QDateTime>
#include <QTimer>

#include "src/user.h"
#include "vorn_vpn_kit/src/api_state.h"
#include "vorn_vpn_kit/src/utils/logger.h"
#include "vorn_vpn_kit/src/vorn_api.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("STATS_MANAGER");

// A function-local static: initialize fills it, shutdown empties it, instance reads it.
std::unique_ptr<UserStatisticsManager>& theManager() {
  static std::unique_ptr<UserStatisticsManager> manager;
  return manager;
}

std::string utf8(const QString& s) {
  return s.toStdString();
}

}  // namespace

// Device facts come from the services when given, else from the system, once here. Package info
// may be absent, which buildReport turns into "Unknown".
UserStatisticsManager::UserStatisticsManager(StatisticsServices services)
    : services_(services),
      device_(services.device ? *services.device : DeviceInfo::current()),
      package_(PackageInfo::fromBuild()) {}

void UserStatisticsManager::initialize(StatisticsServices services) {
  // A second call keeps the first manager and sends no second report.
  if (theManager()) {
    Logger::w(QStringLiteral("UserStatisticsManager already initialized"), kTag);
    return;
  }
  theManager().reset(new UserStatisticsManager(services));
  theManager()->sendOnce();
  Logger::i(QStringLiteral("UserStatisticsManager initialized"), kTag);
}

UserStatisticsManager* UserStatisticsManager::instance() {
  return theManager().get();
}

void UserStatisticsManager::shutdown() {
  theManager().reset();
}

void UserStatisticsManager::sendOnce() {
  // The manager may be gone by then (the UI's end): the report goes with it.
  QTimer::singleShot(0, &services_.api, [] {
    UserStatisticsManager* self = instance();
    if (!self) return;
    auto report = self->buildReport();
    if (!report) {
      Logger::e(QStringLiteral("发送统计数据失败"), kTag, report.error());
      return;
    }
    self->services_.api.sendUserStatistics(*report);
  });
  // Logged when the send is queued, before the report is built or sent.
  Logger::i(QStringLiteral("已发送一次用户统计"), kTag);
}

Result<vorn::UserStatisticsRequest, QString> UserStatisticsManager::buildReport() const {
  const User* user = User::current();
  if (user == nullptr) return err(QStringLiteral("没有当前用户"));
  vorn::UserStatisticsRequest report;
  report.set_device_id(utf8(user->secureId()));
  // Seconds since the epoch, not milliseconds.
  report.set_statistics_timestamp(QDateTime::currentSecsSinceEpoch());
  report.set_device_name(utf8(device_.hostName));
  report.set_os_type("linux");
  report.set_os_version(utf8(device_.osVersion));
  report.set_device_model("Unknown");
  report.set_client_version(package_ ? utf8(AppVersion::canonicalFromPackageInfo(*package_)) : "Unknown");
  report.set_language(utf8(statisticsLanguage(device_.locale.name())));
  report.set_time_zone(utf8(QDateTime::currentDateTime().timeZoneAbbreviation()));
  // Without a configuration yet, the country, IP and storefront fields stay unset. The storefront
  // reuses the configuration's country code.
  if (const auto& config = services_.state.config()) {
    report.set_country_code(config->country_code());
    report.set_client_ip(config->my_ip());
    report.set_store_front_country(config->country_code());
  }
  report.set_satisfaction_status(user->satisfactionStatus());
  return report;
}

}  // namespace vorn::ui
