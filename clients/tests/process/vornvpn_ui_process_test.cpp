// The whole application as a user starts it: the unchanged `vornvpn` with its real UI library
// under Xvfb, in a network namespace the test makes. Files that `ip netns exec` lays over
// /etc give it a resolv.conf and a trust store that holds only the test CA; the test DNS
// server answers at the service's default resolver address, the test API server serves the
// built-in API host on port 443, and the test node waits beyond a veth pair.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <QFileInfo>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "support/peer_process.h"
#include "support/screens_world.h"
#include "support/test_package.h"
#include "support/test_signer.h"
#include "testing/sample_chat.h"
#include "testing/sample_media.h"
#include "testing/chat_navigation.h"
#include "vorn_vpn_kit/src/media_cache.h"
#include "testing/screen_view.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/peers/test_pki.h"
#include "vorn/testing/bounded_wait.h"

namespace vorn::ui::test {
namespace {

using ne::testing::Namespace;
using vorn::bounded_wait::kPassingPathLimit;

const QString kApiHost = QStringLiteral(VORNVPN_API_HOST);
const QString kApiAddress = QStringLiteral("10.99.0.1");
const QString kResolver = QStringLiteral("8.8.8.8");  // the service's default resolver
const QString kNodeAddress = QStringLiteral("10.200.0.2");
const QString kNodeAuth = QStringLiteral("node-secret-4711");
// A destination beyond the node that the tunnel carries (not a private or direct range).
const QString kTarget = QStringLiteral("198.51.100.10");

QString pid() { return QString::number(::getpid()); }

// The files `ip netns exec <ns>` bind-mounts over /etc: resolv.conf, and ssl/ with a trust
// store that holds only the test CA. Removed with the object; those of earlier runs whose
// process is gone are removed first.
class NetnsEtc {
 public:
  NetnsEtc(const QString& ns, const QString& caPem) : dir_(QStringLiteral("/etc/netns/") + ns) {
    removeStale();
    QDir().mkpath(dir_ + QStringLiteral("/ssl/certs"));
    write(QStringLiteral("resolv.conf"), "nameserver " + kResolver.toUtf8() + "\n");
    write(QStringLiteral("ssl/certs/ca-certificates.crt"), caPem.toUtf8());
  }
  ~NetnsEtc() { QDir(dir_).removeRecursively(); }

 private:
  void write(const QString& name, const QByteArray& content) {
    QFile f(dir_ + QLatin1Char('/') + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
  }
  static void removeStale() {
    const QDir netns(QStringLiteral("/etc/netns"));
    for (const QString& name : netns.entryList({QStringLiteral("vne-*")}, QDir::Dirs)) {
      const QString owner = name.section(QLatin1Char('-'), -1);
      if (!QFile::exists(QStringLiteral("/proc/") + owner)) QDir(netns.filePath(name)).removeRecursively();
    }
  }
  QString dir_;
};

// A program run inside a namespace, its standard error kept in a file.
class Inside {
 public:
  Inside(const Namespace& ns, const QStringList& argv, const QProcessEnvironment& env, const QString& log) {
    process_.setProcessEnvironment(env);
    process_.setStandardErrorFile(log);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(QString::fromLatin1(ne::testing::ip_command()),
                   QStringList{QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns.name())} + argv);
    process_.waitForStarted();
  }
  ~Inside() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(15000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  // The exit code, or none while it still runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    if (!process_.waitForFinished(static_cast<int>(limit.count()))) return std::nullopt;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : 128;
  }
  qint64 pid() const { return process_.processId(); }

 private:
  QProcess process_;
};

QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Where an item's centre is in the window: the real screens laid out at the window's size,
// as the application lays them out, in the state `reach` brings them to.
QPoint centreOf(const QString& name, const std::function<void(testing::FakeUiCore&, testing::ScreenView&)>& reach = {}) {
  testing::FakeUiCore fakes;
  fakes.api.setNodes(nodeList({{"us", {node("US1", "us", kNodeAddress.toStdString())}}}));
  testing::ScreenView view(fakes);
  if (!view.show()) return {};
  testing::ScreenView::settle(200);
  if (reach) reach(fakes, view);
  if (!view.settleShowing(name)) return {};
  return view.centreOf(view.shown(name));
}

QPoint connectButtonCentre() { return centreOf(QStringLiteral("connectButton")); }

// The first example key of RFC 8032 (section 7.1, TEST 1), which the process tests' build of
// the UI library trusts for installers (signed_app_entry.cpp).
const QByteArray kExamplePrivateKey = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const QByteArray kExamplePublicKey = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// Puts `from` into `dir` under `name`: a hard link where it can be, so that vornvpn finds its
// own directory there (it resolves /proc/self/exe), else a copy.
bool place(const QString& from, const QString& dir, const QString& name) {
  const std::filesystem::path target = std::filesystem::path(dir.toStdString()) / name.toStdString();
  std::error_code linked;
  std::filesystem::create_hard_link(from.toStdString(), target, linked);
  if (!linked) return true;
  std::error_code copied;
  return std::filesystem::copy_file(from.toStdString(), target, copied);
}

class VornvpnUiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Namespace::unavailable(); !why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "Xvfb is missing";
    ns_ = std::make_unique<Namespace>("uiapp");
    nodeNs_ = std::make_unique<Namespace>("uinode");
    ASSERT_TRUE(ns_->created() && nodeNs_->created());

    // The resolver and the API server on the namespace's loopback, the node beyond a veth
    // pair that also carries the default route.
    const std::string a = "vua" + pid().toStdString(), b = "vub" + pid().toStdString();
    ip(*ns_, {"addr", "add", kResolver.toStdString() + "/32", "dev", "lo"});
    ip(*ns_, {"addr", "add", kApiAddress.toStdString() + "/32", "dev", "lo"});
    ip(*ns_, {"link", "add", a, "type", "veth", "peer", "name", b, "netns", nodeNs_->name()});
    // No link-local addresses coming late: a change of the network makes the service
    // reconnect its link, which the test would take for a second start.
    ip(*ns_, {"link", "set", a, "addrgenmode", "none"});
    ip(*ns_, {"addr", "add", "10.200.0.1/24", "dev", a});
    ip(*ns_, {"link", "set", a, "up"});
    ip(*nodeNs_, {"addr", "add", kNodeAddress.toStdString() + "/24", "dev", b});
    ip(*nodeNs_, {"link", "set", b, "up"});
    ip(*nodeNs_, {"addr", "add", kTarget.toStdString() + "/32", "dev", "lo"});
    ip(*ns_, {"route", "add", "default", "via", kNodeAddress.toStdString()});

    auto pki = peers::TestPki::create();
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_.emplace(std::move(*pki));
    peers::LeafRequest api;
    api.dns_names = {kApiHost.toStdString()};
    auto apiCert = pki_->issue("api", api);
    ASSERT_TRUE(apiCert.has_value()) << apiCert.error();
    peers::LeafRequest nodeLeaf;
    nodeLeaf.ip_addresses = {kNodeAddress.toStdString()};
    auto nodeCert = pki_->issue("node", nodeLeaf);
    ASSERT_TRUE(nodeCert.has_value()) << nodeCert.error();
    etc_ = std::make_unique<NetnsEtc>(QString::fromStdString(ns_->name()), QString::fromStdString(pki_->ca_pem()));

