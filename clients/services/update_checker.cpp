/*
 * Asks the server's version_info endpoint for the newest version, with retries, and compares it
 * with the build's own version. doUpdate downloads the offered installer into a private ".part"
 * file in the cache directory and fetches its ".sig". It checks the Ed25519 signature with the
 * built-in key, then checks with dpkg that the package's own version matches the offer and is
 * newer than the build. Only then is the file renamed to the installer's name and handed to the
 * opener. Every step after the download is started from the previous step's callback, and each
 * failure removes the partial file.
 */
#include "services/update_checker.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTimer>
#include <QUrlQuery>
#include <memory>

#include "services/ed25519.h"
#include "services/native_platform_bridge.h"
#include "services/network_reason.h"
#include "vorn/utf8.h"
#include "vorn_vpn_kit/src/ui_settings.h"
#include "vorn_vpn_kit/src/utils/app_paths.h"
#include "vorn_vpn_kit/src/utils/app_version.h"
#include "vorn_vpn_kit/src/utils/bounded_process.h"
#include "vorn_vpn_kit/src/utils/logger.h"
#include "vorn_vpn_kit/src/utils/private_files.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("UPDATE");

// With no extra CAs the request keeps Qt's default TLS configuration and system trust. Any given
// list replaces the trusted set rather than adding to it.
void trust(QNetworkRequest& request, const QList<QSslCertificate>& cas) {
  if (cas.isEmpty()) return;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(cas);
  request.setSslConfiguration(tls);
}

QNetworkRequest makeRequest(const QUrl& url, const UpdateSettings& settings) {
  QNetworkRequest request(url);
  // Redirects are followed, but never from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Too many redirects end the reply with TooManyRedirectsError.
  request.setMaximumRedirectsAllowed(settings.max_redirects);
  trust(request, settings.trusted_cas);
  return request;
}

int httpStatus(const QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A reply that never got a response (refused, timed out) has no status and gives 0.
  return status.isValid() ? status.toInt() : 0;
}

