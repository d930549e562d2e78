#include "src/utils/diagnostic_collector.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

#include "support/stub_tools.h"
#include "support/text.h"
#include "support/wait.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

QString collect(DiagnosticSettings settings = {}) {
  QObject context;
  std::optional<QString> report;
  DiagnosticCollector::collect(&context, [&](QString text) { report = std::move(text); }, settings);
  EXPECT_TRUE(waitUntil([&] { return report.has_value(); }, 20s));
  return report.value_or(QString());
}

// The lines from "--- <title> ---" up to the next empty line, without the title.
QStringList sectionOf(const QString& report, const QString& title) {
  const QStringList lines = report.split(QLatin1Char('\n'));
  const qsizetype start = lines.indexOf(q("--- ") + title + q(" ---"));
  if (start < 0) return {q("<no section>")};
  QStringList body;
  for (qsizetype i = start + 1; i < lines.size() && !lines[i].isEmpty(); ++i) body.append(lines[i]);
  return body;
}

TEST(DiagnosticCollector, HeaderAndPlatformFacts) {
  StubTools stubs(StubTools::Path::only);
  const QString report = collect();
  const QStringList lines = report.split(QLatin1Char('\n'));
  ASSERT_GT(lines.size(), 14);
  EXPECT_EQ(lines[0], q("========== DIAGNOSTIC REPORT =========="));
  EXPECT_TRUE(QRegularExpression(q("^Collected at: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")).match(lines[1]).hasMatch())
      << lines[1].toStdString();
  const AppVersion version = AppVersion::fromPlatform();
  const QStringList expected{q(""),
                             q("--- App Info ---"),
                             q("Version: ") + version.display(),
                             q("Canonical: ") + version.canonical(),
                             q("Qt: ") + q(qVersion()),
                             q(""),
                             q("--- Platform Info ---"),
                             q("OS: linux ") + QSysInfo::prettyProductName(),
                             q("Locale: ") + QLocale::system().name(),
                             q("Executable: ") + QCoreApplication::applicationFilePath(),
                             q("Processors: ") + QString::number(QThread::idealThreadCount()),
                             q("")};
  EXPECT_EQ(lines.mid(2, expected.size()), expected);
}

TEST(DiagnosticCollector, EveryToolMissingLeavesFiveFailureLines) {
  StubTools stubs(StubTools::Path::only);
  const QString report = collect();
  EXPECT_EQ(report.count(q("\nFailed to execute: ")), 5);
  for (const char* title : {"Route Table", "Routing Rules", "DNS", "resolv.conf", "Interfaces"}) {
    EXPECT_EQ(sectionOf(report, q(title)).size(), 1) << title;
  }
  EXPECT_EQ(sectionOf(report, q("DNS")), QStringList{q("Failed to execute: resolvectl: command not found")});
  EXPECT_TRUE(report.endsWith(q("\n\n========== END DIAGNOSTIC REPORT ==========\n")));
}

TEST(DiagnosticCollector, SectionsShowOutputErrorsSilenceAndTimeouts) {
  StubTools stubs(StubTools::Path::only);
  const QByteArray pids = QFile::encodeName(stubs.dir() + q("/pids"));
  stubs.add(q("ip"),
            "case \"$*\" in\n"
            "  'route show table all') printf '  default via 10.0.0.1 dev eth0\\n10.0.0.0/24 dev eth0\\n\\n' ;;\n"
            "  'rule show') echo 'RTNETLINK answers: Operation not permitted' >&2 ;;\n"
            "  'address show') ;;\n"
            "  *) echo \"unexpected: $*\" ;;\n"
            "esac\n");
  // Both the tool and the child it starts must be gone once the section is written.
  stubs.add(q("resolvectl"), "/bin/sleep 30 &\necho $$ $! > '" + pids + "'\nwait\n");
  stubs.add(q("cat"), "echo \"nameserver 127.0.0.53\"\necho \"read $1\" >&2\n");
  DiagnosticSettings settings;
  settings.command_limit = 400ms;
  const QString report = collect(settings);

  EXPECT_EQ(sectionOf(report, q("Route Table")), (QStringList{q("default via 10.0.0.1 dev eth0"), q("10.0.0.0/24 dev eth0")}));
  EXPECT_EQ(sectionOf(report, q("Routing Rules")), QStringList{q("[stderr] RTNETLINK answers: Operation not permitted")});
  EXPECT_EQ(sectionOf(report, q("DNS")), QStringList{q("Failed to execute: timed out after 400 ms")});
  EXPECT_EQ(sectionOf(report, q("resolv.conf")), (QStringList{q("nameserver 127.0.0.53"), q("[stderr] read /etc/resolv.conf")}));
  EXPECT_EQ(sectionOf(report, q("Interfaces")), QStringList());
  EXPECT_TRUE(report.contains(q("--- Interfaces ---\n\n========== END DIAGNOSTIC REPORT ==========\n")));

  QFile file(QFile::decodeName(pids));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  for (const auto& pid : file.readAll().trimmed().split(' ')) {
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); })) << pid.toStdString();
  }
}

TEST(DiagnosticCollector, ASectionIsCappedInSize) {
  StubTools stubs(StubTools::Path::only);
  stubs.add(q("ip"), "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' 'a'\n/usr/bin/head -c 5000 /dev/zero | /usr/bin/tr '\\0' 'b' >&2\n");
  DiagnosticSettings settings;
  settings.section_cap = 64 * 1024;
  const QStringList routes = sectionOf(collect(settings), q("Route Table"));
  ASSERT_EQ(routes.size(), 2);
  EXPECT_EQ(routes[0], QString(64 * 1024, QLatin1Char('a')));
  EXPECT_EQ(routes[1], q("[output cut at 65536 bytes]"));
}

}  // namespace
}  // namespace vorn::ui::test