    dns_ = peer(*ns_, QStringLiteral(VORN_PEER_DNS),
                {QStringLiteral("--address"), kResolver, QStringLiteral("--port"), QStringLiteral("53"),
                 QStringLiteral("--record"), kApiHost + QLatin1Char('=') + kApiAddress});
    apiServer_ = peer(*ns_, QStringLiteral(VORN_PEER_API),
                      {QStringLiteral("--address"), kApiAddress, QStringLiteral("--port"), QStringLiteral("443"),
                       QStringLiteral("--cert"), QString::fromStdString(apiCert->cert_file), QStringLiteral("--key"),
                       QString::fromStdString(apiCert->key_file), QStringLiteral("--chat-world")});
    nodeServer_ = peer(*nodeNs_, QStringLiteral(VORN_PEER_NODE),
                       {QStringLiteral("--address"), kNodeAddress, QStringLiteral("--port"), QStringLiteral("4433"),
                        QStringLiteral("--cert"), QString::fromStdString(nodeCert->cert_file), QStringLiteral("--key"),
                        QString::fromStdString(nodeCert->key_file), QStringLiteral("--auth"), kNodeAuth,
                        QStringLiteral("--allow-target"), kTarget + QStringLiteral("/32")});
    for (const PeerProcess* p : {dns_.get(), apiServer_.get(), nodeServer_.get()}) {
      ASSERT_TRUE(p->ready()) << p->startError().toStdString();
    }
    const QString nodes = QStringLiteral(
                              "nodes_by_country { key: \"us\" value { nodes { code: \"US1\" name: \"Test node\" "
                              "country_code: \"us\" ip: \"%1\" hysteria { port: 4433 auth: \"%2\" } } } }")
                              .arg(kNodeAddress, kNodeAuth);
    ASSERT_TRUE(apiServer_->command(QStringLiteral("answer CLIENT_CONFIG reply type: CLIENT_CONFIG client_config_response "
                                                   "{ country_code: \"US\" smart_cn_vpn_mode: false max_isp_download_bandwidth: 80 "
                                                   "nodes_response { %1 } }")
                                        .arg(nodes)));

    apiCert_ = *apiCert;
    startDisplay();
  }

  // Log collection was switched on in an earlier run.
  void collectLogsSinceAnEarlierRun() {
    QDir().mkpath(settingsDir());
    QFile settings(settingsDir() + QStringLiteral("/VornVPNMain.gs"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"log_collection_enabled": true})");
  }

  void ip(const Namespace& ns, std::vector<std::string> args) {
    const std::string out = ns.ip(args);
    ASSERT_NE(out.rfind("<failed", 0), 0u) << out;
  }
  std::unique_ptr<PeerProcess> peer(const Namespace& ns, const QString& program, const QStringList& args) {
    return std::make_unique<PeerProcess>(QString::fromLatin1(ne::testing::ip_command()),
                                         QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                                     QString::fromStdString(ns.name()), program} +
                                             args);
  }
  void startDisplay() {
    for (int n = 300 + ::getpid() % 400;; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
      display_ = QStringLiteral(":%1").arg(n);
      break;
    }
    xvfb_ = std::make_unique<Inside>(*ns_,
                                     QStringList{QStringLiteral("Xvfb"), display_, QStringLiteral("-screen"),
                                                 QStringLiteral("0"), QStringLiteral("1280x900x24"),
                                                 QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                                     QProcessEnvironment::systemEnvironment(), scratch_.filePath(QStringLiteral("xvfb.log")));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + display_.mid(1)); }, 60s))
        << "waiting for Xvfb's socket: " << readFile(scratch_.filePath(QStringLiteral("xvfb.log"))).toStdString();
  }
  QProcessEnvironment appEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "QT_QPA_PLATFORM",
                             "WAYLAND_DISPLAY"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), scratch_.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("VORN_LOG_STDERR"), QStringLiteral("1"));
    return env;
  }
  std::unique_ptr<Inside> launch(const QString& name, const QString& binary = QStringLiteral(VORNVPN_BINARY),
                                 const QProcessEnvironment& env = {}) {
    return launchConfined(name, QString(), env.isEmpty() ? appEnvironment() : env, binary);
  }
  // vornvpn in a mount namespace of its own, after `prepare` (a shell script) has laid out its
  // files there: a mount made for it is seen by it alone and goes with it. Every launch has
  // one: its /var/lib is the machine's but for vornvpn (own_var_lib.sh), so that the provider
  // it starts keeps its state in a directory of the test's own, never in the machine's.
  std::unique_ptr<Inside> launchConfined(const QString& name, const QString& prepare, const QProcessEnvironment& env,
                                         const QString& binary = QStringLiteral(VORNVPN_BINARY)) {
    QDir().mkpath(runtimeDir());
    ::chmod(runtimeDir().toUtf8().constData(), 0700);
    const QString spare = scratch_.filePath(QStringLiteral("var-lib"));
    QDir().mkpath(spare);
    const QString script = QStringLiteral("sh \"$1\" \"$2\"\n") + prepare + QStringLiteral("\nexec \"$0\"");
    return std::make_unique<Inside>(
        *ns_,
        QStringList{QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-ec"), script, binary,
                    QString::fromUtf8(VORN_OWN_VAR_LIB), spare},
        env, scratch_.filePath(name + QStringLiteral(".log")));
  }
  // The application's environment in English, for a launch whose exit status the test reads:
  // a window shown on X11 leaves libdbus's connection buffer allocated at exit, which
  // LeakSanitizer would turn into an abort.
  QProcessEnvironment englishForItsExitStatus() const {
    QProcessEnvironment english = appEnvironment();
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) english.remove(QString::fromLatin1(name));
    english.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    const QString asan = english.value(QStringLiteral("ASAN_OPTIONS"));
    english.insert(QStringLiteral("ASAN_OPTIONS"),
                   (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("detect_leaks=0"));
    return english;
  }
  // What a directory holds as the process `pid` sees it (inside its own mount namespace).
  static QStringList entriesSeenBy(qint64 pid, const QString& dir) {
    return QDir(QStringLiteral("/proc/%1/root%2").arg(pid).arg(dir))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
  }
  // The home screen has drawn its first frame.
  bool homeScreenDrawn() const { return uiLog().contains(QStringLiteral("VPN Status Watcher:")); }
  QString hostLog(const QString& name) const { return readFile(scratch_.filePath(name + QStringLiteral(".log"))); }
  QString runtimeDir() const { return scratch_.filePath(QStringLiteral("run")); }
  QString dataDir() const { return scratch_.filePath(QStringLiteral("data")); }
  QString settingsDir() const { return dataDir() + QStringLiteral("/vornvpn/VornVPN"); }
  QString uiLog() const { return readFile(dataDir() + QStringLiteral("/vornvpn/logs/vornvpn.log")); }
  // The requests of one type the API server has decoded, as protobuf text.
  QStringList requestsOf(const QString& type) {
    QStringList out;
    for (const QString& line : apiServer_->command(QStringLiteral("requests")).value_or(QStringList())) {
      if (line.contains(QStringLiteral(" type=") + type + QLatin1Char(' '))) out.append(line);
    }
    return out;
  }
  // The secure identifier the keychain file holds.
  QString keychainId() const {
    const QJsonObject file =
        QJsonDocument::fromJson(readFile(dataDir() + QStringLiteral("/vornvpn/keychain.json")).toUtf8()).object();
    for (const QJsonValue& item : file.value(QStringLiteral("items")).toArray()) {
      if (item.toObject().value(QStringLiteral("account")).toString() == QLatin1String("secure_id")) {
        return QString::fromUtf8(QByteArray::fromBase64(item.toObject().value(QStringLiteral("data")).toString().toUtf8()));
      }
    }
    return {};
  }
  // A click in the application's window at `at` (window coordinates).
  bool clickInWindow(QPoint at) {
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    xdotool.setProcessEnvironment(env);
    xdotool.start(QString::fromLatin1(ne::testing::ip_command()),
                  {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns_->name()),
                   QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                   QStringLiteral("--name"),
                   QStringLiteral("^VornVPN$"), QStringLiteral("mousemove"), QStringLiteral("--window"),
                   QStringLiteral("%1"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
                   QStringLiteral("1")});
    const bool ok = xdotool.waitForFinished(60000) && xdotool.exitCode() == 0;
    if (!ok) ADD_FAILURE() << "xdotool: " << xdotool.readAllStandardError().toStdString();
    return ok;
  }

  // A press on the window's close button, as a window manager passes it on to the application.
  bool closeWindow() {
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    search.setProcessEnvironment(env);
    search.start(QString::fromLatin1(ne::testing::ip_command()),
                 {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns_->name()),
                  QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--sync"),
                  QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^VornVPN$")});
    if (!search.waitForFinished(60000) || search.exitCode() != 0) {
      ADD_FAILURE() << "xdotool: " << search.readAllStandardError().toStdString();
      return false;
    }
    const QString window = QString::fromLatin1(search.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
    QProcess close;
    close.setProcessEnvironment(env);
    close.start(QString::fromLatin1(ne::testing::ip_command()),
                {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns_->name()),
                 QStringLiteral(VORN_TEST_CLOSE_WINDOW), window});
    const bool ok = close.waitForFinished(60000) && close.exitCode() == 0;
    if (!ok) ADD_FAILURE() << "closing window " << window.toStdString() << ": " << close.readAllStandardError().toStdString();
    return ok;
  }

  // The routes and rules of the application's namespace, to compare before and after.
  std::string routing() const {
    return ns_->ip({"route", "show", "table", "all"}) + ns_->ip({"rule", "show"}) + ns_->ip({"-6", "rule", "show"});
  }
  // Processes running the packet tunnel program.
  static QStringList providerPids(const QString& program) {
    QStringList pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      if (entry.toInt() <= 0) continue;
      if (QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget() == program) pids.append(entry);
    }
    return pids;
  }
  static int providers(const QString& program) { return static_cast<int>(providerPids(program).size()); }
  // A tap on the connect button that the home screen heard. A click before the window is
  // mapped and drawn is lost, so it is repeated until the screen logs the tap.
  bool tap(QPoint at) {
    const auto taps = [&] { return uiLog().count(QStringLiteral("按钮点击")); };
    const qsizetype before = taps();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!clickInWindow(at)) return false;
      if (waitUntil([&] { return taps() > before; }, 20s)) return true;
    }
    return false;
  }
  // GET on the target beyond the tunnel, from inside the application's namespace.
  bool fetchTarget() {
    QProcess curl;
    curl.start(QString::fromLatin1(ne::testing::ip_command()),
               {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns_->name()),
                QStringLiteral("curl"), QStringLiteral("-sf"), QStringLiteral("--max-time"), QStringLiteral("30"),
                QStringLiteral("http://%1:8080/hello.txt").arg(kTarget)});
    return curl.waitForFinished(45000) && curl.exitCode() == 0 && curl.readAllStandardOutput() == "hello\n";
  }

  QTemporaryDir scratch_;
  std::unique_ptr<Namespace> ns_, nodeNs_;
  std::optional<peers::TestPki> pki_;
  peers::CertFiles apiCert_;
  std::unique_ptr<NetnsEtc> etc_;
  std::unique_ptr<PeerProcess> dns_, apiServer_, nodeServer_;
  QString display_;
  std::unique_ptr<Inside> xvfb_;
};

