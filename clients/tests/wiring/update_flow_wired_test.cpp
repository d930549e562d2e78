// The update dialog's download end to end: the home screen's update flow over the UI core's
// real update checker, against the scripted HTTPS test server whose certificate only the
// checker's settings trust, with a recording opener first in PATH.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "pages/core/adapters/update_service_adapter.h"
#include "services/update_checker.h"
#include "support/https_peer.h"
#include "support/scratch_runtime_dir.h"
#include "support/test_package.h"
#include "support/screens_world.h"
#include "support/stub_tools.h"
#include "support/test_signer.h"
#include "vorn/peers/test_pki.h"

namespace vorn::ui::test {
namespace {

// A package of the offered version, large enough to arrive in parts.
QByteArray installerBytes() {
  // Built once per process and shared by every test that asks; the version matches the one the
  // offer names.
  static const QByteArray bytes = debianPackage(QStringLiteral("99.0.0"), 3 * 1024 * 1024);
  return bytes;
}

// An HTTPS test server on the test PKI's good certificate, an update checker that trusts only the
// test CA and the signer's key, the real update adapter in the UI core's update slot, and a home
// screen whose overlay progress and dismissal are recorded.
class WiredUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const peers::StandardCerts& certs = peers::TestPki::process_certs();
    server_ = std::make_unique<HttpsPeer>(QString::fromStdString(certs.good.cert_file),
                                          QString::fromStdString(certs.good.key_file));
    ASSERT_TRUE(server_->ready()) << server_->startError().toStdString();

    UpdateSettings settings;
    settings.baseUrl = server_->origin();
    // Only the test CA is trusted, so the download reaches this server and no other certificate
    // would pass.
    settings.trusted_cas = QSslCertificate::fromPath(QString::fromStdString(peers::TestPki::process_pki().ca_file()));
    // A limit a loaded machine never reaches: these tests are about what arrives.
    settings.download = ReplyLimits{20s, 20s, 20s, true};
    // Only what `signer_.sign` produces verifies against this key.
    settings.signing_key = signer_.publicKey();
    checker_ = std::make_unique<UpdateChecker>(settings);
    // The page the failure dialog's download action opens, checked in the last test.
    adapter_ = std::make_unique<UpdateServiceAdapter>(*checker_, QUrl(QStringLiteral("https://vornvpn.example/download")));
    // Records each call's arguments, so tests can see which file was opened, or that none was.
    stubs_.addRecorder(QStringLiteral("xdg-open"));

    core_ = std::make_unique<UiCore>(UiCore{fakes_.vpn, fakes_.api, fakes_.user, fakes_.storage, *adapter_,
                                            fakes_.platform, fakes_.log, fakes_.clock, fakes_.generator, fakes_.tr,
                                            fakes_.names, fakes_.chat, fakes_.diagnostics});
    HomeTimings timings = shortTimings();
    // Pushed an hour out so the start-up check never talks to the server during a test.
    timings.startupUpdateCheck = std::chrono::hours(1);  // only the download talks to the server
    home_ = std::make_unique<VpnHomePageState>(*core_, timings);
    QObject::connect(home_.get(), &VpnHomePageState::dialogRequested,
                     [this](const QVariantMap& d) { dialogs_.append(d); });
    home_->initState();
    UpdateFlow* flow = home_->update();
    // Each change while visible appends the current fraction, so a fraction can repeat; the first
    // hide sets the dismissed flag.
    QObject::connect(flow, &UpdateFlow::overlayChanged, [this, flow] {
      if (flow->overlayVisible()) fractions_.push_back(flow->progress());
      else overlayDismissed_ = true;
    });
  }

  // Writes `content` into the scratch folder and returns its path for `body-file=`; a failed open
  // is recorded as a failure, not an abort.
  QString file(const QString& name, const QByteArray& content) {
    const QString path = files_.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    return path;
  }
  // An ASSERT in a helper ends only the helper, so the test goes on after a refused command.
  void serve(const QString& line) { ASSERT_TRUE(server_->command(line).has_value()) << line.toStdString(); }
  // "updateNow" on the dialog, then the overlay until it is dismissed.
  void updateFrom(const QString& url) {
    // Only version and address are filled in; the version agrees with the package unless a test
    // serves an older one.
    UpdateInfo info;
    info.version = QStringLiteral("99.0.0");
    info.url = url;
    home_->update()->startUpdate(info);
    // A dismissal is the end either way; the short spin lets a failure dialog that follows it
    // arrive.
    ASSERT_TRUE(waitUntil([&] { return overlayDismissed_; }, 60s));
    spin(50ms);
  }

  std::unique_ptr<HttpsPeer> server_;
  TestSigner signer_;
  // Where the installer lands as `latest_installer.deb`.
  ScratchCacheDir cache_;
  QTemporaryDir files_;
  StubTools stubs_;
  std::unique_ptr<UpdateChecker> checker_;
  std::unique_ptr<UpdateServiceAdapter> adapter_;
  testing::FakeUiCore fakes_;
  // Members are destroyed in reverse order, so the home screen goes before the core, the adapter,
  // the checker and the server it relies on.
  std::unique_ptr<UiCore> core_;
  std::unique_ptr<VpnHomePageState> home_;
  QList<QVariantMap> dialogs_;
  std::vector<double> fractions_;
  bool overlayDismissed_ = false;
};

