// The update checker against the scripted HTTPS test server, whose certificate comes from a
// test CA that only the checker's settings trust.
#include "services/update_checker.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "src/utils/tr.h"
#include "support/https_peer.h"
#include "support/log_capture.h"
#include "support/scratch_runtime_dir.h"
#include "support/test_package.h"
#include "support/stub_tools.h"
#include "support/test_signer.h"
#include "support/text.h"
#include "support/wait.h"
#include "vorn/peers/test_pki.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

// A package of the version every download below is offered as.
const QString kOffered = QStringLiteral("99.0.0");

// Each test drives one UpdateChecker against a scripted HTTPS peer that presents the good test
// certificate. SetUp points the settings at that peer and gives them the test CA and a fresh
// signing key. A recorder stands in for xdg-open, and a Debian package of the offered version is
// built. Tests script the peer's answers with serve() and then read back the checker's result, the
// log and the cache files.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer must be started before its origin can be copied into baseUrl below.
    server_ = std::make_unique<HttpsPeer>(q(certs_.good.cert_file.c_str()), q(certs_.good.key_file.c_str()));
    ASSERT_TRUE(server_->ready()) << server_->startError().toStdString();

    settings_.baseUrl = server_->origin();
    // Exactly one CA must come from the process PKI. An empty list would leave the checker with no
    // CA from the test PKI, and every TLS case would fail for an unrelated reason.
    settings_.trusted_cas = QSslCertificate::fromPath(QString::fromStdString(peers::TestPki::process_pki().ca_file()));
    ASSERT_EQ(settings_.trusted_cas.size(), 1);
    // This is the retry step the backoff test measures. With three attempts, the gaps between
    // requests must be at least 100 ms and then at least 200 ms.
    settings_.retry_step = 100ms;
    // Limits a loaded machine never reaches; the test of the limits sets its own.
    settings_.lookup = ReplyLimits{20s, 20s, 20s, false};
    settings_.download = ReplyLimits{20s, 20s, 20s, true};
    settings_.signing_key = signer_.publicKey();

    // The recorder logs its arguments instead of opening anything, so a test can see which file an
    // accepted download would have opened.
    stubs_.addRecorder(q("xdg-open"));
    installer_ = debianPackage(kOffered, 4000);
    // An empty package means the packaging tool failed, and every download case would then test
    // nothing. Setup stops here.
    ASSERT_FALSE(installer_.isEmpty()) << "dpkg-deb could not build the test package";
  }

  // Sends one script line to the peer. A line the peer does not acknowledge fails the test and
  // names the line.
  void serve(const QString& line) { ASSERT_TRUE(server_->command(line).has_value()) << line.toStdString(); }
  // Writes the content into the scratch directory and returns its path. Scripts use the path with
  // body-file= so the peer serves exactly these bytes.
  QString file(const QString& name, const QByteArray& content) {
    const QString path = files_.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    return path;
  }

  // The checker and the result both live on this stack frame, and the callback writes the result
  // by reference. The wait therefore has to finish here, before either goes out of scope. If no
  // result arrives within 60 s, a default result is returned so the caller's expectations still
  // run.
  UpdateCheckResult check(int limit) {
    UpdateChecker checker(settings_);
    std::optional<UpdateCheckResult> result;
    checker.checkUpdate(limit, [&](UpdateCheckResult r) { result = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 60s)) << "waiting for the lookup";
    return result.value_or(UpdateCheckResult{});
  }
  // Offers the URL as version `offered` and pumps events until the completion callback fires.
  // Progress fractions are collected only when a vector is passed. A timeout yields a synthetic
  // "no result" failure so callers can still read error().
  Result<void, UpdateFailure> update(const QString& url, std::vector<double>* progress = nullptr,
                                     const QString& offered = kOffered) {
    UpdateChecker checker(settings_);
    std::optional<Result<void, UpdateFailure>> result;
    UpdateInfo info;
    info.version = offered;
    info.url = url;
    checker.doUpdate(
        info, [&](double p) { if (progress) progress->push_back(p); },
        [&](Result<void, UpdateFailure> r) { result = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 60s)) << "waiting for the download of " << url.toStdString();
    return result.value_or(err(UpdateFailure(Reason(q("no result"), {}, q("no result")))));
  }
  // The fixed place where a kept installer must end up. The .part sibling is the path tests
  // require to be absent after every download, successful or not.
  QString target() const { return cache_.filePath(q("latest_installer.deb")); }
  QString partial() const { return target() + q(".part"); }
  // Only messages logged under the UPDATE category count as the checker's warnings.
  QStringList warnings() const { return log_.messages(q("UPDATE")); }

  // Declared first, so it is constructed before and destroyed after every other member, and it
  // captures whatever they log.
  LogCapture log_;
  TestSigner signer_;
  // A reference to certificate files shared by every test in the process, so none are created per
  // test.
  const peers::StandardCerts& certs_ = peers::TestPki::process_certs();
  std::unique_ptr<HttpsPeer> server_;
  UpdateSettings settings_;
  QByteArray installer_;
  ScratchCacheDir cache_;
  QTemporaryDir files_;
  StubTools stubs_;
};