TEST_F(VornvpnUiProcess, StartsReportsAndStaysTheOneInstance) {
  collectLogsSinceAnEarlierRun();
  auto app = launch(QStringLiteral("first"));
  // Start-up reached the API server through the namespace's resolver and trust store.
  ASSERT_TRUE(waitUntil([&] { return !requestsOf(QStringLiteral("USER_STATISTICS")).isEmpty(); }, 60s))
      << hostLog(QStringLiteral("first")).toStdString();
  ASSERT_TRUE(waitUntil([&] { return !requestsOf(QStringLiteral("CLIENT_CONFIG")).isEmpty(); }, 60s));

  // The identifier the keychain holds is the device identifier at the server.
  const QString id = keychainId();
  ASSERT_EQ(id.size(), 36) << id.toStdString();
  EXPECT_EQ(id, id.toUpper());
  const QString deviceId = QStringLiteral("device_id: \"%1\"").arg(id);
  EXPECT_TRUE(requestsOf(QStringLiteral("USER_STATISTICS")).first().contains(deviceId));
  EXPECT_TRUE(requestsOf(QStringLiteral("CLIENT_CONFIG")).first().contains(deviceId));

  // Log collection kept from the earlier run is on before the user state starts.
  // The UI process writes its log as it goes: wait for every line whose order is checked.
  const QStringList startLines = {QStringLiteral("[UI]"),
                                  QStringLiteral("[DIAG] Log collection auto-enabled from persisted setting"),
                                  QStringLiteral("[USER]"),
                                  QStringLiteral("[API] [VornAPI] LOCAL_START succeeded"),
                                  QStringLiteral("[VPN] [连接流程] initialize: 完成"),
                                  QStringLiteral("UserStatisticsManager initialized"),
                                  QStringLiteral("EVENT: app_started")};
  ASSERT_TRUE(waitUntil([&] {
    const QString now = uiLog();
    return std::all_of(startLines.begin(), startLines.end(), [&](const QString& l) { return now.contains(l); });
  }, 20s)) << "waited for the start-up's lines in the UI log:\n" << uiLog().toStdString();
  const QString log = uiLog();
  const qsizetype enabled = log.indexOf(QStringLiteral("[DIAG] Log collection auto-enabled from persisted setting"));
  ASSERT_GE(enabled, 0) << log.toStdString();
  EXPECT_LT(enabled, log.indexOf(QStringLiteral("[USER]")));
  EXPECT_LT(log.indexOf(QStringLiteral("[API] [VornAPI] LOCAL_START succeeded")),
            log.indexOf(QStringLiteral("[VPN] [连接流程] initialize: 完成")));
  EXPECT_LT(log.indexOf(QStringLiteral("UserStatisticsManager initialized")),
            log.indexOf(QStringLiteral("EVENT: app_started")));
  EXPECT_FALSE(log.contains(QStringLiteral("Uncaught Platform Error"))) << log.toStdString();
  EXPECT_FALSE(log.contains(kNodeAuth));

  // A second launch hands over to the first and leaves its link alone: the same one
  // connection at the API server, and no second start of the service.
  const QStringList link = apiServer_->command(QStringLiteral("connections")).value_or(QStringList());
  ASSERT_EQ(link.size(), 1);
  {
    auto second = launch(QStringLiteral("second"));
    EXPECT_EQ(second->waitExit(20s), std::optional<int>(0)) << hostLog(QStringLiteral("second")).toStdString();
  }
  EXPECT_TRUE(app->running());
  spin(500ms);
  EXPECT_EQ(apiServer_->command(QStringLiteral("connections")).value_or(QStringList()), link);
  EXPECT_EQ(uiLog().count(QStringLiteral("[VornAPI] start:")), 1);
  EXPECT_TRUE(hostLog(QStringLiteral("first")).contains(QStringLiteral("another launch asked this instance to come forward")));

}