// Errors that stand for an HTTP status (4xx and 5xx); the others come from the connection.
bool isStatusError(QNetworkReply::NetworkError error) {
  // Relies on Qt's enum order: client-side status errors lie between ContentAccessDenied and
  // UnknownContentError, and server-side ones between InternalServerError and UnknownServerError.
  return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
         (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

// What a key of the answer holds: a text, or its default when it is missing or null.
Result<QString, QString> textField(const QJsonObject& json, const char* key) {
  const QJsonValue value = json.value(QLatin1String(key));
  // A missing or null key gives an empty text. A present non-text value is an error naming the
  // key.
  if (value.isUndefined() || value.isNull()) return QString();
  if (!value.isString()) return err(QStringLiteral("update lookup 字段 %1 的类型不对").arg(QLatin1String(key)));
  return value.toString();
}

}  // namespace

UpdateSettings UpdateSettings::builtIn() {
  UpdateSettings settings;
  settings.baseUrl = UiSettings::builtIn().baseUrl();
  // Decoded from the build's base64 constant. Its length is checked only in doUpdate, which
  // refuses anything but 32 bytes.
  settings.signing_key = QByteArray::fromBase64(QByteArrayLiteral(VORNVPN_UPDATE_SIGNING_KEY));
  const QString page = QStringLiteral(VORNVPN_DOWNLOAD_PAGE);
  // With no download page set at build time, the page falls back to baseUrl + "/download".
  settings.download_page = QUrl(page.isEmpty() ? settings.baseUrl + QStringLiteral("/download") : page);
  return settings;
}

Result<UpdateInfo, QString> UpdateInfo::fromJson(const QJsonObject& json) {
  UpdateInfo info;
  auto version = textField(json, "version");
  if (!version) return err(version.error());
  auto changelog = textField(json, "changelog");
  if (!changelog) return err(changelog.error());
  auto url = textField(json, "url");
  if (!url) return err(url.error());
  const QJsonValue force = json.value(QLatin1String("force_update"));
  // force_update may be missing or null, which reads as false. Any non-boolean value rejects the
  // whole answer.
  if (!force.isUndefined() && !force.isNull() && !force.isBool()) {
    return err(QStringLiteral("update lookup 字段 force_update 的类型不对"));
  }
  info.version = *version;
  info.changelog = *changelog;
  info.url = *url;
  info.forceUpdate = force.toBool(false);
  return info;
}

UpdateChecker::UpdateChecker(UpdateSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

UpdateChecker::~UpdateChecker() = default;

// Removes double quotes and folds each run of whitespace into one space. For example, `Foo
// "Linux"\n  12 ` becomes `Foo Linux 12`.
QString UpdateChecker::buildOsVersion(const QString& text) {
  QString os = text;
  os.remove(QLatin1Char('"'));
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  os.replace(spaces, QStringLiteral(" "));
  return os.trimmed();
}

void UpdateChecker::checkUpdate(int maxAttempts, std::function<void(UpdateCheckResult)> done) {
  const QString local = AppVersion::canonicalFromPackageInfo(PackageInfo::fromBuild());
  QUrl url(settings_.baseUrl + QStringLiteral("/api/version_info"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("os_type"), QStringLiteral("linux"));
  query.addQueryItem(QStringLiteral("os_version"), buildOsVersion(QSysInfo::prettyProductName()));
  url.setQuery(query);
  // Fails through a queued call even here, so done never runs before checkUpdate returns.
  if (maxAttempts <= 0) {
    QMetaObject::invokeMethod(
        this,
        [done] {
          Logger::w(QStringLiteral("检查更新失败: 未知错误"), kTag);
          done(UpdateCheckResult{});
        },
        Qt::QueuedConnection);
    return;
  }
  // Attempts count from 1, so attemptsUsed reports how many lookups were made.
  attempt(1, maxAttempts, local, url, std::move(done));
}

void UpdateChecker::attempt(int index, int maxAttempts, QString local, QUrl url,
                            std::function<void(UpdateCheckResult)> done) {
  // The by-value capture keeps the URL, local version and done alive across retries.
  fetchUpdateInfoDirect(url, [=, this](Result<UpdateInfo, LookupError> fetched) {
    if (fetched) {
      UpdateCheckResult result;
      result.reachedServer = true;
      result.attemptsUsed = index;
      result.remoteVersion = fetched->version;
      // remoteVersion is set on every answer, while info is set only when the remote version is
      // newer than the build's.
      if (AppVersion::isNewerVersion(fetched->version, local)) result.info = *fetched;
      return done(result);
    }
    // Stops on the last attempt, or at once for answers that would not change on retry (bad UTF-8,
    // bad JSON, oversize).
    if (index >= maxAttempts || !fetched.error().retryable) {
      Logger::w(QStringLiteral("检查更新失败: ") + fetched.error().text, kTag);
      UpdateCheckResult result;
      result.attemptsUsed = index;
      return done(result);
    }
    // The wait grows linearly with the attempt number. With a 2 s step, the waits before attempts
    // 2 and 3 are 2 s and 4 s.
    QTimer::singleShot(settings_.retry_step * index, this,
                       [=, this] { attempt(index + 1, maxAttempts, local, url, done); });
  });
}

void UpdateChecker::fetchUpdateInfoDirect(const QUrl& url, LookupDone done) {
  // A client of its own for each lookup, dropped with its connection afterwards, and never a
  // proxy: while the tunnel runs, the system proxy points at the tunnel's own listeners.
  auto* client = new QNetworkAccessManager(this);
  client->setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request = makeRequest(url, settings_);
  // Closing the connection after the answer matches the client being dropped after each lookup.
  request.setRawHeader("connection", "close");
  request.setRawHeader("accept", "application/json");
  QNetworkReply* reply = client->get(request);
  // Parented to the reply, so it lives as long as the reply that finished handler reads it from.
  auto* timers = new ReplyTimers(reply, settings_.lookup);
  auto body = std::make_shared<QByteArray>();
  auto tooLarge = std::make_shared<bool>(false);
  const qint64 cap = settings_.max_lookup_bytes;
  auto take = [reply, body, tooLarge, cap] {
    const QByteArray chunk = reply->readAll();
    // A chunk that would pass the cap is dropped rather than partly kept, and the abort ends the
    // reply.
    if (body->size() + chunk.size() > cap) {
      *tooLarge = true;
      reply->abort();
      return;
    }
    body->append(chunk);
  };
  connect(reply, &QNetworkReply::readyRead, client, take);
  connect(reply, &QNetworkReply::finished, client, [=] {
    // Reads what is left after the last readyRead; after a size abort nothing more is taken.
    if (!*tooLarge) take();
    client->deleteLater();
    // The checks run in a fixed order: size, timeout, connection error, UTF-8, HTTP status, JSON
    // shape, fields. A timeout also sets an error code, which is why it is tested before error().
    if (*tooLarge) return done(err(LookupError{QStringLiteral("update lookup 响应过大"), false}));
    if (timers->expired()) {
      return done(err(LookupError{QStringLiteral("update lookup timed out while ") + *timers->expired(), true}));
    }
    const auto error = reply->error();
    // Status errors fall through, so that the status line below can carry the body's text.
    if (error != QNetworkReply::NoError && !isStatusError(error)) {
      return done(err(LookupError{reply->errorString(), true}));
    }
    // Checked before decoding, because fromUtf8 would silently replace invalid bytes.
    if (!is_valid_utf8(std::string_view(body->constData(), static_cast<std::size_t>(body->size())))) {
      return done(err(LookupError{QStringLiteral("update lookup 响应不是有效的 UTF-8"), false}));
    }
    const QString text = QString::fromUtf8(*body);
    const int status = httpStatus(*reply);
    // A non-200 answer, including a 2xx other than 200, is retryable and quotes the body.
    if (status != 200) {
      return done(err(LookupError{QStringLiteral("update lookup returned HTTP %1: %2").arg(status).arg(text), true}));
    }
    QJsonParseError parse{};
    const QJsonDocument json = QJsonDocument::fromJson(*body, &parse);
    if (parse.error != QJsonParseError::NoError) {
      return done(err(LookupError{QStringLiteral("update lookup 响应不是 JSON: ") + parse.errorString(), false}));
    }
    if (!json.isObject()) return done(err(LookupError{QStringLiteral("update lookup 响应不是 JSON 对象"), false}));
    auto info = UpdateInfo::fromJson(json.object());
    if (!info) return done(err(LookupError{info.error(), false}));
    done(*info);
  });
}

// Created on first use and then kept for every download. It has no proxy, for the same reason as
// the lookup client.
QNetworkAccessManager& UpdateChecker::downloadClient() {
  if (!download_client_) {
    download_client_ = new QNetworkAccessManager(this);
    download_client_->setProxy(QNetworkProxy::NoProxy);
  }
  return *download_client_;
}

// Writes the accepted body into sink up to cap bytes and reports through done when the reply ends.
// The sink is held by reference, so it must outlive the reply.
void UpdateChecker::download(const QUrl& url, QIODevice& sink, qint64 cap, std::function<void(double)> progress,
                             DownloadDone done) {
  QNetworkReply* reply = downloadClient().get(makeRequest(url, settings_));
  auto* timers = new ReplyTimers(reply, settings_.download);
  auto tooLarge = std::make_shared<bool>(false);
  auto failedWrite = std::make_shared<bool>(false);
  auto written = std::make_shared<qint64>(0);
  auto accepted = [reply] {
    const int status = httpStatus(*reply);
    // Only 2xx bodies are written. Other statuses are drained and end as a status reason.
    return status >= 200 && status <= 299;
  };
  connect(reply, &QNetworkReply::metaDataChanged, this, [reply, tooLarge, cap, accepted] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A declared Content-Length above the cap ends the download before any body arrives. The
    // per-chunk check below still catches bodies without one.
    if (accepted() && length.isValid() && length.toLongLong() > cap) {
      *tooLarge = true;
      reply->abort();
    }
  });
  auto take = [reply, &sink, tooLarge, failedWrite, written, cap, accepted] {
    const QByteArray chunk = reply->readAll();
    // Data is read even when it is not kept, so the reply's buffer does not fill.
    if (!accepted() || *tooLarge || *failedWrite) return;
    if (*written + chunk.size() > cap) {
      *tooLarge = true;
      reply->abort();
      return;
    }
    // A short write sets failedWrite and aborts, and the sink's errorString is reported at the
    // end.
    if (sink.write(chunk) != chunk.size()) {
      *failedWrite = true;
      reply->abort();
      return;
    }
    *written += chunk.size();
  };
  connect(reply, &QNetworkReply::readyRead, this, take);
  if (progress) {
    connect(reply, &QNetworkReply::downloadProgress, this, [progress, accepted](qint64 received, qint64 total) {
      // The fraction is only reported when the total is known. Without a Content-Length, total is
      // not positive and progress stays silent.
      if (accepted() && total > 0) progress(static_cast<double>(received) / static_cast<double>(total));
    });
  }
  // The sink is taken as a pointer, so the by-value capture below can reach it for its error text.
  QIODevice* out = &sink;
  connect(reply, &QNetworkReply::finished, this, [=, this] {
    if (!*tooLarge && !*failedWrite) take();
    reply->deleteLater();
    // Failures the handler set itself come before the reply's error, because the abort that they
    // caused also sets one.
    if (*tooLarge) return done(err(UpdateReasons::tooLarge()));
    if (*failedWrite) return done(err(UpdateReasons::writeFailed(out->errorString())));
    if (auto phase = timers->expiredPhase()) {
      return done(err(timeoutReason(*phase, *timers->expired(), QStringLiteral("下载超时: "))));
    }
    const auto error = reply->error();
    // This is the error from NoLessSafeRedirectPolicy when a redirect leads from https to http.
    if (error == QNetworkReply::InsecureRedirectError) return done(err(UpdateReasons::insecureRedirect()));
    if (error != QNetworkReply::NoError && !isStatusError(error)) {
      return done(err(networkReason(error, reply->errorString(), reply->url().host(), QStringLiteral("下载失败: "))));
    }
    // 4xx and 5xx arrive here as status errors, as does any non-2xx status without one.
    if (!accepted()) return done(err(UpdateReasons::httpStatus(httpStatus(*reply))));
    done({});
  });
}

void UpdateChecker::doUpdate(const UpdateInfo& info, std::function<void(double)> progress, UpdateDone done) {
  // Queued, so early failures also reach done only after doUpdate has returned, like the later
  // ones.
  auto fail = [this, done](UpdateFailure failure) {
    QMetaObject::invokeMethod(this, [done, failure] { done(err(failure)); }, Qt::QueuedConnection);
  };
  // StrictMode rejects a loosely formed URL instead of guessing its parts. Only https with a host
  // is accepted.
  const QUrl url(info.url, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    return fail(UpdateReasons::notHttps(info.url));
  }
  if (settings_.signing_key.size() != 32) {
    return fail({UpdateFailure::Kind::noSigningKey, UpdateReasons::noSigningKey()});
  }
  // On disk: the installer may be hundreds of megabytes.
  auto cache = AppPaths::cacheDirectory();
  if (!cache) return fail(cache.error());
  const QString target = *cache + QStringLiteral("/latest_installer.deb");
  // The download goes to a name of its own and takes the installer's name only once every
  // check has passed, so the installer's name never holds a package that was not checked.
  const QString partial = target + QStringLiteral(".part");
  // isSymLink catches a dangling link, for which exists() is false. Any leftover that cannot be
  // removed stops the update.
  for (const QString& old : {target, partial}) {
    if (QFileInfo(old).exists() || QFileInfo(old).isSymLink()) {
      if (!QFile::remove(old)) return fail({UpdateFailure::Kind::oldInstaller, UpdateReasons::oldInstaller(old)});
    }
  }

  // A new file that only this user can read and nobody can run, never one that was there.
  const int fd = ::open(QFile::encodeName(partial).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Reason why = fileReason(partial, errno);
    why.log = QStringLiteral("无法创建安装包文件: ") + why.log;
    return fail(why);
  }
  auto file = std::make_shared<QFile>(partial);
  // With AutoCloseHandle the QFile owns the descriptor and closes it in close() or its destructor.
  file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
  // Used for every later failure, so a file that failed a check never stays behind under the
  // partial name.
  auto discard = [partial, done](Reason why) {
    QFile::remove(partial);
    done(err(UpdateFailure(std::move(why))));
  };
  const QString offered = info.version;
  download(url, *file, settings_.max_installer_bytes, std::move(progress),
           [=, this](Result<void, Reason> loaded) {
             // Closed before the checks, so every written byte is in the file when it is mapped
             // and read.
             file->close();
             if (!loaded) return discard(loaded.error());
             QUrl signatureUrl = url;
             // The signature sits beside the installer, with the same host and query. For example,
             // /pkg/x.deb becomes /pkg/x.deb.sig.
             signatureUrl.setPath(url.path() + QStringLiteral(".sig"));
             auto signature = std::make_shared<QBuffer>();
             signature->open(QIODevice::WriteOnly);
             // Held in memory with its own small cap, and no progress is reported for it.
             download(signatureUrl, *signature, settings_.max_signature_bytes, {},
                      [=, this](Result<void, Reason> signed_) {
                        if (!signed_) return discard(UpdateReasons::signatureDownload(signed_.error()));
                        if (auto verified = verifySignature(partial, signature->data()); !verified) {
                          return discard(verified.error());
                        }
                        // Runs only after the signature holds, so dpkg is only given signed bytes.
                        checkPackageVersion(partial, offered, [=](Result<void, Reason> versioned) {
                          if (!versioned) return discard(versioned.error());
                          // Both names are in the same directory, so the rename moves the checked
                          // file under the installer's name in one step.
                          if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
                            return discard(fileReason(target, errno));
                          }
                          // No context or callback is given, so a failure of the opener after it
                          // starts is logged but does not reach done.
                          auto opened = NativePlatformBridge::openVerifiedInstaller(target);
                          if (!opened) return done(err(UpdateFailure(opened.error())));
                          done({});
                        });
                      });
           });
}

Result<void, Reason> UpdateChecker::verifySignature(const QString& path, const QByteArray& signature) const {
  QFile package(path);
  if (!package.open(QIODevice::ReadOnly)) return err(UpdateReasons::unreadable());
  // Mapped rather than read: the package may be large.
  const qint64 size = package.size();
  // An empty file is not mapped. Its bytes are then empty, and that empty content is what is
  // checked against the signature.
  const uchar* mapped = size > 0 ? package.map(0, size) : nullptr;
  if (size > 0 && !mapped) return err(UpdateReasons::unreadable());
  // No copy is made: the bytes point into the mapping, which lasts as long as the package file
  // stays open in this scope.
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), static_cast<qsizetype>(size));
  if (!verifyEd25519(settings_.signing_key, bytes, signature)) return err(UpdateReasons::badSignature());
  return {};
}