// Three 503 answers with a limit of three: all attempts are used, the server never counts as
// reached, and one warning is logged for the whole check rather than one per attempt.
TEST_F(UpdateCheckerTest, ServerErrorsAreRetriedWithGrowingWaits) {
  serve(q("answer /api/version_info 503 body=busy"));
  const UpdateCheckResult result = check(3);
  EXPECT_FALSE(result.reachedServer);
  EXPECT_EQ(result.attemptsUsed, 3);
  EXPECT_FALSE(result.info.has_value());
  EXPECT_EQ(warnings(), QStringList{q("检查更新失败: update lookup returned HTTP 503: busy")});
  const QStringList requests = server_->requests();
  ASSERT_EQ(requests.size(), 3);
  // Reads the peer's timestamp from a request line; a line holding "ms=1520 " gives 1520.
  auto ms = [&](int i) { return requests[i].section(q("ms="), 1).section(q(" "), 0, 0).toInt(); };
  EXPECT_GE(ms(1) - ms(0), 100);
  EXPECT_GE(ms(2) - ms(1), 200);
}

// Each answer is served to a check with a limit of two. Any well-formed JSON object counts as
// reaching the server in one attempt, but info is present only for a newer version. A malformed
// body ends the check after one attempt with its own warning, while a 404 uses both attempts.
TEST_F(UpdateCheckerTest, AnswersDecideTheResult) {
  // The build's own canonical version, so the "same version" case compares equal whatever this
  // build is.
  const QString local = AppVersion::canonicalFromPackageInfo(PackageInfo::fromBuild());
  struct Case {
    const char* name;
    QString answer;  // the rest of an "answer" line
    int attempts;
    bool reached;
    std::optional<QString> remote;
    std::optional<UpdateInfo> info;
    QString warning;  // empty: none
  };
  UpdateInfo newer{q("99.0.0"), q("fixes"), q("https://example.invalid/v.deb"), false};
  // A null changelog and a missing url are expected to come back as empty strings beside the force
  // flag.
  UpdateInfo forced{q("99.1.0"), q(""), q(""), true};
  const Case cases[] = {
      {"newer", q("200 body={\"version\": \"99.0.0\", \"changelog\": \"fixes\", \"url\": \"https://example.invalid/v.deb\"}"),
       1, true, q("99.0.0"), newer, {}},
      {"forced, nulls", q("200 body={\"version\": \"99.1.0\", \"changelog\": null, \"force_update\": true}"), 1, true,
       q("99.1.0"), forced, {}},
      {"same version", q("200 body={\"version\": \"") + local + q("\"}"), 1, true, local, std::nullopt, {}},
      {"older", q("200 body={\"version\": \"0.0.1\"}"), 1, true, q("0.0.1"), std::nullopt, {}},
      {"no version", q("200 body={}"), 1, true, q(""), std::nullopt, {}},
      {"array", q("200 body=[{\"version\": \"99.0.0\"}]"), 1, false, std::nullopt, std::nullopt,
       q("检查更新失败: update lookup 响应不是 JSON 对象")},
      {"version a number", q("200 body={\"version\": 99}"), 1, false, std::nullopt, std::nullopt,
       q("检查更新失败: update lookup 字段 version 的类型不对")},
      {"force_update a text", q("200 body={\"version\": \"99.0.0\", \"force_update\": \"yes\"}"), 1, false,
       std::nullopt, std::nullopt, q("检查更新失败: update lookup 字段 force_update 的类型不对")},
      {"not UTF-8", q("200 body-hex=7b22ff227d"), 1, false, std::nullopt, std::nullopt,
       q("检查更新失败: update lookup 响应不是有效的 UTF-8")},
      {"not found", q("404 body=gone"), 2, false, std::nullopt, std::nullopt,
       q("检查更新失败: update lookup returned HTTP 404: gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines written before this case are skipped, so each case sees only its own warning.
    const std::size_t from = log_.lines().size();
    serve(q("answer /api/version_info ") + c.answer);
    const UpdateCheckResult result = check(2);
    EXPECT_EQ(result.attemptsUsed, c.attempts);
    EXPECT_EQ(result.reachedServer, c.reached);
    EXPECT_EQ(result.remoteVersion, c.remote);
    ASSERT_EQ(result.info.has_value(), c.info.has_value());
    if (c.info) {
      EXPECT_EQ(result.info->version, c.info->version);
      EXPECT_EQ(result.info->changelog, c.info->changelog);
      EXPECT_EQ(result.info->url, c.info->url);
      EXPECT_EQ(result.info->forceUpdate, c.info->forceUpdate);
    }
    EXPECT_EQ(log_.messagesSince(from), c.warning.isEmpty() ? QStringList() : QStringList{c.warning});
  }
}

TEST_F(UpdateCheckerTest, TheLookupAsksForJsonAboutThisSystem) {
  serve(q("answer /api/version_info 503 body=busy"));
  // The 200 is queued behind the 503, so the first request gets "busy" and the second gets the
  // version. That gives two attempts, both checked for the same request shape on the first.
  serve(q("answer-then /api/version_info 200 body={\"version\": \"99.0.0\"}"));
  const UpdateCheckResult result = check(5);
  EXPECT_EQ(result.attemptsUsed, 2);
  EXPECT_TRUE(result.info.has_value());
  const QStringList requests = server_->requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_TRUE(requests[0].contains(q("method=GET path=/api/version_info ")));
  EXPECT_TRUE(requests[0].contains(q(" accept=application/json connection=close ")));
  // Everything after " query=" in the request line is parsed as the URL's query string.
  const QUrlQuery query(requests[0].section(q(" query="), 1));
  EXPECT_EQ(query.queryItemValue(q("os_type")), q("linux"));
  EXPECT_EQ(query.queryItemValue(q("os_version"), QUrl::FullyDecoded),
            UpdateChecker::buildOsVersion(QSysInfo::prettyProductName()));
  // Double quotes are dropped, runs of whitespace become one space, and the ends are trimmed.
  // "\t12\n (bookworm) " therefore becomes "12 (bookworm)".
  EXPECT_EQ(UpdateChecker::buildOsVersion(q("  Debian \"GNU/Linux\"\t12\n (bookworm) ")), q("Debian GNU/Linux 12 (bookworm)"));
}

// A limit of zero sends no request, and the unknown-error warning is still logged.
TEST_F(UpdateCheckerTest, NoAttemptAllowedMeansNoLookup) {
  const UpdateCheckResult result = check(0);
  EXPECT_EQ(result.attemptsUsed, 0);
  EXPECT_FALSE(result.reachedServer);
  EXPECT_EQ(warnings(), QStringList{q("检查更新失败: 未知错误")});
  EXPECT_EQ(server_->requests(), QStringList());
}

TEST_F(UpdateCheckerTest, EachPhaseHasItsLimitAndIsRetried) {
  // Only the phase a case is about is short; the phases before it must pass, and on a loaded
  // machine a TLS handshake alone can outlast a few hundred milliseconds. The peer is late by
  // far more than the limit, so the limit always fires first.
  QTcpServer silent;
  // The listener accepts TCP connections but never speaks TLS, so the connecting phase can only
  // end by its limit.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  struct Case {
    const char* name;
    QString answer;
    QString origin;
    ReplyLimits limits;
    QString warning;
  };
  // Each case shortens only its own phase to 300 ms. "delay=5000" holds back the response head and
  // "body-delay=5000" the body, so each phase runs out on both attempts.
  const Case cases[] = {
      {"silent peer", {}, q("https://127.0.0.1:%1").arg(silent.serverPort()), ReplyLimits{300ms, 60s, 60s, false},
       q("检查更新失败: update lookup timed out while connecting")},
      {"late head", q("200 delay=5000 body={}"), server_->origin(), ReplyLimits{60s, 300ms, 60s, false},
       q("检查更新失败: update lookup timed out while waiting for the response")},
      {"late body", q("200 body-delay=5000 body={}"), server_->origin(), ReplyLimits{60s, 60s, 300ms, false},
       q("检查更新失败: update lookup timed out while receiving the body")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = log_.lines().size();
    if (!c.answer.isEmpty()) serve(q("answer /api/version_info ") + c.answer);
    // The fixture settings are changed in place; check() builds a new checker from them for every
    // case.
    settings_.baseUrl = c.origin;
    settings_.lookup = c.limits;
    const UpdateCheckResult result = check(2);
    EXPECT_EQ(result.attemptsUsed, 2);
    EXPECT_FALSE(result.reachedServer);
    EXPECT_EQ(log_.messagesSince(from), QStringList{c.warning});
  }
}

// The impostor's self-signed certificate is not from the test CA, so the handshake fails on both
// attempts. The impostor records no request even though it has an answer scripted.
TEST_F(UpdateCheckerTest, AnUntrustedCertificateIsRetriedAndNeverAnswered) {
  HttpsPeer impostor(q(certs_.self_signed.cert_file.c_str()), q(certs_.self_signed.key_file.c_str()));
  ASSERT_TRUE(impostor.ready()) << impostor.startError().toStdString();
  ASSERT_TRUE(impostor.command(q("answer /api/version_info 200 body={\"version\": \"99.0.0\"}")).has_value());
  settings_.baseUrl = impostor.origin();
  const UpdateCheckResult result = check(2);
  EXPECT_EQ(result.attemptsUsed, 2);
  EXPECT_FALSE(result.reachedServer);
  EXPECT_EQ(impostor.requests(), QStringList());
}

TEST_F(UpdateCheckerTest, OnlyASignedInstallerOverHttpsIsOpened) {
  const QString installer = file(q("installer.deb"), installer_);
  // The good signature covers the exact package bytes. The bad one is a valid signature over
  // different bytes, so only verification against the download can reject it.
  const QString good = file(q("good.sig"), signer_.sign(installer_));
  const QString bad = file(q("bad.sig"), signer_.sign(installer_ + "tampered"));
  const QString base = server_->origin();
  // The same host and port under the http scheme, used both as a direct address and as a redirect
  // target.
  const QString plain = q("http://127.0.0.1:%1").arg(server_->port());
  struct Case {
    const char* name;
    QStringList script;
    QString url;
    std::optional<QString> error;  // the log's text; none: opened
    QString screen;                // what the failure dialog says of it, in English
  };
  // "missing signature" serves the package but not its .sig, so the .sig request gets HTTP 404;
  // "installer not found" is the reverse. "good" redirects to a relative path, which stays on
  // https and is followed.
  const Case cases[] = {
      {"missing signature", {q("answer /d/a.deb 200 body-file=") + installer}, base + q("/d/a.deb"),
       q("安装包签名下载失败: 下载失败: HTTP 404"), q("its signature could not be downloaded: the server answered HTTP 404")},
      {"bad signature", {q("answer /d/b.deb 200 body-file=") + installer, q("answer /d/b.deb.sig 200 body-file=") + bad},
       base + q("/d/b.deb"), q("安装包签名无效"), q("its signature does not verify, so it is not from VornVPN")},
      {"installer not found", {q("answer /d/c.deb.sig 200 body-file=") + good}, base + q("/d/c.deb"),
       q("下载失败: HTTP 404"), q("the server answered HTTP 404")},
      {"http address", {}, plain + q("/d/d.deb"), q("安装包地址不是 https 地址: ") + plain + q("/d/d.deb"),
       q("the installer's address is not an https address (%1/d/d.deb)").arg(plain)},
      {"redirect to http",
       {q("answer /d/e.deb 302 header=Location:") + plain + q("/d/e2.deb"),
        q("answer /d/e.deb.sig 200 body-file=") + good},
       base + q("/d/e.deb"), q("下载被重定向到非 https 地址"),
       q("the download was sent on to an address that is not secure (not https)")},
      {"good", {q("answer /d/f.deb 302 header=Location:/d/f2.deb"), q("answer /d/f2.deb 200 body-file=") + installer,
                q("answer /d/f.deb.sig 200 body-file=") + good},
       base + q("/d/f.deb"), std::nullopt, {}},
  };
  // Renders a failure's reason as the English dialog text each case compares against.
  const Tr english(QLocale(QLocale::English, QLocale::UnitedStates));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& line : c.script) serve(line);
    std::vector<double> progress;
    const auto updated = update(c.url, &progress);
    ASSERT_EQ(updated.has_value(), !c.error.has_value()) << (updated ? "opened" : updated.error().reason.log.toStdString());
    if (c.error) {
      EXPECT_EQ(updated.error().reason.log, *c.error);
      EXPECT_EQ(english.reason(updated.error().reason), c.screen);
      // Every failure here is of the plain failed kind, and it leaves neither the kept file nor
      // the .part file behind.
      EXPECT_EQ(updated.error().kind, UpdateFailure::Kind::failed);
      EXPECT_FALSE(QFile::exists(target()));
      EXPECT_FALSE(QFile::exists(partial()));
    } else {
      EXPECT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), 1.0);
      QFile kept(target());
      ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
      EXPECT_EQ(kept.readAll(), installer_);
      // Once owner read and write are masked out, no bits may remain. The user-level flags are
      // masked too, because Qt reports the current user's bits separately.
      EXPECT_EQ(QFileInfo(target()).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                QFile::Permissions());
    }
  }
  // Only the final, good case should launch the opener. The extra 100 ms lets any second launch
  // show before exactly one call, with the target path, is required.
  ASSERT_TRUE(waitUntil([&] { return !stubs_.recorded(q("xdg-open")).isEmpty(); }));
  spin(100ms);
  EXPECT_EQ(stubs_.recorded(q("xdg-open")), QStringList{target()});
  // The http address never reached anyone; the redirect's target was not fetched.
  for (const auto& request : server_->requests()) EXPECT_FALSE(request.contains(q("/d/e2.deb"))) << request.toStdString();
}