// Needs the packet tunnel beside vornvpn (vornvpn-tunnel, the provider), which runs in the
// application's namespace with the rights of the test.
TEST_F(VornvpnUiProcess, ConnectsThroughTheTunnelByAClickAndCleansUpAfterAKill) {
  const QString provider = QFileInfo(QStringLiteral(VORNVPN_BINARY)).dir().filePath(QStringLiteral("vornvpn-tunnel"));
  if (!QFile::exists(provider)) GTEST_SKIP() << provider.toStdString() << " is not built";
  const QString canonicalProvider = QFileInfo(provider).canonicalFilePath();
  QTemporaryDir site;
  QFile page(site.filePath(QStringLiteral("hello.txt")));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("hello\n");
  page.close();
  Inside web(*nodeNs_,
             {QStringLiteral("python3"), QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
              kTarget, QStringLiteral("--directory"), site.path(), QStringLiteral("8080")},
             QProcessEnvironment::systemEnvironment(), scratch_.filePath(QStringLiteral("web.log")));
  const std::string before = routing();
  const QPoint button = connectButtonCentre();
  ASSERT_FALSE(button.isNull());
  collectLogsSinceAnEarlierRun();
  // A config folder left open to others (an earlier version, a hand-made one): made private.
  const QString config = scratch_.filePath(QStringLiteral("config/vornvpn"));
  ASSERT_TRUE(QDir().mkpath(config));
  ASSERT_EQ(::chmod(QFile::encodeName(config).constData(), 0755), 0);

  auto app = launch(QStringLiteral("first"));
  ASSERT_TRUE(waitUntil([&] { return !requestsOf(QStringLiteral("CLIENT_CONFIG")).isEmpty(); }, 60s));
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("EVENT: config_loaded_successfully")); }, 60s));
  // The home screen has drawn its first frame and watches the status, and the node list is
  // in (without one a tap opens the locations screen).
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("VPN Status Watcher:")); }, 60s));
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("push: VPN_NODES")); }, 60s));
  auto connections = [&] { return uiLog().count(QStringLiteral("onVpnStateChanged: -> Connected")); };
  auto disconnections = [&] { return uiLog().count(QStringLiteral("onVpnStateChanged: -> Disconnected")); };

  // Fastest mode and no node picked yet: the click connects the first node of the list.
  ASSERT_TRUE(tap(button));
  ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, kPassingPathLimit)) << hostLog(QStringLiteral("first")).toStdString() << uiLog().toStdString();
  const QStringList auths = nodeServer_->command(QStringLiteral("auths")).value_or(QStringList());
  ASSERT_FALSE(auths.isEmpty());
  EXPECT_TRUE(auths.last().contains(QStringLiteral("accepted=1")) || auths.last().contains(QStringLiteral("accepted=true")))
      << auths.last().toStdString();
  EXPECT_TRUE(auths.last().contains(QStringLiteral("cc_rx=10000000"))) << auths.last().toStdString();  // 80 Mbps
  EXPECT_TRUE(fetchTarget());
  EXPECT_TRUE(nodeServer_->command(QStringLiteral("tunnels")).value_or(QStringList()).join(QLatin1Char(' ')).contains(
      kTarget + QStringLiteral(":8080")));
  EXPECT_FALSE(hostLog(QStringLiteral("first")).contains(kNodeAuth));
  EXPECT_FALSE(uiLog().contains(kNodeAuth));
  struct stat configMode {};
  ASSERT_EQ(::stat(QFile::encodeName(config).constData(), &configMode), 0);
  EXPECT_EQ(configMode.st_mode & 07777, 0700u);
  EXPECT_TRUE(QFileInfo::exists(config + QStringLiteral("/tunnel-preferences.json")));
  // The provider holds its lock in a state directory of the test's own: its /var/lib is not
  // the machine's.
  const QStringList running = providerPids(canonicalProvider);
  ASSERT_EQ(running.size(), 1);
  const QString seen = QStringLiteral("/proc/%1/root/var/lib").arg(running.first());
  EXPECT_TRUE(QFileInfo::exists(seen + QStringLiteral("/vornvpn/tunnel.lock")));
  struct stat machineVarLib {}, providerVarLib {};
  ASSERT_EQ(::stat("/var/lib", &machineVarLib), 0);
  ASSERT_EQ(::stat(QFile::encodeName(seen).constData(), &providerVarLib), 0);
  EXPECT_NE(providerVarLib.st_dev, machineVarLib.st_dev);

  // A second launch leaves the running tunnel alone.
  {
    auto second = launch(QStringLiteral("second"));
    EXPECT_EQ(second->waitExit(kPassingPathLimit), std::optional<int>(0)) << hostLog(QStringLiteral("second")).toStdString();
  }
  spin(300ms);
  EXPECT_EQ(providers(canonicalProvider), 1);
  EXPECT_EQ(disconnections(), 0);
  EXPECT_TRUE(fetchTarget());

  // The second click disconnects; the provider goes and the routes are as they were.
  ASSERT_TRUE(tap(button));
  ASSERT_TRUE(waitUntil([&] { return disconnections() == 1; }, kPassingPathLimit)) << uiLog().toStdString();
  ASSERT_TRUE(waitUntil([&] { return providers(canonicalProvider) == 0; }, kPassingPathLimit))
      << "waiting for the provider to end after the disconnect";
  EXPECT_EQ(routing(), before);

  // Connected again, then the application is killed: the provider stops by itself and
  // undoes its settings.
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("VPN Status Watcher: Prev: VpnStatus.disconnecting, Curr: VpnStatus.disconnected")); }, kPassingPathLimit))
      << uiLog().toStdString();
  spin(300ms);
  ASSERT_TRUE(tap(button));
  ASSERT_TRUE(waitUntil([&] { return connections() == 2; }, kPassingPathLimit))
      << hostLog(QStringLiteral("first")).toStdString() << uiLog().toStdString();
  ::kill(static_cast<pid_t>(app->pid()), SIGKILL);
  EXPECT_TRUE(app->waitExit(kPassingPathLimit).has_value()) << "waiting for the killed application to end";
  EXPECT_TRUE(waitUntil([&] { return providers(canonicalProvider) == 0; }, kPassingPathLimit))
      << "waiting for the provider to stop by itself after its host was killed";
  EXPECT_TRUE(waitUntil([&] { return routing() == before; }, kPassingPathLimit)) << routing() << "\n---\n" << before;
}

