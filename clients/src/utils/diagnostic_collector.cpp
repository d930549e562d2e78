/*
 * Builds a plain-text diagnostic report: a header of version and platform facts, then one section
 * per system tool, then an end marker. collect() packs the settings, the section list, the report
 * so far and the callback into a shared Collection. runFrom walks that collection by index, each
 * finished tool starting the next, so tools never overlap. The callback runs only after the last
 * section and only while the context object still exists; once the context is gone the chain
 * stops. Tool output passes through the section's mask before it is cut to the section cap.
 */
#include "src/utils/diagnostic_collector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>
#include <QThread>
#include <memory>
#include <optional>
#include <vector>

#include "vorn_vpn_kit/src/utils/app_version.h"
#include "vorn_vpn_kit/src/utils/bounded_process.h"

namespace vorn::ui {
namespace {

// A section: what one tool prints, then (for the desktop's proxy) what this process knows
// itself. Secrets a tool may print are masked before anything else sees them.
struct Section {
  QString title;
  QString program;
  QStringList arguments;
  bool toolIsOptional = false;             // a desktop tool: left out where it is not installed
  // Applied to stdout and stderr separately, before trimming and before the cap; null leaves the
  // output as printed.
  QByteArray (*mask)(QByteArray) = nullptr;
  // Lines this process adds after the tool's output, in the same section and counted against the
  // same cap.
  QStringList (*ownLines)() = nullptr;
};

// gsettings prints the proxy's password with the rest of its keys; an empty one says that
// none is set and stays.
QByteArray maskDesktopPasswords(QByteArray output) {
  // Multiline, so ^ and $ match each line. The lookahead skips a value of exactly two single
  // quotes, so an unset password still shows as ''. Example: "org.gnome.system.proxy.http
  // authentication-password 'pw'" becomes "... authentication-password '***'".
  static const QRegularExpression password(QStringLiteral("^(\\S+ authentication-password )(?!''$).+$"),
                                           QRegularExpression::MultilineOption);
  return QString::fromLocal8Bit(output).replace(password, QStringLiteral("\\1'***'")).toLocal8Bit();
}

// The order of this list is the order of the report. Only the Desktop Proxy section is optional,
// masked and extended with own lines. The proxy file paths are built from the configured state
// directory.
std::vector<Section> sections(const DiagnosticSettings& settings) {
  const QString state = settings.provider_state_directory;
  return {
      {QStringLiteral("Route Table"), QStringLiteral("ip"),
       {QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"), QStringLiteral("all")}},
      {QStringLiteral("Routing Rules"), QStringLiteral("ip"), {QStringLiteral("rule"), QStringLiteral("show")}},
      {QStringLiteral("DNS"), QStringLiteral("resolvectl"), {QStringLiteral("status")}},
      {QStringLiteral("resolv.conf"), QStringLiteral("cat"), {QStringLiteral("/etc/resolv.conf")}},
      {QStringLiteral("Desktop Proxy"), QStringLiteral("gsettings"),
       {QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")}, true, maskDesktopPasswords,
       proxyEnvironmentLines},
      // As the provider wrote them; tail names each file above its content.
      {QStringLiteral("VPN Proxy Files"), QStringLiteral("tail"),
       {QStringLiteral("-n"), QStringLiteral("+1"), state + QStringLiteral("/proxy.env"), state + QStringLiteral("/proxy.pac")}},
      {QStringLiteral("Interfaces"), QStringLiteral("ip"), {QStringLiteral("address"), QStringLiteral("show")}},
  };
}

// Built before any tool runs, so "Collected at" is the start of collection.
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

QByteArray toolLines(const Section& section, const ProcessOutcome& outcome) {
  // Any outcome other than finished gives a single failure line with the process error and none of
  // its output.
  if (outcome.kind != ProcessOutcome::Kind::finished) return "Failed to execute: " + outcome.error.toLocal8Bit() + '\n';
  const QByteArray out = (section.mask ? section.mask(outcome.out) : outcome.out).trimmed();
  const QByteArray err = (section.mask ? section.mask(outcome.err) : outcome.err).trimmed();
  QByteArray body;
  // Empty streams add nothing; stderr follows stdout behind a single "[stderr] " prefix.
  if (!out.isEmpty()) body += out + '\n';
  if (!err.isEmpty()) body += "[stderr] " + err + '\n';
  return body;
}

// `outcome` none: the optional tool is not installed.
QString sectionText(const Section& section, const std::optional<ProcessOutcome>& outcome, qsizetype cap) {
  QString text = QStringLiteral("--- %1 ---\n").arg(section.title);
  QByteArray body = outcome ? toolLines(section, *outcome) : QByteArray();
  if (section.ownLines) {
    for (const QString& line : section.ownLines()) body += line.toLocal8Bit() + '\n';
  }
  // The note appears when the runner already cut a stream, or when the body with its own lines
  // exceeds the cap. Example: with cap 262144, a 300000-byte body is truncated to 262144 bytes and
  // gets the note.
  const bool cut = (outcome && (outcome->outCut || outcome->errCut)) || body.size() > cap;
  if (body.size() > cap) body.truncate(cap);
  text += QString::fromLocal8Bit(body);
  if (cut) {
    // Truncation can end mid-line, so a newline goes before the note.
    if (!text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
    text += QStringLiteral("[output cut at %1 bytes]\n").arg(cap);
  }
  // A blank line separates sections.
  return text + QLatin1Char('\n');
}

// Every pending step holds a shared_ptr to this, so it lives until the last step returns.
struct Collection {
  // QPointer turns null when the context is destroyed; that is how the chain notices the requester
  // is gone.
  QPointer<QObject> context;
  std::function<void(QString)> done;
  DiagnosticSettings settings;
  std::vector<Section> sections;
  QString report;
};

void runFrom(std::shared_ptr<Collection> collection, std::size_t index) {
  // Past the last section: the end marker is added and done runs, unless the context has gone.
  if (index == collection->sections.size()) {
    collection->report += QStringLiteral("========== END DIAGNOSTIC REPORT ==========\n");
    if (collection->context) collection->done(collection->report);
    return;
  }
  // Once the context is destroyed no further tool starts and done is never called.
  if (!collection->context) return;
  const Section& section = collection->sections[index];
  const qsizetype cap = collection->settings.section_cap;
  // findExecutable searches PATH. A missing optional tool leaves a section holding just its title
  // and this process's own lines.
  if (section.toolIsOptional && QStandardPaths::findExecutable(section.program).isEmpty()) {
    collection->report += sectionText(section, std::nullopt, cap);
    // Later, like a tool's answer: the report is never handed over from inside collect().
    QMetaObject::invokeMethod(collection->context.data(), [collection, index] { runFrom(collection, index + 1); },
                              Qt::QueuedConnection);
    return;
  }
  BoundedProcessLimits limits;
  limits.time = collection->settings.command_limit;
  // The output limit equals the section cap, so the runner's cut flags feed the note in
  // sectionText.
  limits.output_bytes = cap;
  // The next step starts from this callback, tied to the context, so each tool waits for the
  // previous one.
  runBoundedProcess(section.program, section.arguments, limits, collection->context,
                    [collection, index, cap](ProcessOutcome outcome) {
                      collection->report += sectionText(collection->sections[index], outcome, cap);
                      runFrom(collection, index + 1);
                    });
}

}  // namespace

QStringList proxyEnvironmentLines() {
  // user:password@ in a proxy URL: the password stays out of the report.
  static const QRegularExpression password(QStringLiteral("(://[^/@:\\s]*):[^/@\\s]*@"));
  QStringList lines;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (!qEnvironmentVariableIsSet(name)) continue;
    QString value = qEnvironmentVariable(name);
    value.replace(password, QStringLiteral("\\1:***@"));
    lines.append(QString::fromLatin1(name) + QLatin1Char('=') + value);
  }
  return lines;
}

void DiagnosticCollector::collect(QObject* context, std::function<void(QString)> done, DiagnosticSettings settings) {
  // The header leads the report. runFrom starts the first tool before collect returns, while the
  // report itself arrives later through done.
  auto collection = std::make_shared<Collection>(Collection{context, std::move(done), settings, sections(settings), header()});
  runFrom(std::move(collection), 0);
}

}  // namespace vorn::ui