TEST_F(UpdateCheckerTest, AnInstallerOverTheLimitOrWithoutAKeyIsNotKept) {
  const QString installer = file(q("installer.deb"), installer_);
  // The same signed package is served for both halves of the test.
  serve(q("answer /d/a.deb 200 body-file=") + installer);
  serve(q("answer /d/a.deb.sig 200 body-file=") + file(q("a.sig"), signer_.sign(installer_)));
  // An earlier download is replaced, never appended to.
  const QString dir = QFileInfo(target()).path();
  ASSERT_TRUE(QDir().mkpath(dir));
  // The directory is given the owner-only mode, and a previous download is put in the installer's
  // place.
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_TRUE(QFile::copy(installer, target()));

  // The package built in SetUp is larger than 1000 bytes, so the download stops with the size
  // error. Neither the earlier copy nor a .part file may remain.
  settings_.max_installer_bytes = 1000;
  auto updated = update(server_->origin() + q("/d/a.deb"));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().reason.log, q("下载的文件超过大小上限"));
  EXPECT_EQ(Tr(QLocale(QLocale::English, QLocale::UnitedStates)).reason(updated.error().reason),
            q("the download is larger than it may be"));
  EXPECT_FALSE(QFile::exists(target()));
  EXPECT_FALSE(QFile::exists(partial()));

  // 1 << 20 is 1048576 bytes, enough for the package. The failure now comes only from the cleared
  // signing key, which has its own kind.
  settings_.max_installer_bytes = 1 << 20;
  settings_.signing_key.clear();
  updated = update(server_->origin() + q("/d/a.deb"));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, UpdateFailure::Kind::noSigningKey);
  EXPECT_EQ(updated.error().reason.log, q("没有可用的更新签名公钥"));
  // Neither failure may reach the opener.
  EXPECT_EQ(stubs_.recorded(q("xdg-open")), QStringList());
}