// Closing the window is a stop the user asked for, and what became of it is shown before the
// application ends. A clean stop ends it at once with status 0. Connected, the namespace's
// resolv.conf deleted where `ip netns exec` takes it from (it stays mounted for the provider,
// and the file from before cannot go back under its name): the window stays and says why
// until the user has closed that dialog, and the process then ends with status 1.
TEST_F(VornvpnUiProcess, ClosingTheWindowShowsAStopThatCouldNotRestoreTheSettingsAndEndsWithStatusOne) {
  const QString provider = QFileInfo(QStringLiteral(VORNVPN_BINARY)).dir().filePath(QStringLiteral("vornvpn-tunnel"));
  if (!QFile::exists(provider)) GTEST_SKIP() << provider.toStdString() << " is not built";
  const QString canonicalProvider = QFileInfo(provider).canonicalFilePath();
  const QString resolvConf = QStringLiteral("/etc/netns/%1/resolv.conf").arg(QString::fromStdString(ns_->name()));
  const QPoint button = connectButtonCentre();
  ASSERT_FALSE(button.isNull());
  collectLogsSinceAnEarlierRun();
  struct Case {
    const char* name;
    bool restored;
  } cases[] = {{"a clean stop", true}, {"a stop that could not restore", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromLatin1(c.restored ? "clean" : "unrestored");
    const auto lines = [&](const QString& line) { return uiLog().count(line); };
    const qsizetype connectedBefore = lines(QStringLiteral("onVpnStateChanged: -> Connected"));
    const qsizetype shownBefore = lines(QStringLiteral("退出时 VPN 出错，等待用户关闭对话框后退出"));
    auto app = launch(name, QStringLiteral(VORNVPN_BINARY), englishForItsExitStatus());
    ASSERT_TRUE(waitUntil([&] { return homeScreenDrawn(); }, 60s)) << hostLog(name).toStdString();
    ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("push: VPN_NODES")); }, 60s));
    ASSERT_TRUE(tap(button));
    ASSERT_TRUE(waitUntil([&] { return lines(QStringLiteral("onVpnStateChanged: -> Connected")) > connectedBefore; },
                          kPassingPathLimit))
        << hostLog(name).toStdString();
    if (!c.restored) {
      ASSERT_TRUE(QFile::remove(resolvConf));
    }

    ASSERT_TRUE(closeWindow());
    if (c.restored) {
      EXPECT_EQ(app->waitExit(kPassingPathLimit), std::optional<int>(0)) << hostLog(name).toStdString();
      EXPECT_EQ(lines(QStringLiteral("退出时 VPN 出错，等待用户关闭对话框后退出")), shownBefore);
      EXPECT_EQ(providers(canonicalProvider), 0);
      continue;
    }
    // The stop's reason, as the host reported it, in the dialog.
    QString detail;
    ASSERT_TRUE(waitUntil([&] {
      static const QRegularExpression shown(
          QStringLiteral("VPN connection stopped with an error: Type=GenericCreateTunError, Detail=(.*)\\. Showing dialog\\.$"),
          QRegularExpression::MultilineOption);
      const auto m = shown.match(uiLog());
      detail = m.captured(1);
      return m.hasMatch() && lines(QStringLiteral("退出时 VPN 出错，等待用户关闭对话框后退出")) > shownBefore;
    }, kPassingPathLimit))
        << "waiting for the stop's dialog\n" << hostLog(name).toStdString();
    EXPECT_TRUE(detail.startsWith(QStringLiteral("network settings not fully restored: /etc/resolv.conf is not the file "
                                                 "it was backed up from")))
        << detail.toStdString();
    EXPECT_TRUE(hostLog(name).contains(QStringLiteral("tunnel clean-up failed"))) << hostLog(name).toStdString();
    // It stays, saying why, until the dialog is closed.
    spin(500ms);
    ASSERT_TRUE(app->running()) << hostLog(name).toStdString();
    EXPECT_EQ(providers(canonicalProvider), 0);
    // The dialog's "OK", where the screens lay it out with the same words.
    const QPoint ok = centreOf(QStringLiteral("dialogButton0"), [&](testing::FakeUiCore& f, testing::ScreenView&) {
      f.tr.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
      f.platform.tunnel = provider;
      f.vpn.setState(VpnStatus::connected);
      f.vpn.scriptStop({{QStringLiteral("Disconnected"), QStringLiteral("GenericCreateTunError"), detail}});
      f.vpn.toggleVpn(std::nullopt);
    });
    ASSERT_FALSE(ok.isNull());
    // A click before the dialog is drawn is lost: repeated until the process ends.
    std::optional<int> status;
    for (int attempt = 0; attempt < 5 && !status; ++attempt) {
      ASSERT_TRUE(clickInWindow(ok));
      status = app->waitExit(20s);
    }
    EXPECT_EQ(status, std::optional<int>(1)) << hostLog(name).toStdString();
  }
}

