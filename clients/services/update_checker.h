// Whether a newer version exists (the API server's update endpoint, asked a bounded number of
// times), and the download of its installer package. The package is opened only after its
// detached Ed25519 signature, fetched from beside it, has been verified against the key
// this build carries, and its own version (its control data, in Debian's order) is the one
// offered and newer than ours; otherwise it is deleted.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "services/reply_timers.h"
#include "services/update_info.h"
#include "vorn_vpn_kit/src/utils/bounded_process.h"
#include "vorn/result.h"

class QNetworkAccessManager;

namespace vorn::ui {

struct UpdateSettings {
  // "https://<API host>"; the lookup goes to <base>/api/version_info.
  QString baseUrl;
  // The lookup: connect, response head and body limits.
  ReplyLimits lookup;
  // The downloads: the body limit is a limit on each silence.
  ReplyLimits download{std::chrono::milliseconds(10000), std::chrono::milliseconds(30000),
                       std::chrono::milliseconds(30000), true};
  // Attempt i waits i times this before the next one.
  std::chrono::milliseconds retry_step{800};
  qint64 max_lookup_bytes = 1024 * 1024;
  qint64 max_installer_bytes = 512LL * 1024 * 1024;
  qint64 max_signature_bytes = 1024;
  int max_redirects = 5;
  // Each run of dpkg-deb and dpkg that reads and compares the package's version.
  std::chrono::milliseconds tool_limit{10000};
  // The raw 32-byte Ed25519 public key whose signature an installer must carry. Empty: no
  // installer is ever opened.
  QByteArray signing_key;
  // Certificate authorities the API server's certificate must chain to; empty: the
  // system's trust store.
  QList<QSslCertificate> trusted_cas;
  // The product's download page, offered when a download failed.
  QUrl download_page;

  // The API host, the signing key and the download page this build was made with.
  static UpdateSettings builtIn();
};

class UpdateChecker : public QObject {
 public:
  explicit UpdateChecker(UpdateSettings settings = UpdateSettings::builtIn(), QObject* parent = nullptr);
  ~UpdateChecker() override;

  // At most `maxAttempts` lookups, with waits between retryable failures. Never fails: a
  // lookup that gets no usable answer gives `reachedServer` false and a warning line.
  void checkUpdate(int maxAttempts, std::function<void(UpdateCheckResult)> done);
  using UpdateDone = std::function<void(Result<void, UpdateFailure>)>;
  // Downloads the installer of `info` (https only, within the size limit) into the per-user
  // cache directory, verifies its signature and version, names it latest_installer.deb and
  // opens it. `progress` hears received / total while the total is known. The failure
  // reaches `done`; the dialog is the screen's.
  void doUpdate(const UpdateInfo& info, std::function<void(double)> progress, UpdateDone done);

  // The operating system's version text as the lookup sends it: no double quotes, white
  // space runs as one space, trimmed.
  static QString buildOsVersion(const QString& text);

 private:
  struct LookupError {
    QString text;
    bool retryable = false;
  };
  using LookupDone = std::function<void(Result<UpdateInfo, LookupError>)>;
  using DownloadDone = std::function<void(Result<void, Reason>)>;

  void attempt(int index, int maxAttempts, QString local, QUrl url, std::function<void(UpdateCheckResult)> done);
  void fetchUpdateInfoDirect(const QUrl& url, LookupDone done);
  void download(const QUrl& url, QIODevice& sink, qint64 cap, std::function<void(double)> progress,
                DownloadDone done);
  Result<void, Reason> verifySignature(const QString& path, const QByteArray& signature) const;
  // The package's Version equals `offered` and is newer than the running version.
  void checkPackageVersion(const QString& path, const QString& offered, std::function<void(Result<void, Reason>)> done);
  void compareVersions(const QString& a, const QString& relation, const QString& b, BoundedProcessLimits limits,
                       std::function<void(bool)> done);
  // Made on first use and kept; direct like the lookups.
  QNetworkAccessManager& downloadClient();

  UpdateSettings settings_;
  QNetworkAccessManager* download_client_ = nullptr;
};

}  // namespace vorn::ui
