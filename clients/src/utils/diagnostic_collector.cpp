#include "src/utils/diagnostic_collector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QSysInfo>
#include <QThread>
#include <memory>
#include <vector>

#include "vorn_vpn_kit/src/utils/app_version.h"
#include "vorn_vpn_kit/src/utils/bounded_process.h"

namespace vorn::ui {
namespace {

struct Command {
  const char* title;
  const char* program;
  QStringList arguments;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> list{
      {"Route Table", "ip", {QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"), QStringLiteral("all")}},
      {"Routing Rules", "ip", {QStringLiteral("rule"), QStringLiteral("show")}},
      {"DNS", "resolvectl", {QStringLiteral("status")}},
      {"resolv.conf", "cat", {QStringLiteral("/etc/resolv.conf")}},
      {"Interfaces", "ip", {QStringLiteral("address"), QStringLiteral("show")}},
  };
  return list;
}

QString header() {
  const AppVersion version = AppVersion::fromPlatform();
  QString text;
  text += QStringLiteral("========== DIAGNOSTIC REPORT ==========\n");
  text += QStringLiteral("Collected at: ") + QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char('\n');
  text += QLatin1Char('\n');
  text += QStringLiteral("--- App Info ---\n");
  text += QStringLiteral("Version: ") + version.display() + QLatin1Char('\n');
  text += QStringLiteral("Canonical: ") + version.canonical() + QLatin1Char('\n');
  text += QStringLiteral("Qt: ") + QString::fromLatin1(qVersion()) + QLatin1Char('\n');
  text += QLatin1Char('\n');
  text += QStringLiteral("--- Platform Info ---\n");
  text += QStringLiteral("OS: linux ") + QSysInfo::prettyProductName() + QLatin1Char('\n');
  text += QStringLiteral("Locale: ") + QLocale::system().name() + QLatin1Char('\n');
  text += QStringLiteral("Executable: ") + QCoreApplication::applicationFilePath() + QLatin1Char('\n');
  text += QStringLiteral("Processors: ") + QString::number(QThread::idealThreadCount()) + QLatin1Char('\n');
  text += QLatin1Char('\n');
  return text;
}

QString section(const Command& command, const ProcessOutcome& outcome, qsizetype cap) {
  QString text = QStringLiteral("--- %1 ---\n").arg(QLatin1String(command.title));
  if (outcome.kind != ProcessOutcome::Kind::finished) {
    return text + QStringLiteral("Failed to execute: ") + outcome.error + QStringLiteral("\n\n");
  }
  const QByteArray out = outcome.out.trimmed();
  const QByteArray err = outcome.err.trimmed();
  QByteArray body;
  if (!out.isEmpty()) body += out + '\n';
  if (!err.isEmpty()) body += "[stderr] " + err + '\n';
  const bool cut = outcome.outCut || outcome.errCut || body.size() > cap;
  if (body.size() > cap) body.truncate(cap);
  text += QString::fromLocal8Bit(body);
  if (cut) {
    if (!text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
    text += QStringLiteral("[output cut at %1 bytes]\n").arg(cap);
  }
  return text + QLatin1Char('\n');
}

struct Collection {
  QPointer<QObject> context;
  std::function<void(QString)> done;
  DiagnosticSettings settings;
  QString report;
};

void runFrom(std::shared_ptr<Collection> collection, std::size_t index) {
  if (index == commands().size()) {
    collection->report += QStringLiteral("========== END DIAGNOSTIC REPORT ==========\n");
    if (collection->context) collection->done(collection->report);
    return;
  }
  if (!collection->context) return;
  const Command& command = commands()[index];
  BoundedProcessLimits limits;
  limits.time = collection->settings.command_limit;
  limits.output_bytes = collection->settings.section_cap;
  runBoundedProcess(QLatin1String(command.program), command.arguments, limits, collection->context,
                    [collection, index](ProcessOutcome outcome) {
                      collection->report += section(commands()[index], outcome, collection->settings.section_cap);
                      runFrom(collection, index + 1);
                    });
}

}  // namespace

void DiagnosticCollector::collect(QObject* context, std::function<void(QString)> done, DiagnosticSettings settings) {
  auto collection = std::make_shared<Collection>(Collection{context, std::move(done), settings, header()});
  runFrom(std::move(collection), 0);
}

}  // namespace vorn::ui