// A first start as a new user has it: no settings, keychain, log or cache yet; the cache
// directory is made private before anything is written into it, and Qt keeps no disk cache of
// compiled QML there (the screens' QML is compiled into the UI library). The newer version the server offers, signed, is downloaded, checked and handed
// to the desktop's opener, and a picture of the support chat loads, both into the private
// cache directory.
TEST_F(VornvpnUiProcess, AFirstStartTakesASignedUpdateAndShowsAChatPicture) {
  // The application with the build of the UI library that trusts the example key.
  const QString appDir = scratch_.filePath(QStringLiteral("app"));
  ASSERT_TRUE(QDir().mkpath(appDir));
  ASSERT_TRUE(place(QStringLiteral(VORNVPN_BINARY), appDir, QStringLiteral("vornvpn")));
  ASSERT_TRUE(place(QStringLiteral(VORNVPN_SIGNED_APP_LIBRARY), appDir, QStringLiteral("libvornvpn_app.so")));

  // The update: a package of 99.0.0 and its signature, served on the API host's HTTPS port.
  const QByteArray package = debianPackage(QStringLiteral("99.0.0"));
  ASSERT_FALSE(package.isEmpty()) << "dpkg-deb could not build the test package";
  const TestSigner signer(kExamplePrivateKey, kExamplePublicKey);
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(scratch_.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  };
  const QString debFile = write(QStringLiteral("update.deb"), package);
  const QString sigFile = write(QStringLiteral("update.deb.sig"), signer.sign(package));
  auto https = peer(*ns_, QStringLiteral(VORN_PYTHON3),
                    {QStringLiteral(VORN_PEER_HTTPS_SCRIPT), QStringLiteral("--cert"), QString::fromStdString(apiCert_.cert_file),
                     QStringLiteral("--key"), QString::fromStdString(apiCert_.key_file), QStringLiteral("--address"),
                     kApiAddress, QStringLiteral("--port"), QStringLiteral("443")});
  ASSERT_TRUE(https->ready()) << https->startError().toStdString();
  const QString changelog = QStringLiteral("Signed by the example key");
  const QString url = QStringLiteral("https://%1/download/vornvpn_99.0.0_amd64.deb").arg(kApiHost);
  const QJsonObject offer{{"version", "99.0.0"}, {"changelog", changelog}, {"url", url}, {"force_update", false}};
  ASSERT_TRUE(https->command(QStringLiteral("answer /api/version_info 200 header=Content-Type:application/json body=") +
                             QString::fromUtf8(QJsonDocument(offer).toJson(QJsonDocument::Compact))));
  ASSERT_TRUE(https->command(QStringLiteral("answer /download/vornvpn_99.0.0_amd64.deb 200 body-file=") + debFile));
  ASSERT_TRUE(https->command(QStringLiteral("answer /download/vornvpn_99.0.0_amd64.deb.sig 200 body-file=") + sigFile));
  auto requested = [&](const QString& path) {
    for (const QString& line : https->command(QStringLiteral("requests")).value_or(QStringList())) {
      if (line.contains(QStringLiteral(" path=") + path)) return true;
    }
    return false;
  };

  // The desktop's opener, recorded.
  const QString stubs = scratch_.filePath(QStringLiteral("stubs"));
  ASSERT_TRUE(QDir().mkpath(stubs));
  const QString calls = scratch_.filePath(QStringLiteral("opened"));
  {
    QFile opener(stubs + QStringLiteral("/xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + calls.toUtf8() + "'\n");
    opener.close();
    ASSERT_TRUE(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }
  QProcessEnvironment env = appEnvironment();
  env.insert(QStringLiteral("PATH"), stubs + QLatin1Char(':') + env.value(QStringLiteral("PATH")));

  // Where the controls are: the update dialog's "update now", the support button, the group.
  const QPoint updateNow = centreOf(QStringLiteral("dialogButton1"), [&](testing::FakeUiCore& f, testing::ScreenView& v) {
    f.updates.checkResults.push_back({UpdateInfo{QStringLiteral("99.0.0"), changelog, url, false}, true, 1, QStringLiteral("99.0.0")});
    v.app().home()->checkForUpdate(QStringLiteral("startup"));
  });
  const QPoint support = centreOf(QStringLiteral("supportButton"));
  const QPoint group = centreOf(QStringLiteral("chatGroupTile"), [](testing::FakeUiCore& f, testing::ScreenView& v) {
    testing::seedPeople(f.chatWorld, f.chat.deviceId().toStdString(), "lin");
    testing::openChat(v);
  });
  ASSERT_FALSE(updateNow.isNull() || support.isNull() || group.isNull());

  const QString cache = scratch_.filePath(QStringLiteral("cache/vornvpn"));
  auto app = launch(QStringLiteral("first"), appDir + QStringLiteral("/vornvpn"), env);
  ASSERT_TRUE(waitUntil([&] { return requested(QStringLiteral("/api/version_info")); }, 60s))
      << "waiting for the update lookup\n" << hostLog(QStringLiteral("first")).toStdString();

  // "Update now": a click before the dialog is drawn is lost, so it is repeated until the
  // download begins.
  bool downloading = false;
  for (int attempt = 0; attempt < 5 && !downloading; ++attempt) {
    ASSERT_TRUE(clickInWindow(updateNow));
    downloading = waitUntil([&] { return requested(QStringLiteral("/download/vornvpn_99.0.0_amd64.deb")); }, 15s);
  }
  ASSERT_TRUE(downloading) << "waiting for the installer's download\n" << hostLog(QStringLiteral("first")).toStdString();
  const QString installer = cache + QStringLiteral("/latest_installer.deb");
  ASSERT_TRUE(waitUntil([&] { return readFile(calls) == installer + QLatin1Char('\n'); }, 60s))
      << "waiting for the installer to reach the opener\n" << hostLog(QStringLiteral("first")).toStdString();
  QFile kept(installer);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), package);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(cache).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(QFileInfo::exists(cache + QStringLiteral("/qmlcache")));

  // The chat: this device is registered and the group holds a picture.
  const QString device = keychainId();
  ASSERT_EQ(device.size(), 36);
  ASSERT_TRUE(apiServer_->command(QStringLiteral("chat-register %1 lin").arg(device)));
  ASSERT_TRUE(apiServer_->command(QStringLiteral("chat-register first-start-mia mia")));
  const QByteArray picture = testing::samplePicture({800, 500});
  const QString pictureFile = write(QStringLiteral("harbour.png"), picture);
  QString mediaPath;
  for (const QString& line : apiServer_->command(QStringLiteral("chat-media first-start-mia group image %1 -").arg(pictureFile))
                                 .value_or(QStringList())) {
    if (line.startsWith(QStringLiteral("MEDIA path="))) mediaPath = line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('='), 1);
  }
  ASSERT_FALSE(mediaPath.isEmpty());

  auto clickUntil = [&](QPoint at, const QString& type) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!clickInWindow(at)) return false;
      if (waitUntil([&] { return !requestsOf(type).isEmpty(); }, 15s)) return true;
    }
    return false;
  };
  // The home screen asks for the registration by itself (its unread badge); only the chat's
  // own page asks for the rooms, and only a room for its messages.
  ASSERT_TRUE(clickUntil(support, QStringLiteral("CHAT_ROOMS"))) << "waiting for the chat to open";
  ASSERT_TRUE(clickUntil(group, QStringLiteral("CHAT_MESSAGES"))) << "waiting for the group to open";
  const QString cached = cache + QStringLiteral("/chat_media_cache/") + MediaCache::fileName(mediaPath);
  ASSERT_TRUE(waitUntil([&] { return QFileInfo(cached).size() == picture.size(); }, 60s))
      << "waiting for the picture in the cache\n" << hostLog(QStringLiteral("first")).toStdString();
  QFile shown(cached);
  ASSERT_TRUE(shown.open(QIODevice::ReadOnly));
  EXPECT_EQ(shown.readAll(), picture);
  EXPECT_FALSE(hostLog(QStringLiteral("first")).contains(QStringLiteral("媒体下载失败")));
  EXPECT_FALSE(hostLog(QStringLiteral("first")).contains(QStringLiteral("Uncaught Platform Error")));
}