void UpdateChecker::checkPackageVersion(const QString& path, const QString& offered,
                                        std::function<void(Result<void, Reason>)> done) {
  // The signature covers the bytes only: an older package, signed in its day, could be
  // offered under a newer version. The package's own control data says what it is.
  BoundedProcessLimits limits;
  limits.time = settings_.tool_limit;
  // The version field is short, so 4096 bytes of output is enough.
  limits.output_bytes = 4096;
  const QString local = AppVersion::canonicalFromPackageInfo(PackageInfo::fromBuild());
  // The offered text is normalised first, so that it can be compared with the package's own
  // version field.
  const QString wanted = AppVersion::normalizeForComparison(offered);
  runBoundedProcess(
      QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), path, QStringLiteral("Version")}, limits, this,
      [=, this](ProcessOutcome read) {
        const QString version = QString::fromUtf8(read.out).trimmed();
        if (!read.succeeded() || version.isEmpty()) {
          // When dpkg-deb ran and failed, its standard error explains why. Otherwise the process's
          // own error (not started, timed out) is used.
          const QString why = read.kind == ProcessOutcome::Kind::finished ? QString::fromUtf8(read.err).trimmed() : read.error;
          return done(err(UpdateReasons::versionUnreadable(why)));
        }
        // Only texts of a version's characters reach dpkg, so neither can read as an option.
        static const QRegularExpression versionText(QStringLiteral("^[0-9][A-Za-z0-9.+~:-]*$"));
        // A version must start with a digit. For example, "1.2.3" passes and "-1" does not.
        if (!versionText.match(version).hasMatch() || !versionText.match(wanted).hasMatch()) {
          return done(err(UpdateReasons::versionMismatch(version, wanted)));
        }
        // The package must equal the offer, and only then must it be newer than the running build.
        compareVersions(version, QStringLiteral("eq"), wanted, limits, [=, this](bool same) {
          if (!same) return done(err(UpdateReasons::versionMismatch(version, wanted)));
          compareVersions(version, QStringLiteral("gt"), local, limits, [=](bool newer) {
            if (!newer) return done(err(UpdateReasons::notNewer(version, local)));
            done({});
          });
        });
      });
}

// dpkg --compare-versions exits 0 only when the relation holds, so success of the process is the
// answer.
void UpdateChecker::compareVersions(const QString& a, const QString& relation, const QString& b,
                                    BoundedProcessLimits limits, std::function<void(bool)> done) {
  // Debian's order, as the package manager that installs it will judge; a text that is no
  // version (dpkg fails) holds no relation.
  runBoundedProcess(QStringLiteral("dpkg"), {QStringLiteral("--compare-versions"), a, relation, b}, limits, this,
                    [done](ProcessOutcome outcome) { done(outcome.succeeded()); });
}

}  // namespace vorn::ui
