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
#include "src/host_startup_failure.h"
#include "src/utils/tr.h"
#include "support/stub_tools.h"
#include "support/text.h"
#include "support/wait.h"
#include "vorn_vpn_kit/src/api_error.h"
#include "vorn_vpn_kit/src/media_cache.h"
#include "vorn_vpn_kit/src/utils/private_files.h"
#include "vorn_vpn_kit/src/utils/reason.h"
#include "vorn_vpn_kit/vpn_error_reason.h"

namespace vorn::ui::test {
namespace {

const QStringList kLanguages{q("en"), q("zh-CN"), q("zh-TW")};

QJsonObject texts(const QString& language) {
  QFile file(q(":/assets/langs/") + language + q(".json"));
  // A failed open only records a failure and carries on. The document then parses as an empty
  // object, so every key reads as an empty text and the empty-text assertion in the first test
  // stops at the first reason.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << language.toStdString();
  // Invalid JSON gives a null document, whose object() is empty, so a broken file fails the same
  // way a missing one does.
  return QJsonDocument::fromJson(file.readAll()).object();
}

// Returns the names inside the braces of a text, each name once.
std::set<QString> placeholders(const QString& text) {
  // Only braces holding nothing but ASCII letters count. "{path}" yields path and "{}" yields an
  // empty name, but "{file_name}" is not matched at all. The expression is compiled once for all
  // calls.
  static const QRegularExpression named(q("\\{([A-Za-z]*)\\}"));
  std::set<QString> names;
  // Names collect in a set, so "{path} and {path}" gives the single name path.
  for (auto m = named.globalMatch(text); m.hasNext();) names.insert(m.next().captured(1));
  return names;
}

// Writes a scratch file and then sets its mode bits.
bool put(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
  QFile f(path);
  // The && chain stops at the first failure: a failed open, a short write, or a refused permission
  // change. That step returns false and the later steps are skipped.
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.setPermissions(permissions);
}

// What the desktop's opener says about a readable text file when it ends with `status`, as the
// file's opener reports it (a stub xdg-open in PATH; xdg-open's own words on its standard error).
std::optional<Reason> openerVerdict(const QString& scratch, int status) {
  // Declared first so the stub exists for the whole function, including the wait for the
  // asynchronous verdict.
  StubTools stubs;
  // The script names the file it was given ($1) on standard error and exits with the chosen
  // status. For status 3 its last line is "exit 3".
  stubs.add(q("xdg-open"), "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit " +
                               QByteArray::number(status) + "\n");
  const QString note = scratch + q("/verdict.txt");
  // Owner read and write and no execute bit, so the file itself is ordinary and the opener's exit
  // status is what decides the verdict.
  put(note, "a note\n", QFile::ReadOwner | QFile::WriteOwner);
  // Passed to openFile with the callback and kept alive until the function returns, which covers
  // the wait below.
  QObject context;
  std::optional<Reason> said;
  // The callback stores the reason it is handed in said, which waitUntil polls.
  auto opened = NativePlatformBridge::openFile(note, &context, [&said](const Reason& why) { said = why; });
  // A refusal given at once is the verdict itself, and nothing is waited for.
  if (!opened) return opened.error();
  // If the wait runs out, said is still empty and the function returns no reason. Every caller
  // tests the optional before using it.
  EXPECT_TRUE(waitUntil([&] { return said.has_value(); })) << "waiting for xdg-open's exit " << status;
  return said;
}

// The host's texts for a tunnel that failed or stopped, as it writes them.
const char* const kHostDetails[] = {
    "The tunnel interface vorn0 went down",
    "The tunnel interface vorn0 was removed",
    "The tunnel engine stopped",
    "VPN connection timed out",
    "the tunnel provider exited unexpectedly (signal 9)",
    "the tunnel provider did not connect",
    "the tunnel provider did not end (pid 4242)",
    "Failed to create VPN manager: cannot save the tunnel configuration in /home/u/.config/vornvpn: Permission denied "
    "(errno 13)",
    "Failed to create VPN manager: cannot save the tunnel configuration in /home/u/.config/vornvpn: not a directory",
    "Failed to create VPN manager: cannot save the tunnel configuration in /home/u/.config/vornvpn: owned by uid 1001",
    "network settings not fully restored: /etc/resolv.conf is a directory, not a file that its backup can go back "
    "into; the backup stays at /var/lib/vornvpn/resolv.conf.backup",
    "control message too large: 1661122 bytes, more than the 1048576 that the tunnel provider reads",
    "引擎自己的话",
};

// Every reason the producers give, from each place that makes one; a few are written out as
// the code that cannot run here makes them.
std::vector<Reason> everyReason(const QString& scratch) {
  // Reasons are collected in production order. Several may share a key, and each one is still
  // checked against the texts.
  std::vector<Reason> out;
  const QString path = scratch + q("/report.pdf");
  // Seven errno values for the same path, so each key that fileReason picks for them appears at
  // least once.
  for (const int e : {ENOENT, EACCES, EPERM, ENOSPC, EDQUOT, EROFS, EIO}) out.push_back(fileReason(path, e));
  out.push_back(unreadableFile(path, q("Permission denied")));

  // A private directory where a file stands; one of another user needs root to arrange.
  put(scratch + q("/not a folder"), "x", QFile::ReadOwner | QFile::WriteOwner);
  // Only a failure is recorded. If the directory were made anyway, its key would be missing here
  // and the sources check would report it.
  if (auto made = makePrivateDirectory(scratch + q("/not a folder")); !made) out.push_back(made.error());
  out.push_back(Reason(q("reason_foreignFolder"), {{q("path"), scratch}}, scratch + q(": owned by uid 65534")));
  out.push_back(Reason(q("reason_openFolder"), {{q("path"), scratch}}, scratch + q(": open to group or others")));

  // Six transport errors, each passed through networkReason with the same detail, host and Chinese
  // log prefix, so each one's key is read.
  for (const auto error : {QNetworkReply::ConnectionRefusedError, QNetworkReply::RemoteHostClosedError,
                           QNetworkReply::HostNotFoundError, QNetworkReply::SslHandshakeFailedError,
                           QNetworkReply::TooManyRedirectsError, QNetworkReply::ProtocolFailure}) {
    out.push_back(networkReason(error, q("detail"), q("updates.example"), q("下载失败: ")));
  }
  // One timeout reason per reply phase.
  for (const auto phase : {ReplyTimers::Phase::connecting, ReplyTimers::Phase::waiting, ReplyTimers::Phase::receiving}) {
    out.push_back(timeoutReason(phase, q("phase"), q("下载失败: ")));
  }

  // Each UpdateReasons factory is called once, with sample arguments where it takes any.
  out.push_back(UpdateReasons::notHttps(q("http://updates.example/a.deb")));
  out.push_back(UpdateReasons::noSigningKey());
  out.push_back(UpdateReasons::oldInstaller(path));
  out.push_back(UpdateReasons::tooLarge());
  out.push_back(UpdateReasons::writeFailed(q("No space left on device")));
  out.push_back(UpdateReasons::insecureRedirect());
  out.push_back(UpdateReasons::httpStatus(404));
  // signatureDownload is handed another reason, the HTTP 500 one, rather than text.
  out.push_back(UpdateReasons::signatureDownload(UpdateReasons::httpStatus(500)));
  out.push_back(UpdateReasons::unreadable());
  out.push_back(UpdateReasons::badSignature());
  out.push_back(UpdateReasons::versionUnreadable(q("no control file")));
  out.push_back(UpdateReasons::versionMismatch(q("0.0.1"), q("99.0.0")));
  out.push_back(UpdateReasons::notNewer(q("1.0.0"), q("1.4.2")));

  // As the start-up makes them (src/ui_startup.cpp) when a step fails.
  out.push_back(Reason::wrapping(q("startup_noSettingsFolder"), q("cannot make the settings directory ready: "),
                                 fileReason(scratch + q("/.local"), EROFS)));
  // Each wrapping pairs a key and a log prefix with an inner fileReason. A reason with a cause may
  // use {cause} in its texts, as the first test allows.
  out.push_back(Reason::wrapping(q("startup_settingsUnreadable"), q("cannot read the settings: "),
                                 fileReason(scratch + q("/VornVPNMain.gs"), EACCES)));
  out.push_back(Reason::wrapping(q("startup_settingsUnsaved"), q("cannot save the settings: "),
                                 fileReason(scratch + q("/VornVPNMain.gs"), ENOSPC)));
  // No arguments, so no text of startup_noUser may contain a placeholder.
  out.push_back(Reason(q("startup_noUser"), {}, q("no keychain")));
  // The host's own start-up, as the host hands its failures over (src/host_startup_failure.cpp).
  const QString runtime = scratch + q("/vornvpn");
  // The third field names a refusal with errno 0. The line after it leaves the refusal empty and
  // gives EACCES instead, so both ways of describing the runtime folder are read.
  for (const char* refusal : {"notADirectory", "otherOwner", "openToOthers"}) {
    out.push_back(hostStartupReason({q("runtimeFolder"), runtime, q(refusal), 0, q("no usable runtime directory")}));
  }
  out.push_back(hostStartupReason({q("runtimeFolder"), runtime, QString(), EACCES, q("no usable runtime directory")}));
  // A lock failure carries ENOLCK and no refusal word.
  out.push_back(hostStartupReason({q("singleInstance"), runtime + q("/instance.lock"), QString(), ENOLCK, q("cannot lock")}));
  // What stands at the activation socket's path instead of a socket, and the notice that says it.
  for (const char* refusal : {"directoryNotSocket", "fileNotSocket", "linkNotSocket", "fifoNotSocket", "notASocket"}) {
    // Each refusal yields a reason whose cause is read as well.
    const Reason why =
        hostStartupReason({q("singleInstance"), runtime + q("/activate.sock"), q(refusal), 0, q("cannot listen")});
    // The inner reason is dereferenced without a check, so hostStartupReason must set a cause for
    // these steps. It is pushed before its wrapper so that its own key is read too.
    out.push_back(*why.cause);
    out.push_back(why);
  }
  // Steps with no path and no errno, where only the log text is given.
  out.push_back(hostStartupReason({q("silentInstance"), QString(), QString(), 0, q("another instance does not answer")}));
  out.push_back(hostStartupReason({q("host"), QString(), QString(), 0, q("cannot load libvornvpn_app.so")}));
  out.push_back(Reason(q("startup_noService"), {}, q("IPC connect failed after 20 attempts")));
  out.push_back(Reason(q("startup_noScreens"), {}, q("VornApp.qml could not be built")));

  // A server reply that is none of the service's own messages. The second test expects such words
  // to be shown as "the server said".
  out.push_back(apiReason(ApiError::reply(q("文件不存在"))));
  // The service's own failure messages, as the second test shows, read as local failures in the
  // user's language.
  for (const char* own : {"QUIC错误: 连接恢复超时 (5s)", "QUIC错误: 请求超时", "QUIC错误: [1] 接收响应失败", "序列化错误"}) {
    out.push_back(apiReason(ApiError::reply(QString::fromUtf8(own))));
  }
  // The final entry of kHostDetails holds no English at all, so its reason is whatever
  // vpnErrorReason makes for words it does not know.
  for (const char* detail : kHostDetails) out.push_back(vpnErrorReason(QString::fromUtf8(detail)).reason);
  // The second test reads statuses 3 and 4 as "no program" and "program failed"; 1 is a third,
  // different status. A verdict that never arrives is skipped.
  for (const int status : {3, 4, 1}) {
    if (auto verdict = openerVerdict(scratch, status)) out.push_back(*verdict);
  }
  // A file URL naming a system file; only a refusal is recorded.
  if (auto r = NativePlatformBridge::openUrl(QUrl(q("file:///etc/passwd")), nullptr, {}); !r) out.push_back(r.error());
  out.push_back(apiReason(ApiError::link(q("no response"))));
  out.push_back(apiReason(ApiError::link(q("message too large: 17000000 bytes"))));
  // The download function does nothing, and getFile is asked for an empty path.
  MediaCache cache([](const QString&, QObject*, auto) {}, scratch);
  // Recorded only when awaitValue produced a result and that result is an error.
  if (auto none = awaitValue<Result<QString, Reason>>([&](auto done) { cache.getFile(QString(), nullptr, done); });
      none && !*none) {
    out.push_back(none->error());
  }

  // What the opener refuses, and an opener that is not there.
  if (auto r = NativePlatformBridge::checkOpenable(scratch + q("/gone.pdf")); !r) out.push_back(r.error());
  // A PDF that carries the owner's execute bit.
  put(scratch + q("/run.pdf"), "%PDF-1.4\n", QFile::ReadOwner | QFile::ExeOwner);
  if (auto r = NativePlatformBridge::checkOpenable(scratch + q("/run.pdf")); !r) out.push_back(r.error());
  // A script that is readable but not executable. The next two calls show what checkOpenable and
  // openVerifiedInstaller say about it.
  put(scratch + q("/setup.sh"), "#!/bin/sh\necho\n", QFile::ReadOwner);
  if (auto r = NativePlatformBridge::checkOpenable(scratch + q("/setup.sh")); !r) out.push_back(r.error());
  if (auto r = NativePlatformBridge::openVerifiedInstaller(scratch + q("/setup.sh")); !r) out.push_back(r.error());
  put(scratch + q("/note.txt"), "a note\n", QFile::ReadOwner | QFile::WriteOwner);
  // Saved so PATH can be put back after the call.
  const QByteArray oldPath = qgetenv("PATH");
  // PATH now holds only the scratch folder, which has no xdg-open. The opener is therefore not
  // found, unlike in openerVerdict, which adds a stub.
  qputenv("PATH", scratch.toUtf8());
  if (auto r = NativePlatformBridge::openFile(scratch + q("/note.txt")); !r) out.push_back(r.error());
  // Restored at once, so the stubs of later calls and later tests see the usual PATH.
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
  // Finds a key written as a QStringLiteral directly after "Reason(", "return {" or
  // "Reason::wrapping(". For example, Reason(QStringLiteral("reason_openerFailed") yields
  // reason_openerFailed. A key built from a variable or with q() is not found.
  static const QRegularExpression made(
      q("(?:Reason\\(|return \\{|Reason::wrapping\\()QStringLiteral\\(\"([A-Za-z_]+)\"\\)"));
  std::set<QString> keys;
  // VORN_CLIENTS_SOURCE_DIR comes from the build. Every .cpp and .h file below it is searched, in
  // all subfolders.
  for (QDirIterator it(q(VORN_CLIENTS_SOURCE_DIR), {q("*.cpp"), q("*.h")}, QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString file = it.next();
    // Test code is skipped, so keys made in tests neither count nor need texts.
    if (file.contains(q("/tests/")) || file.contains(q("/testing/"))) continue;
    QFile source(file);
    // An unreadable source file is skipped without a failure.
    if (!source.open(QIODevice::ReadOnly)) continue;
    for (auto m = made.globalMatch(QString::fromUtf8(source.readAll())); m.hasNext();) keys.insert(m.next().captured(1));
  }
  return keys;
}

// Checks two things: every key the search finds is produced by everyReason, and every produced
// reason has a complete text in each language.
TEST(ReasonTexts, EveryReasonReadsInEachLanguageWithEveryPlaceholderFilled) {
  QTemporaryDir scratch;
  const std::vector<Reason> reasons = everyReason(scratch.path());
  std::map<QString, const Reason*> byKey;
  // emplace keeps the first reason of each key. byKey is used only to ask whether a key is
  // present.
  for (const Reason& r : reasons) byKey.emplace(r.key, &r);

  const std::set<QString> made = keysMadeInTheSources();
  // Guards against a vacuous pass. With a wrong source directory the search finds nothing, and the
  // loop below would check no key at all.
  EXPECT_GT(made.size(), 30u);
  for (const QString& key : made) {
    EXPECT_TRUE(byKey.count(key)) << key.toStdString() << " is made in the sources but not read here";
  }

  std::map<QString, QJsonObject> languages;
  for (const QString& language : kLanguages) languages[language] = texts(language);
  for (const Reason& r : reasons) {
    SCOPED_TRACE(r.key.toStdString());
    // An empty key ends the test, reporting the reason's log so its producer can be found.
    ASSERT_FALSE(r.key.isEmpty()) << r.log.toStdString();
    std::set<QString> given;
    for (auto it = r.args.begin(); it != r.args.end(); ++it) given.insert(it.key());
    // A wrapped reason offers {cause} besides its own arguments.
    if (r.cause) given.insert(q("cause"));
    std::optional<std::set<QString>> english;
    for (const QString& language : kLanguages) {
      SCOPED_TRACE(language.toStdString());
      // A missing key and a non-string value both read as an empty string and fail the assertion
      // below.
      const QString text = languages[language].value(r.key).toString();
      ASSERT_FALSE(text.isEmpty()) << "no text of its own";
      const std::set<QString> used = placeholders(text);
      // Only placeholders that are used but never given fail. An argument that no text uses is
      // allowed.
      for (const QString& name : used) EXPECT_TRUE(given.count(name)) << "{" << name.toStdString() << "} is never given";
      // "en" comes first in kLanguages, so english holds the English placeholders. Both Chinese
      // texts must have exactly that set.
      if (!english) english = used;
      EXPECT_EQ(used, *english) << "the languages differ in what they say";
      // The text as Tr renders it must keep no brace. This also catches names the placeholder
      // expression skips, such as "{file_name}", which nothing fills.
      const QString shown = Tr(QLocale(language)).reason(r);
      EXPECT_FALSE(shown.contains(QLatin1Char('{'))) << shown.toStdString();
    }
  }
}

// The reasons a user meets when something of this machine fails, as each screen's sentence
// reads them in the three languages: the local service's own failures are not "the server
// said", the tunnel's end is said in the user's language, and so are a folder that cannot be
// written, an opener that finds no program and a media cache that is refused.
TEST(ReasonTexts, ReasonsOfThisMachineReadInTheUsersLanguage) {
  // Checks whole sentences: each reason inside the screen sentence that shows it, in all three
  // languages.
  QTemporaryDir scratch;
  // The media cache where a file stands in the way of its folder.
  const QString blocked = scratch.filePath(q("cache"));
  // A plain file stands at the path the cache is given as its folder.
  put(blocked, "x", QFile::ReadOwner | QFile::WriteOwner);
  // The download function fails the test if it is ever called, so the cache must refuse before it
  // downloads anything.
  MediaCache cache([](const QString&, QObject*, auto) { ADD_FAILURE() << "nothing is downloaded"; }, blocked);
  const auto refused = awaitValue<Result<QString, Reason>>([&](auto done) { cache.getFile(q("/m/a.jpg"), nullptr, done); });
  // The result must have arrived and must be an error; otherwise the cases below would dereference
  // nothing.
  ASSERT_TRUE(refused && !*refused) << "waiting for the refused cache";
  // Statuses 3 and 4 give the two verdicts the opener cases expect.
  const auto noProgram = openerVerdict(scratch.path(), 3);
  const auto programFailed = openerVerdict(scratch.path(), 4);
  ASSERT_TRUE(noProgram && programFailed);

  // One sentence to check. en, zhCN and zhTW are the exact renderings expected for the key with
  // the reason filled in.
  struct Case {
    const char* name;
    QString key;  // the screen's sentence, taking the reason as {error}
    Reason reason;
    QString en, zhCN, zhTW;
  };
  const QString send = q("chat_sendFailed");
  const QString registration = q("chat_registrationFailed");
  const QString lost = q("connectionLostAlertContent");
  const QString open = q("chat_openFailed");
  const QString picture = q("chat_pictureUnavailable");
  // The reason vpnErrorReason makes from a host detail.
  auto vpn = [](const char* detail) { return vpnErrorReason(QString::fromUtf8(detail)).reason; };
  const char* const notRestored =
      "network settings not fully restored: /etc/resolv.conf is a FIFO, not a file that its backup can go back into; "
      "the route 0.0.0.0/1 in table 51820 could not be removed: Operation not permitted";
  // Drops the 37-character prefix "network settings not fully restored: ", leaving the text from
  // "/etc/resolv.conf is a FIFO" onward. The expected sentences embed this rest unchanged in every
  // language.
  const QString notRestoredWhy = QString::fromUtf8(notRestored).mid(q("network settings not fully restored: ").size());
  // Some reasons appear under two keys, so the same reason is checked inside different sentences.
  const Case cases[] = {
      {"the server's own words", registration, apiReason(ApiError::reply(q("用户 ID 已被占用"))),
       q("Registration failed: the server said: 用户 ID 已被占用"), q("注册失败：服务器返回：用户 ID 已被占用"),
       q("註冊失敗：伺服器回覆：用户 ID 已被占用")},
      {"the service cannot reach the server", send, apiReason(ApiError::reply(q("QUIC错误: 连接恢复超时 (5s)"))),
       q("Could not send: VornVPN cannot reach its server right now; check your network and try again"),
       q("发送失败：VornVPN 暂时无法连接到服务器，请检查网络后重试"),
       q("傳送失敗：VornVPN 暫時無法連線到伺服器，請檢查網路後再試")},
      {"registering while the server cannot be reached", registration,
       apiReason(ApiError::reply(q("QUIC错误: 连接恢复超时 (5s)"))),
       q("Registration failed: VornVPN cannot reach its server right now; check your network and try again"),
       q("注册失败：VornVPN 暂时无法连接到服务器，请检查网络后重试"),
       q("註冊失敗：VornVPN 暫時無法連線到伺服器，請檢查網路後再試")},
      {"the server took too long", send, apiReason(ApiError::reply(q("QUIC错误: 请求超时"))),
       q("Could not send: the server did not answer in time"), q("发送失败：服务器未能及时响应"),
       q("傳送失敗：伺服器未能及時回應")},
      {"the link broke off", send, apiReason(ApiError::reply(q("QUIC错误: [7] 接收响应失败: stream reset"))),
       q("Could not send: the connection to the server broke off"), q("发送失败：与服务器的连接中断了"),
       q("傳送失敗：與伺服器的連線中斷了")},
      {"the service itself did not answer", send, apiReason(ApiError::link(q("no response"))),
       q("Could not send: the VornVPN service did not answer"), q("发送失败：VornVPN 服务没有响应"),
       q("傳送失敗：VornVPN 服務沒有回應")},
      {"VPN disconnected: the interface went away", lost, vpn("The tunnel interface vorn0 was removed"),
       q("The VPN stopped because of a problem: the tunnel interface vorn0 was removed. Your traffic no longer goes "
         "through the VPN; connect again to protect it."),
       q("VPN 因故障已停止：隧道网络接口 vorn0 已被移除。您的流量不再经过 VPN，请重新连接以继续保护。"),
       q("VPN 因故障已停止：通道網路介面 vorn0 已被移除。您的流量不再經過 VPN，請重新連線以繼續保護。")},
      {"VPN disconnected: the tunnel was killed", lost, vpn("the tunnel provider exited unexpectedly (signal 9)"),
       q("The VPN stopped because of a problem: the tunnel helper (vornvpn-tunnel) ended unexpectedly (signal 9). "
         "Your traffic no longer goes through the VPN; connect again to protect it."),
       q("VPN 因故障已停止：隧道助手（vornvpn-tunnel）意外退出（signal 9）。您的流量不再经过 VPN，请重新连接以继续保护。"),
       q("VPN 因故障已停止：通道助手（vornvpn-tunnel）意外結束（signal 9）。您的流量不再經過 VPN，請重新連線以繼續保護。")},
      // The stop's undo left the resolver changed: the English detail names the file and the
      // backup, the sentence around it is the user's language.
      {"VPN disconnected: the settings were not all put back", lost, vpn(notRestored),
       q("The VPN stopped because of a problem: VornVPN could not put back all the network settings it had changed "
         "(") + notRestoredWhy + q("). Your traffic no longer goes through the VPN; connect again to protect it."),
       q("VPN 因故障已停止：VornVPN 未能将其更改过的网络设置全部还原（") + notRestoredWhy +
           q("）。您的流量不再经过 VPN，请重新连接以继续保护。"),
       q("VPN 因故障已停止：VornVPN 未能將其變更過的網路設定全部還原（") + notRestoredWhy +
           q("）。您的流量不再經過 VPN，請重新連線以繼續保護。")},
      // A start that failed and whose undo failed too.
      {"a failed start that could not put the settings back", q("connectionFailedAlertContent"), vpn(notRestored),
       q("The VPN could not connect (the tunnel could not be created): VornVPN could not put back all the network "
         "settings it had changed (") + notRestoredWhy + q(")"),
       q("VPN 无法连接（无法创建隧道）：VornVPN 未能将其更改过的网络设置全部还原（") + notRestoredWhy + q("）"),
       q("VPN 無法連線（無法建立通道）：VornVPN 未能將其變更過的網路設定全部還原（") + notRestoredWhy + q("）")},
      {"start options over the control channel's limit", q("connectionFailedAlertContent"),
       vpn("control message too large: 1661122 bytes, more than the 1048576 that the tunnel provider reads"),
       q("The VPN could not connect (the tunnel could not be created): the VPN settings are too large for the tunnel "
         "helper (vornvpn-tunnel) to take (1661122 bytes)"),
       q("VPN 无法连接（无法创建隧道）：VPN 设置过大，隧道助手（vornvpn-tunnel）无法接收（1661122 字节）"),
       q("VPN 無法連線（無法建立通道）：VPN 設定過大，通道助手（vornvpn-tunnel）無法接收（1661122 位元組）")},
      {"a config folder that may not be written", q("connectionFailedAlertContent"),
       vpn("Failed to create VPN manager: cannot save the tunnel configuration in /home/u/.config/vornvpn: "
           "Permission denied (errno 13)"),
       q("The VPN could not connect (the tunnel could not be created): VornVPN cannot save its VPN settings: no permission to use "
         "/home/u/.config/vornvpn"),
       q("VPN 无法连接（无法创建隧道）：VornVPN 无法保存 VPN 设置：没有权限使用 /home/u/.config/vornvpn"),
       q("VPN 無法連線（無法建立通道）：VornVPN 無法儲存 VPN 設定：沒有權限使用 /home/u/.config/vornvpn")},
      {"a config folder on a read-only disk", q("connectionFailedAlertContent"),
       vpn("Failed to create VPN manager: cannot save the tunnel configuration in /cfg/vornvpn: Read-only file "
           "system (errno 30)"),
       q("The VPN could not connect (the tunnel could not be created): VornVPN cannot save its VPN settings: /cfg/vornvpn is on a disk "
         "that cannot be written to"),
       q("VPN 无法连接（无法创建隧道）：VornVPN 无法保存 VPN 设置：/cfg/vornvpn 所在的磁盘不可写入"),
       q("VPN 無法連線（無法建立通道）：VornVPN 無法儲存 VPN 設定：/cfg/vornvpn 所在的磁碟無法寫入")},
      {"a link in the place of the config folder", q("connectionFailedAlertContent"),
       vpn("Failed to create VPN manager: cannot save the tunnel configuration in /home/u/.config/vornvpn: "
           "not a directory"),
       q("The VPN could not connect (the tunnel could not be created): VornVPN cannot save its VPN settings: "
         "/home/u/.config/vornvpn is not a folder"),
       q("VPN 无法连接（无法创建隧道）：VornVPN 无法保存 VPN 设置：/home/u/.config/vornvpn 不是文件夹"),
       q("VPN 無法連線（無法建立通道）：VornVPN 無法儲存 VPN 設定：/home/u/.config/vornvpn 不是資料夾")},
      {"another user's config folder", q("connectionFailedAlertContent"),
       vpn("Failed to create VPN manager: cannot save the tunnel configuration in /home/u/.config/vornvpn: "
           "owned by uid 1001"),
       q("The VPN could not connect (the tunnel could not be created): VornVPN cannot save its VPN settings: "
         "the folder /home/u/.config/vornvpn belongs to another user"),
       q("VPN 无法连接（无法创建隧道）：VornVPN 无法保存 VPN 设置：文件夹 /home/u/.config/vornvpn 属于其他用户"),
       q("VPN 無法連線（無法建立通道）：VornVPN 無法儲存 VPN 設定：資料夾 /home/u/.config/vornvpn 屬於其他使用者")},
      {"an opener that finds no program", open, *noProgram,
       q("report.pdf could not be opened: no program to open it is installed (xdg-open found none)"),
       q("无法打开 report.pdf：没有安装可以打开它的程序（xdg-open 未找到）"),
       q("無法開啟 report.pdf：沒有安裝可以開啟它的程式（xdg-open 未找到）")},
      {"an opener whose program failed", open, *programFailed,
       q("report.pdf could not be opened: the program chosen to open it failed"),
       q("无法打开 report.pdf：用来打开它的程序运行失败"), q("無法開啟 report.pdf：用來開啟它的程式執行失敗")},
      {"a picture the cache refused", picture, refused->error(),
       q("The picture cannot be shown: ") + blocked + q(" is not a folder"),
       q("无法显示图片：") + blocked + q(" 不是文件夹"), q("無法顯示圖片：") + blocked + q(" 不是資料夾")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three expected renderings of the case, in the order of kLanguages.
    const std::pair<QString, QString> expected[] = {{q("en"), c.en}, {q("zh-CN"), c.zhCN}, {q("zh-TW"), c.zhTW}};
    for (const auto& [language, text] : expected) {
      SCOPED_TRACE(language.toStdString());
      const Tr tr{QLocale(language)};
      // error and errorDetail both get the rendered reason, because screen sentences name it
      // either way. name is fixed as report.pdf, which is why the opener cases expect report.pdf
      // even though the opened file was verdict.txt.
      const QVariantMap args{{q("error"), tr.reason(c.reason)},
                             {q("errorDetail"), tr.reason(c.reason)},
                             {q("errorType"), tr.t(q("errorType_GenericCreateTunError"))},
                             {q("name"), q("report.pdf")}};
      // The whole rendered sentence must equal the expected one, character for character.
      EXPECT_EQ(tr.t(c.key, args), text);
    }
  }
}

}  // namespace
}  // namespace vorn::ui::test