// A first start with the cache on a disk that is full: the screens come up and stay up (Qt
// compiles no QML at run time and keeps no disk cache of it, nor of shaders), and what Mesa
// caches goes into the checked private directory only.
TEST_F(VornvpnUiProcess, AFirstStartOnAFullCacheDiskShowsTheScreens) {
  collectLogsSinceAnEarlierRun();
  const QString cache = scratch_.filePath(QStringLiteral("cache"));
  ASSERT_TRUE(QDir().mkpath(cache));
  auto app = launchConfined(QStringLiteral("first"),
                            QStringLiteral("mount -t tmpfs -o size=256k tmpfs \"$XDG_CACHE_HOME\"\n"
                                           "cat /dev/zero > \"$XDG_CACHE_HOME/filler\" 2>/dev/null || true"),
                            appEnvironment());
  ASSERT_TRUE(waitUntil([&] { return homeScreenDrawn(); }, 60s))
      << "waiting for the home screen\n" << hostLog(QStringLiteral("first")).toStdString() << uiLog().toStdString();
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("EVENT: app_started")); }, 60s));
  // The screens keep drawing, with the node list and the configuration in.
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("push: VPN_NODES")); }, 60s));
  EXPECT_TRUE(app->running()) << hostLog(QStringLiteral("first")).toStdString();
  // Neither Qt nor Mesa keeps a cache of its own beside ours.
  const QStringList top = entriesSeenBy(app->pid(), cache);
  EXPECT_TRUE(top.contains(QStringLiteral("vornvpn"))) << top.join(QLatin1Char(' ')).toStdString();
  for (const QString& entry : top) {
    EXPECT_FALSE(entry.startsWith(QLatin1String("qtshadercache")) || entry.startsWith(QLatin1String("mesa_shader_cache")) ||
                 entry == QLatin1String("qmlcache"))
        << entry.toStdString();
  }
  const QStringList ours = entriesSeenBy(app->pid(), cache + QStringLiteral("/vornvpn"));
  EXPECT_FALSE(ours.contains(QStringLiteral("qmlcache"))) << ours.join(QLatin1Char(' ')).toStdString();
  // No room for Mesa's cache either: it is off, and the log says why.
  EXPECT_TRUE(ours.isEmpty()) << ours.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(hostLog(QStringLiteral("first")).contains(QStringLiteral("cache directory unusable (%1/vornvpn: only ").arg(cache)))
      << hostLog(QStringLiteral("first")).toStdString();
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(QStringLiteral("/proc/%1/root%2/vornvpn").arg(app->pid()).arg(cache)).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(uiLog().contains(QStringLiteral("Uncaught Platform Error"))) << uiLog().toStdString();
}

// A link in the place of the cache directory: the application starts, and nothing is written
// through the link, by the application or by Qt and Mesa; the log says why the caches are off.
TEST_F(VornvpnUiProcess, ALinkAtTheCacheDirectoryGetsNothingWrittenThroughIt) {
  collectLogsSinceAnEarlierRun();
  const QString target = scratch_.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(target));
  ASSERT_TRUE(QDir().mkpath(scratch_.filePath(QStringLiteral("cache"))));
  const QString link = scratch_.filePath(QStringLiteral("cache/vornvpn"));
  ASSERT_TRUE(QFile::link(target, link));
  auto app = launch(QStringLiteral("first"));
  ASSERT_TRUE(waitUntil([&] { return homeScreenDrawn(); }, 60s))
      << "waiting for the home screen\n" << hostLog(QStringLiteral("first")).toStdString();
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("push: VPN_NODES")); }, 60s));
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(QDir(target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
      << QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(hostLog(QStringLiteral("first"))
                  .contains(QStringLiteral("cache directory unusable (%1: not a directory): Mesa's shader cache is off")
                                .arg(link)))
      << hostLog(QStringLiteral("first")).toStdString();
}

// A home that cannot be written, and no XDG variables: the window says, in the language LANG
// asks for, why VornVPN cannot start, and the log names the system's error in English.
TEST_F(VornvpnUiProcess, AnUnwritableHomeShowsWhyItCannotStart) {
  const QString home = scratch_.filePath(QStringLiteral("home"));
  ASSERT_TRUE(QDir().mkpath(home));
  QProcessEnvironment env = appEnvironment();
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "LANGUAGE", "LC_MESSAGES"}) {
    env.remove(QString::fromLatin1(name));
  }
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("LANG"), QStringLiteral("zh_TW.UTF-8"));
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_TW.UTF-8"));
  auto app = launchConfined(QStringLiteral("first"),
                            QStringLiteral("mount --bind \"$HOME\" \"$HOME\"\nmount -o remount,bind,ro \"$HOME\""), env);
  const QString settingsLine = QStringLiteral("Uncaught Platform Error: cannot make the settings directory ready: "
                                              "%1/.local: Read-only file system")
                                   .arg(home);
  ASSERT_TRUE(waitUntil([&] { return hostLog(QStringLiteral("first")).contains(settingsLine); }, 60s))
      << "waiting for the start-up's failure\n" << hostLog(QStringLiteral("first")).toStdString();
  // The notice is built between the two lines.
  ASSERT_TRUE(waitUntil([&] { return hostLog(QStringLiteral("first")).contains(QStringLiteral("start-up failed;")); }, 60s))
      << "waiting for the notice\n" << hostLog(QStringLiteral("first")).toStdString();
  const QString log = hostLog(QStringLiteral("first"));
  EXPECT_TRUE(log.contains(QStringLiteral("cache directory unusable (%1/.cache/vornvpn: Read-only file system)").arg(home)))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("start-up failed; the window shows: VornVPN 無法啟動："))) << log.toStdString();
  // It stays, showing the reason, until the user closes it.
  spin(500ms);
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(QDir(home).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
}

// A first start with the home on a disk that is full: the settings cannot be saved, and the
// window says so, with the cause, in the language LANG asks for; the log has it in English.
TEST_F(VornvpnUiProcess, AFirstStartOnAFullHomeDiskSaysTheSettingsCannotBeSaved) {
  const QString home = scratch_.filePath(QStringLiteral("home"));
  ASSERT_TRUE(QDir().mkpath(home));
  QProcessEnvironment env = appEnvironment();
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
    env.remove(QString::fromLatin1(name));
  }
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("LANG"), QStringLiteral("zh_TW.UTF-8"));
  auto app = launchConfined(QStringLiteral("first"),
                            QStringLiteral("mount -t tmpfs -o size=256k tmpfs \"$HOME\"\n"
                                           "cat /dev/zero > \"$HOME/filler\" 2>/dev/null || true"),
                            env);
  const QString store = home + QStringLiteral("/.local/share/vornvpn/VornVPN/VornVPNMain.gs");
  const QString logged =
      QStringLiteral("Uncaught Platform Error: cannot save the settings: %1: No space left on device").arg(store);
  ASSERT_TRUE(waitUntil([&] { return hostLog(QStringLiteral("first")).contains(logged); }, 60s))
      << "waiting for the start-up's failure\n" << hostLog(QStringLiteral("first")).toStdString();
  ASSERT_TRUE(waitUntil([&] { return hostLog(QStringLiteral("first")).contains(QStringLiteral("start-up failed;")); }, 60s));
  EXPECT_TRUE(hostLog(QStringLiteral("first"))
                  .contains(QStringLiteral("start-up failed; the window shows: VornVPN 無法啟動：無法儲存設定：磁碟已滿（%1）。")
                                .arg(store)))
      << hostLog(QStringLiteral("first")).toStdString();
  spin(500ms);
  EXPECT_TRUE(app->running());
}