TEST_F(WiredUpdateTest, ASignedInstallerIsOpenedAndTheOverlayFollowsTheBytesServed) {
  const QByteArray installer = installerBytes();
  serve(QStringLiteral("answer /d/vornvpn.deb 200 body-file=") + file(QStringLiteral("p.deb"), installer));
  serve(QStringLiteral("answer /d/vornvpn.deb.sig 200 body-file=") + file(QStringLiteral("p.sig"), signer_.sign(installer)));
  updateFrom(server_->origin() + QStringLiteral("/d/vornvpn.deb"));

  // The streamed text is built only when the check fails, so `first()` is reached only when a
  // dialog exists.
  EXPECT_TRUE(dialogs_.isEmpty()) << dialogs_.first().value("content").toString().toStdString();
  EXPECT_EQ(stubs_.recorded(QStringLiteral("xdg-open")), QStringList{cache_.filePath(QStringLiteral("latest_installer.deb"))});
  // Shown at 0 first, then at every fraction of the bytes that had come, ending with all.
  ASSERT_GE(fractions_.size(), 2u);
  // Compared exactly: the first fraction is taken before any byte and the last after all of them.
  EXPECT_EQ(fractions_.front(), 0.0);
  EXPECT_EQ(fractions_.back(), 1.0);
  const double total = installer.size();
  for (std::size_t i = 1; i < fractions_.size(); ++i) {
    EXPECT_GE(fractions_[i], fractions_[i - 1]);
    // Each fraction must come from a whole byte count, e.g. 0.5 of 3145728 bytes is 1572864.
    const double bytes = fractions_[i] * total;
    EXPECT_NEAR(bytes, std::round(bytes), 1e-6) << "a fraction of no whole number of bytes: " << fractions_[i];
  }
  // The last fraction, 1.0, must show as 100 percent.
  EXPECT_EQ(progressPercent(fractions_.back()), 100);
}

TEST_F(WiredUpdateTest, AnUnsignedInstallerEndsInTheFailureDialogWithNothingOpened) {
  // No signature is served, so the server answers 404 for it, as the dialog reports.
  serve(QStringLiteral("answer /d/vornvpn.deb 200 body-file=") + file(QStringLiteral("p.deb"), installerBytes()));
  updateFrom(server_->origin() + QStringLiteral("/d/vornvpn.deb"));

  ASSERT_EQ(dialogs_.size(), 1);
  EXPECT_EQ(dialogs_.first().value("title").toString(), fakes_.tr.t(QStringLiteral("downloadFailed")));
  EXPECT_EQ(dialogs_.first().value("content").toString(),
            QStringLiteral("The update could not be downloaded: its signature could not be downloaded: the server answered "
                           "HTTP 404"));
  EXPECT_TRUE(stubs_.recorded(QStringLiteral("xdg-open")).isEmpty());
  EXPECT_FALSE(QFile::exists(cache_.filePath(QStringLiteral("latest_installer.deb"))));
  // The package is fetched before its signature, and no retry follows the 404.
  EXPECT_EQ(server_->requests().size(), 2);  // the package and its missing signature
}

TEST_F(WiredUpdateTest, AnOlderSignedPackageOfferedAsNewerEndsInTheFailureDialogAndIsDeleted) {
  // Built at the default size; an empty result means the package tool could not build it.
  const QByteArray older = debianPackage(QStringLiteral("0.0.1"));
  ASSERT_FALSE(older.isEmpty()) << "dpkg-deb could not build the test package";
  serve(QStringLiteral("answer /d/vornvpn.deb 200 body-file=") + file(QStringLiteral("old.deb"), older));
  serve(QStringLiteral("answer /d/vornvpn.deb.sig 200 body-file=") + file(QStringLiteral("old.sig"), signer_.sign(older)));
  updateFrom(server_->origin() + QStringLiteral("/d/vornvpn.deb"));

  ASSERT_EQ(dialogs_.size(), 1);
  // In the user's language, with what the package is and what was offered.
  EXPECT_EQ(dialogs_.first().value("content").toString(),
            QStringLiteral("The update could not be downloaded: the installer is version 0.0.1, but version 99.0.0 was "
                           "offered"));
  EXPECT_TRUE(stubs_.recorded(QStringLiteral("xdg-open")).isEmpty());
  // No file of any name is left in the cache, not only `latest_installer.deb`.
  EXPECT_TRUE(QDir(cache_.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(WiredUpdateTest, AnHttpAddressEndsInTheFailureDialogWithoutAnyRequest) {
  serve(QStringLiteral("answer /d/vornvpn.deb 200 body-file=") + file(QStringLiteral("p.deb"), installerBytes()));
  // The same server's port over plain http: the address is refused before any request is made.
  updateFrom(QStringLiteral("http://127.0.0.1:%1/d/vornvpn.deb").arg(server_->port()));

  ASSERT_EQ(dialogs_.size(), 1);
  EXPECT_EQ(dialogs_.first().value("content").toString(),
            QStringLiteral("The update could not be downloaded: the installer's address is not an https address "
                           "(http://127.0.0.1:%1/d/vornvpn.deb)").arg(server_->port()));
  EXPECT_TRUE(server_->requests().isEmpty());
  EXPECT_TRUE(stubs_.recorded(QStringLiteral("xdg-open")).isEmpty());
  // The dialog's "download" opens the configured page.
  home_->runDialogAction(dialogs_.first().value("id").toInt(), 0);
  EXPECT_EQ(fakes_.platform.opened, QList<QUrl>{QUrl(QStringLiteral("https://vornvpn.example/download"))});
}

}  // namespace
}  // namespace vorn::ui::test
