// Every reason the code can give a screen, as its producers make it, read in each of the three
// languages: its key has a text of its own there (a missing one would show the log's Chinese
// words instead), every placeholder of that text is filled by the reason's arguments, and the
// three languages use the same placeholders. The sources are searched for the places that
// make reasons, so that a new key cannot be left out of the table.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "services/native_platform_bridge.h"
#include "services/network_reason.h"
#include "services/update_info.h"
#include "src/utils/tr.h"
#include "support/text.h"
#include "support/wait.h"
#include "vorn_vpn_kit/src/api_error.h"
#include "vorn_vpn_kit/src/media_cache.h"
#include "vorn_vpn_kit/src/utils/private_files.h"
#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui::test {
namespace {

const QStringList kLanguages{q("en"), q("zh-CN"), q("zh-TW")};

QJsonObject texts(const QString& language) {
  QFile file(q(":/assets/langs/") + language + q(".json"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << language.toStdString();
  return QJsonDocument::fromJson(file.readAll()).object();
}

std::set<QString> placeholders(const QString& text) {
  static const QRegularExpression named(q("\\{([A-Za-z]*)\\}"));
  std::set<QString> names;
  for (auto m = named.globalMatch(text); m.hasNext();) names.insert(m.next().captured(1));
  return names;
}

bool put(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.setPermissions(permissions);
}

// Every reason the producers give, from each place that makes one; a few are written out as
// the code that cannot run here makes them.
std::vector<Reason> everyReason(const QString& scratch) {
  std::vector<Reason> out;
  const QString path = scratch + q("/report.pdf");
  for (const int e : {ENOENT, EACCES, EPERM, ENOSPC, EDQUOT, EROFS, EIO}) out.push_back(fileReason(path, e));
  out.push_back(unreadableFile(path, q("Permission denied")));

  // A private directory where a file stands; one of another user needs root to arrange.
  put(scratch + q("/not a folder"), "x", QFile::ReadOwner | QFile::WriteOwner);
  if (auto made = makePrivateDirectory(scratch + q("/not a folder")); !made) out.push_back(made.error());
  out.push_back(Reason(q("reason_foreignFolder"), {{q("path"), scratch}}, scratch + q(": owned by uid 65534")));

  for (const auto error : {QNetworkReply::ConnectionRefusedError, QNetworkReply::RemoteHostClosedError,
                           QNetworkReply::HostNotFoundError, QNetworkReply::SslHandshakeFailedError,
                           QNetworkReply::TooManyRedirectsError, QNetworkReply::ProtocolFailure}) {
    out.push_back(networkReason(error, q("detail"), q("updates.example"), q("下载失败: ")));
  }
  for (const auto phase : {ReplyTimers::Phase::connecting, ReplyTimers::Phase::waiting, ReplyTimers::Phase::receiving}) {
    out.push_back(timeoutReason(phase, q("phase"), q("下载失败: ")));
  }

  out.push_back(UpdateReasons::notHttps(q("http://updates.example/a.deb")));
  out.push_back(UpdateReasons::noSigningKey());
  out.push_back(UpdateReasons::oldInstaller(path));
  out.push_back(UpdateReasons::tooLarge());
  out.push_back(UpdateReasons::writeFailed(q("No space left on device")));
  out.push_back(UpdateReasons::insecureRedirect());
  out.push_back(UpdateReasons::httpStatus(404));
  out.push_back(UpdateReasons::signatureDownload(UpdateReasons::httpStatus(500)));
  out.push_back(UpdateReasons::unreadable());
  out.push_back(UpdateReasons::badSignature());
  out.push_back(UpdateReasons::versionUnreadable(q("no control file")));
  out.push_back(UpdateReasons::versionMismatch(q("0.0.1"), q("99.0.0")));
  out.push_back(UpdateReasons::notNewer(q("1.0.0"), q("1.4.2")));

  // As the start-up makes them (src/ui_startup.cpp) when a step fails.
  out.push_back(Reason::wrapping(q("startup_noSettingsFolder"), q("cannot make the settings directory ready: "),
                                 fileReason(scratch + q("/.local"), EROFS)));
  out.push_back(Reason(q("startup_settingsUnreadable"), {{q("path"), scratch}}, q("VornVPNMain.gs: Permission denied")));
  out.push_back(Reason(q("startup_noUser"), {}, q("no keychain")));
  out.push_back(Reason(q("startup_noService"), {}, q("IPC connect failed after 20 attempts")));
  out.push_back(Reason(q("startup_noScreens"), {}, q("VornApp.qml could not be built")));

  out.push_back(apiReason(ApiError::reply(q("文件不存在"))));
  out.push_back(apiReason(ApiError::link(q("no response"))));
  out.push_back(apiReason(ApiError::link(q("message too large: 17000000 bytes"))));
  MediaCache cache([](const QString&, QObject*, auto) {}, scratch);
  if (auto none = awaitValue<Result<QString, Reason>>([&](auto done) { cache.getFile(QString(), nullptr, done); });
      none && !*none) {
    out.push_back(none->error());
  }

  // What the opener refuses, and an opener that is not there.
  if (auto r = NativePlatformBridge::checkOpenable(scratch + q("/gone.pdf")); !r) out.push_back(r.error());
  put(scratch + q("/run.pdf"), "%PDF-1.4\n", QFile::ReadOwner | QFile::ExeOwner);
  if (auto r = NativePlatformBridge::checkOpenable(scratch + q("/run.pdf")); !r) out.push_back(r.error());
  put(scratch + q("/setup.sh"), "#!/bin/sh\necho\n", QFile::ReadOwner);
  if (auto r = NativePlatformBridge::checkOpenable(scratch + q("/setup.sh")); !r) out.push_back(r.error());
  if (auto r = NativePlatformBridge::openVerifiedInstaller(scratch + q("/setup.sh")); !r) out.push_back(r.error());
  put(scratch + q("/note.txt"), "a note\n", QFile::ReadOwner | QFile::WriteOwner);
  const QByteArray oldPath = qgetenv("PATH");
  qputenv("PATH", scratch.toUtf8());
  if (auto r = NativePlatformBridge::openFile(scratch + q("/note.txt")); !r) out.push_back(r.error());
  qputenv("PATH", oldPath);
  // As file_opener.cpp makes it when the opener cannot be started, and as the chat room makes
  // its own two (pages/chat/chat_room_media.cpp).
  out.push_back(Reason(q("reason_openerFailed"), {}, q("xdg-open 启动失败")));
  out.push_back(Reason(q("chat_fileNotFound"), {{q("name"), q("report.pdf")}}, q("文件不存在: ") + path));
  out.push_back(Reason(q("reason_noPrivateFolder"), {{q("detail"), q("no runtime directory")}}, q("no runtime directory")));
  return out;
}

// The keys of the places in the sources that make a reason.
std::set<QString> keysMadeInTheSources() {
  static const QRegularExpression made(
      q("(?:Reason\\(|return \\{|Reason::wrapping\\()QStringLiteral\\(\"([A-Za-z_]+)\"\\)"));
  std::set<QString> keys;
  for (QDirIterator it(q(VORN_CLIENTS_SOURCE_DIR), {q("*.cpp"), q("*.h")}, QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString file = it.next();
    if (file.contains(q("/tests/")) || file.contains(q("/testing/"))) continue;
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) continue;
    for (auto m = made.globalMatch(QString::fromUtf8(source.readAll())); m.hasNext();) keys.insert(m.next().captured(1));
  }
  return keys;
}

TEST(ReasonTexts, EveryReasonReadsInEachLanguageWithEveryPlaceholderFilled) {
  QTemporaryDir scratch;
  const std::vector<Reason> reasons = everyReason(scratch.path());
  std::map<QString, const Reason*> byKey;
  for (const Reason& r : reasons) byKey.emplace(r.key, &r);

  const std::set<QString> made = keysMadeInTheSources();
  EXPECT_GT(made.size(), 30u);
  for (const QString& key : made) {
    EXPECT_TRUE(byKey.count(key)) << key.toStdString() << " is made in the sources but not read here";
  }

  std::map<QString, QJsonObject> languages;
  for (const QString& language : kLanguages) languages[language] = texts(language);
  for (const Reason& r : reasons) {
    SCOPED_TRACE(r.key.toStdString());
    ASSERT_FALSE(r.key.isEmpty()) << r.log.toStdString();
    std::set<QString> given;
    for (auto it = r.args.begin(); it != r.args.end(); ++it) given.insert(it.key());
    if (r.cause) given.insert(q("cause"));
    std::optional<std::set<QString>> english;
    for (const QString& language : kLanguages) {
      SCOPED_TRACE(language.toStdString());
      const QString text = languages[language].value(r.key).toString();
      ASSERT_FALSE(text.isEmpty()) << "no text of its own";
      const std::set<QString> used = placeholders(text);
      for (const QString& name : used) EXPECT_TRUE(given.count(name)) << "{" << name.toStdString() << "} is never given";
      if (!english) english = used;
      EXPECT_EQ(used, *english) << "the languages differ in what they say";
      const QString shown = Tr(QLocale(language)).reason(r);
      EXPECT_FALSE(shown.contains(QLatin1Char('{'))) << shown.toStdString();
    }
  }
}

}  // namespace
}  // namespace vorn::ui::test