// What stands in the place of the runtime directory before the window exists: a file or a
// link there is refused, and the window (not a line on standard error alone) says why; an
// XDG_RUNTIME_DIR that names no folder gives way to /tmp/vornvpn-<uid>, where the application
// starts as usual.
TEST_F(VornvpnUiProcess, ARuntimeDirectoryThatCannotBeUsedIsShownInTheWindow) {
  collectLogsSinceAnEarlierRun();
  const QString ours = runtimeDir() + QStringLiteral("/vornvpn");
  struct Case {
    const char* name;
    std::function<bool()> arrange;
  };
  const Case refused[] = {
      {"a file", [&] {
         QFile f(ours);
         return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
       }},
      {"a link", [&] {
         const QString target = scratch_.filePath(QStringLiteral("elsewhere"));
         return QDir().mkpath(target) && ::chmod(QFile::encodeName(target).constData(), 0700) == 0 &&
                QFile::link(target, ours);
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    QDir().mkpath(runtimeDir());
    ::chmod(QFile::encodeName(runtimeDir()).constData(), 0700);
    QFile::remove(ours);
    ASSERT_TRUE(c.arrange());
    auto app = launch(QStringLiteral("refused"), QStringLiteral(VORNVPN_BINARY), englishForItsExitStatus());
    const QString shown = QStringLiteral("start-up failed; the window shows: VornVPN cannot start: its runtime folder "
                                         "could not be used: %1 is not a folder.")
                              .arg(ours);
    ASSERT_TRUE(waitUntil([&] { return hostLog(QStringLiteral("refused")).contains(shown); }, 60s))
        << "waiting for the notice\n" << hostLog(QStringLiteral("refused")).toStdString();
    EXPECT_TRUE(hostLog(QStringLiteral("refused")).contains(QStringLiteral("no usable runtime directory: %1: not a directory").arg(ours)));
    // The window stays until it is closed; the process then ends with status 1.
    spin(500ms);
    ASSERT_TRUE(app->running()) << hostLog(QStringLiteral("refused")).toStdString();
    ::kill(static_cast<pid_t>(app->pid()), SIGTERM);
    EXPECT_EQ(app->waitExit(kPassingPathLimit), std::optional<int>(1));
    EXPECT_TRUE(QDir(scratch_.filePath(QStringLiteral("elsewhere"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QFile::remove(ours);
  }

  // A runtime directory that is not there: the fallback under /tmp, which the process sees as
  // a private folder of the test's own in its mount namespace.
  const QString missing = scratch_.filePath(QStringLiteral("no-such-runtime"));
  const QString fallbackHere = scratch_.filePath(QStringLiteral("tmp-vornvpn"));
  ASSERT_TRUE(QDir().mkpath(fallbackHere));
  ASSERT_EQ(::chmod(QFile::encodeName(fallbackHere).constData(), 0700), 0);
  const QString fallback = QStringLiteral("/tmp/vornvpn-%1").arg(::geteuid());
  QProcessEnvironment env = appEnvironment();
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), missing);
  auto app = launchConfined(QStringLiteral("fallback"),
                            QStringLiteral("mkdir -p -m 0700 %1\nmount --bind '%2' %1").arg(fallback, fallbackHere), env);
  ASSERT_TRUE(waitUntil([&] { return homeScreenDrawn(); }, 60s))
      << "waiting for the home screen\n" << hostLog(QStringLiteral("fallback")).toStdString();
  EXPECT_TRUE(hostLog(QStringLiteral("fallback"))
                  .contains(QStringLiteral("runtime directory refused (XDG_RUNTIME_DIR %1 does not exist); the local "
                                           "service's socket and the caches go to %2")
                                .arg(missing, fallback)))
      << hostLog(QStringLiteral("fallback")).toStdString();
  // The local service's socket and the instance lock are there.
  struct stat socket {};
  ASSERT_EQ(::stat(QFile::encodeName(fallbackHere + QStringLiteral("/vv.s")).constData(), &socket), 0)
      << QDir(fallbackHere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_TRUE(QFileInfo::exists(fallbackHere + QStringLiteral("/instance.lock")));
  EXPECT_FALSE(QFileInfo::exists(missing));
}

// The UI's own start-up notices end the process as the host's do: the window says why until
// it is closed, and the process then ends with status 1. Here a first start with
// $XDG_DATA_HOME on a disk that is full, and a link in the place of $XDG_DATA_HOME/vornvpn.
TEST_F(VornvpnUiProcess, TheUisStartUpNoticesEndTheProcessWithStatusOneOnceClosed) {
  const QString data = dataDir();
  const QString elsewhere = scratch_.filePath(QStringLiteral("elsewhere"));
  struct Case {
    const char* name;
    QString prepare;  // in the application's mount namespace
    std::function<bool()> arrange;
    QString shown;  // after "VornVPN cannot start: "
  };
  const Case cases[] = {
      {"a full disk at first start",
       QStringLiteral("mount -t tmpfs -o size=256k tmpfs \"$XDG_DATA_HOME\"\n"
                      "cat /dev/zero > \"$XDG_DATA_HOME/filler\" 2>/dev/null || true"),
       [&] { return QDir().mkpath(data); },
       QStringLiteral("its settings could not be saved: the disk is full (%1/vornvpn/VornVPN/VornVPNMain.gs).").arg(data)},
      {"a link at $XDG_DATA_HOME/vornvpn", QString(),
       [&] { return QDir().mkpath(data) && QDir().mkpath(elsewhere) && QFile::link(elsewhere, data + QStringLiteral("/vornvpn")); },
       QStringLiteral("its settings folder could not be made ready: %1/vornvpn is not a folder.").arg(data)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(QDir(data).removeRecursively());
    ASSERT_TRUE(c.arrange());
    const QString name = QStringLiteral("notice%1").arg(n++);
    auto app = launchConfined(name, c.prepare, englishForItsExitStatus());
    const QString shown = QStringLiteral("start-up failed; the window shows: VornVPN cannot start: ") + c.shown;
    ASSERT_TRUE(waitUntil([&] { return hostLog(name).contains(shown); }, 60s))
        << "waiting for the notice\n" << hostLog(name).toStdString();
    // The window stays until it is closed; the process then ends with status 1.
    spin(500ms);
    ASSERT_TRUE(app->running()) << hostLog(name).toStdString();
    ::kill(static_cast<pid_t>(app->pid()), SIGTERM);
    EXPECT_EQ(app->waitExit(kPassingPathLimit), std::optional<int>(1)) << hostLog(name).toStdString();
  }
}

// A link in the place of $XDG_CONFIG_HOME/vornvpn: Connect saves nothing through it and the
// reason reaches the screen; nothing in the folder it points at.
TEST_F(VornvpnUiProcess, ALinkAtTheConfigFolderIsRefusedOnConnect) {
  const QPoint button = connectButtonCentre();
  ASSERT_FALSE(button.isNull());
  collectLogsSinceAnEarlierRun();
  const QString target = scratch_.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(target));
  ASSERT_TRUE(QDir().mkpath(scratch_.filePath(QStringLiteral("config"))));
  const QString link = scratch_.filePath(QStringLiteral("config/vornvpn"));
  ASSERT_TRUE(QFile::link(target, link));
  auto app = launch(QStringLiteral("first"));
  ASSERT_TRUE(waitUntil([&] { return homeScreenDrawn(); }, 60s)) << hostLog(QStringLiteral("first")).toStdString();
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("push: VPN_NODES")); }, 60s));
  ASSERT_TRUE(tap(button));
  const QString why = QStringLiteral("cannot save the tunnel configuration in %1: not a directory").arg(link);
  ASSERT_TRUE(waitUntil([&] { return uiLog().contains(QStringLiteral("Failed to create VPN manager: ") + why); },
                        kPassingPathLimit))
      << uiLog().toStdString();
  EXPECT_TRUE(hostLog(QStringLiteral("first")).contains(why));
  EXPECT_TRUE(QDir(target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
      << QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace vorn::ui::test