// The signature covers the bytes alone: a package signed in its day stays valid. Only one
// whose control data names the offered version, newer than ours, is opened.
TEST_F(UpdateCheckerTest, OnlyAPackageOfTheOfferedNewerVersionIsOpened) {
  const QString local = AppVersion::canonicalFromPackageInfo(PackageInfo::fromBuild());
  struct Case {
    const char* name;
    QString packageVersion;  // empty: bytes that are no package
    QString offered;
    std::optional<QString> error;  // the start of the log's text; none: opened
    QString screen;                // what the failure dialog says of it, in English
  };
  // The version in the package's control data must equal the offered one and be newer than this
  // build. "99.0.0+7" matches the offer "99.0.0 (7)", so the display form is accepted. "--help" is
  // compared like any other text and just mismatches.
  const Case cases[] = {
      {"older package offered as newer", q("0.0.1"), kOffered, q("安装包版本 0.0.1 与提供的版本 99.0.0 不符"),
       q("the installer is version 0.0.1, but version 99.0.0 was offered")},
      {"newer package offered as another", q("99.0.1"), kOffered, q("安装包版本 99.0.1 与提供的版本 99.0.0 不符"),
       q("the installer is version 99.0.1, but version 99.0.0 was offered")},
      {"offered as what it is but older than ours", q("0.0.1"), q("0.0.1"), q("安装包版本 0.0.1 不比当前版本 %1 新").arg(local),
       q("the installer's version 0.0.1 is not newer than this one (%1)").arg(local)},
      {"our own version again", local, local, q("安装包版本 %1 不比当前版本 %1 新").arg(local),
       q("the installer's version %1 is not newer than this one (%1)").arg(local)},
      {"no package at all", QString(), kOffered, q("无法读取安装包的版本: "), q("the installer's version could not be read")},
      {"an offered text that is no version", kOffered, q("--help"), q("安装包版本 99.0.0 与提供的版本 --help 不符"),
       q("the installer is version 99.0.0, but version --help was offered")},
      {"offered in display form", q("99.0.0+7"), q("99.0.0 (7)"), std::nullopt, {}},
  };
  const Tr english(QLocale(QLocale::English, QLocale::UnitedStates));
  const Tr chinese(QLocale(QLocale::Chinese, QLocale::China));
  // The counter gives each case its own paths, /v/1.deb, /v/2.deb and so on, so no case can be
  // answered with an earlier case's script.
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes that are no package are still signed, so their failure must come from reading the
    // version, not from the signature.
    const QByteArray bytes = c.packageVersion.isEmpty() ? QByteArray("signed, but no package") : debianPackage(c.packageVersion);
    ASSERT_FALSE(bytes.isEmpty());
    const QString path = q("/v/%1.deb").arg(++served);
    serve(q("answer %1 200 body-file=").arg(path) + file(q("p%1.deb").arg(served), bytes));
    serve(q("answer %1.sig 200 body-file=").arg(path) + file(q("p%1.sig").arg(served), signer_.sign(bytes)));
    const auto updated = update(server_->origin() + path, nullptr, c.offered);
    ASSERT_EQ(updated.has_value(), !c.error.has_value()) << (updated ? "opened" : updated.error().reason.log.toStdString());
    EXPECT_FALSE(QFile::exists(partial()));
    if (!c.error) {
      QFile kept(target());
      ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
      EXPECT_EQ(kept.readAll(), bytes);
      continue;
    }
    // The version-read failure adds further text after its prefix, so only the start is compared.
    EXPECT_TRUE(updated.error().reason.log.startsWith(*c.error)) << updated.error().reason.log.toStdString();
    EXPECT_EQ(english.reason(updated.error().reason), c.screen);
    // The Chinese rendering must not fall back to the English word "installer".
    EXPECT_FALSE(chinese.reason(updated.error().reason).contains(q("installer")));
    EXPECT_EQ(updated.error().kind, UpdateFailure::Kind::failed);
    EXPECT_FALSE(QFile::exists(target()));
  }
  // Only the last case is accepted, so the opener is expected exactly once, with the kept path.
  ASSERT_TRUE(waitUntil([&] { return !stubs_.recorded(q("xdg-open")).isEmpty(); })) << "waiting for the opener";
  EXPECT_EQ(stubs_.recorded(q("xdg-open")), QStringList{target()});
}

