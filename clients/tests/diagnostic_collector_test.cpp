#include "src/utils/diagnostic_collector.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <utility>
#include <vector>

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
  EXPECT_TRUE(waitUntil([&] { return report.has_value(); }, 60s));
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

// The proxy variables as a test sets them, and as they were again afterwards.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (qEnvironmentVariableIsSet(name)) saved_.emplace_back(name, qgetenv(name));
      qunsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) qunsetenv(name);
    for (const auto& [name, value] : saved_) qputenv(name, value);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                           "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

const QStringList kTitles{q("Route Table"),   q("Routing Rules"),   q("DNS"),       q("resolv.conf"),
                          q("Desktop Proxy"), q("VPN Proxy Files"), q("Interfaces")};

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

TEST(DiagnosticCollector, EveryToolMissingLeavesOneFailureLinePerToolInTheSectionOrder) {
  StubTools stubs(StubTools::Path::only);
  ProxyEnvironment environment;
  const QString report = collect();
  // One line for each tool the report needs; the desktop's optional tool is left out.
  EXPECT_EQ(report.count(q("\nFailed to execute: ")), 6);
  for (const QString& title : kTitles) {
    EXPECT_EQ(sectionOf(report, title).size(), title == q("Desktop Proxy") ? 0 : 1) << title.toStdString();
  }
  // In this order, each once.
  qsizetype at = 0;
  for (const QString& title : kTitles) {
    const qsizetype next = report.indexOf(q("\n--- ") + title + q(" ---\n"));
    EXPECT_GT(next, at) << title.toStdString();
    EXPECT_EQ(report.count(q("--- ") + title + q(" ---")), 1) << title.toStdString();
    at = next;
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
  // The limit is one for every tool: the stubs that answer must beat it on a loaded machine,
  // and the one that hangs outlasts it on purpose.
  settings.command_limit = 5s;
  const QString report = collect(settings);

  EXPECT_EQ(sectionOf(report, q("Route Table")), (QStringList{q("default via 10.0.0.1 dev eth0"), q("10.0.0.0/24 dev eth0")}));
  EXPECT_EQ(sectionOf(report, q("Routing Rules")), QStringList{q("[stderr] RTNETLINK answers: Operation not permitted")});
  EXPECT_EQ(sectionOf(report, q("DNS")), QStringList{q("Failed to execute: timed out after 5000 ms")});
  EXPECT_EQ(sectionOf(report, q("resolv.conf")), (QStringList{q("nameserver 127.0.0.53"), q("[stderr] read /etc/resolv.conf")}));
  EXPECT_EQ(sectionOf(report, q("Interfaces")), QStringList());
  EXPECT_TRUE(report.contains(q("--- Interfaces ---\n\n========== END DIAGNOSTIC REPORT ==========\n")));

  QFile file(QFile::decodeName(pids));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  for (const auto& pid : file.readAll().trimmed().split(' ')) {
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); })) << pid.toStdString();
  }
}

TEST(DiagnosticCollector, ProxySectionsShowTheDesktopsSettingsAndTheProvidersFilesWithoutPasswords) {
  StubTools stubs(StubTools::Path::only);
  stubs.add(q("gsettings"),
            "[ \"$*\" = 'list-recursively org.gnome.system.proxy' ] || { echo \"unexpected: $*\"; exit 1; }\n"
            "echo \"org.gnome.system.proxy mode 'manual'\"\n"
            "echo \"org.gnome.system.proxy.http authentication-password 'hunter2'\"\n"
            "echo \"org.gnome.system.proxy.http host 'proxy.example'\"\n"
            "echo \"org.gnome.system.proxy.socks port 1080\"\n"
            "echo \"org.gnome.system.proxy.https authentication-password ''\"\n");
  stubs.add(q("tail"), "exec /usr/bin/tail \"$@\"\n");
  ProxyEnvironment environment;
  qputenv("https_proxy", "http://bob:s3cret@proxy.example:3128/");
  qputenv("no_proxy", "localhost,127.0.0.1");
  QTemporaryDir state;
  for (const auto& [name, content] : {std::pair{"proxy.env", QByteArray("http_proxy=http://127.0.0.1:1087\n")},
                                      std::pair{"proxy.pac", QByteArray("function FindProxyForURL(u, h) {\n"
                                                                        "  return \"SOCKS5 127.0.0.1:1086\";\n}\n")}}) {
    QFile f(state.filePath(q(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  DiagnosticSettings settings;
  settings.provider_state_directory = state.path();
  const QString report = collect(settings);

  EXPECT_EQ(sectionOf(report, q("Desktop Proxy")),
            (QStringList{q("org.gnome.system.proxy mode 'manual'"),
                         q("org.gnome.system.proxy.http authentication-password '***'"),
                         q("org.gnome.system.proxy.http host 'proxy.example'"),
                         q("org.gnome.system.proxy.socks port 1080"),
                         q("org.gnome.system.proxy.https authentication-password ''"),
                         q("https_proxy=http://bob:***@proxy.example:3128/"),
                         q("no_proxy=localhost,127.0.0.1")}));
  EXPECT_FALSE(report.contains(q("hunter2")));
  EXPECT_FALSE(report.contains(q("s3cret")));
  // tail parts the two files with an empty line, which ends a section for sectionOf.
  const QString files = report.section(q("--- VPN Proxy Files ---\n"), 1).section(q("\n--- Interfaces ---"), 0, 0);
  EXPECT_EQ(files, q("==> %1/proxy.env <==\nhttp_proxy=http://127.0.0.1:1087\n\n==> %1/proxy.pac <==\n"
                     "function FindProxyForURL(u, h) {\n  return \"SOCKS5 127.0.0.1:1086\";\n}\n")
                       .arg(state.path()));

  // A stopped tunnel has no files: the tool says so.
  settings.provider_state_directory = state.filePath(q("gone"));
  const QStringList gone = sectionOf(collect(settings), q("VPN Proxy Files"));
  ASSERT_FALSE(gone.isEmpty());
  EXPECT_TRUE(gone.first().startsWith(q("[stderr] ")) && gone.first().contains(q("cannot open")) &&
              gone.first().contains(q("/gone/proxy.env")))
      << gone.first().toStdString();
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