TEST_F(UpdateCheckerTest, AnEarlierInstallerThatCannotBeDeletedEndsTheUpdateBeforeAnyDownload) {
  // A directory in the installer's place: no file removal takes it away, not even root's.
  ASSERT_TRUE(QDir().mkpath(target() + q("/kept")));
  // The cache directory is made owner-only, so the update gets as far as removing the earlier
  // installer. That removal fails on the directory, and the update ends with oldInstaller and no
  // request to the peer.
  ASSERT_TRUE(QFile::setPermissions(cache_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const auto updated = update(server_->origin() + q("/d/a.deb"));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, UpdateFailure::Kind::oldInstaller);
  EXPECT_EQ(updated.error().reason.log, q("无法删除旧的安装包: ") + target());
  EXPECT_TRUE(server_->requests().isEmpty());
}

TEST_F(UpdateCheckerTest, TheInstallerGoesToAPrivateCacheDirectoryOfOurs) {
  serve(q("answer /d/a.deb 200 body-file=") + file(q("a.deb"), installer_));
  serve(q("answer /d/a.deb.sig 200 body-file=") + file(q("a.sig"), signer_.sign(installer_)));
  ASSERT_TRUE(update(server_->origin() + q("/d/a.deb")).has_value());
  // After masking the current user's bits, the cache directory must have the owner-only mode.
  EXPECT_EQ(QFileInfo(cache_.path()).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_TRUE(QFile::exists(target()));

  // Opened to others again (as Qt's disk cache makes it on a first start): ours, so it is
  // made private again and the download goes on.
  ASSERT_TRUE(QFile::setPermissions(cache_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther));
  ASSERT_TRUE(update(server_->origin() + q("/d/a.deb")).has_value());
  EXPECT_EQ(QFileInfo(cache_.path()).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // A link in its place is not ours to write through: nothing is fetched.
  const QString elsewhere = files_.filePath(q("elsewhere"));
  // The directory is moved away and a symbolic link is left at its path. The checker must refuse
  // the path as not a folder, before any request; the peer's request count is unchanged.
  ASSERT_TRUE(QDir().rename(cache_.path(), elsewhere));
  ASSERT_TRUE(QFile::link(elsewhere, cache_.path()));
  const qsizetype before = server_->requests().size();
  const auto refused = update(server_->origin() + q("/d/a.deb"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason.key, q("reason_notAFolder"));
  EXPECT_EQ(refused.error().reason.log, cache_.path() + q(": not a directory"));
  EXPECT_EQ(server_->requests().size(), before);
}

}  // namespace
}  // namespace vorn::ui::test
