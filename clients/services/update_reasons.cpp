// The update's reasons: the log keeps the texts it has always had, the failure dialog gets
// the key and its arguments.
#include "services/update_info.h"

namespace vorn::ui {

// Each reason has three parts: the dialog's key, the named arguments the dialog fills into it, and
// the log text. Here the url appears both as the "url" argument and appended to the log text.
Reason UpdateReasons::notHttps(const QString& url) {
  return {QStringLiteral("updateReason_notHttps"), {{QStringLiteral("url"), url}},
          QStringLiteral("安装包地址不是 https 地址: ") + url};
}

Reason UpdateReasons::noSigningKey() {
  return {QStringLiteral("updateNoSigningKey"), {}, QStringLiteral("没有可用的更新签名公钥")};
}

Reason UpdateReasons::oldInstaller(const QString& path) {
  return {QStringLiteral("updateReason_oldInstaller"), {{QStringLiteral("path"), path}},
          QStringLiteral("无法删除旧的安装包: ") + path};
}

Reason UpdateReasons::tooLarge() {
  return {QStringLiteral("updateReason_tooLarge"), {}, QStringLiteral("下载的文件超过大小上限")};
}

Reason UpdateReasons::writeFailed(const QString& detail) {
  return {QStringLiteral("updateReason_writeFailed"), {{QStringLiteral("detail"), detail}},
          QStringLiteral("写入下载的文件失败: ") + detail};
}

Reason UpdateReasons::insecureRedirect() {
  return {QStringLiteral("updateReason_insecureRedirect"), {}, QStringLiteral("下载被重定向到非 https 地址")};
}

// The status goes to the dialog as text through QString::number, and into the log text through %1,
// so status 404 reads as "404" in both.
Reason UpdateReasons::httpStatus(int status) {
  return {QStringLiteral("reason_httpStatus"), {{QStringLiteral("status"), QString::number(status)}},
          QStringLiteral("下载失败: HTTP %1").arg(status)};
}

// This reason is built by Reason::wrapping instead of the three-part form. It takes the key, a log
// prefix and the moved-in cause, so the signature download's own failure is handed over with it.
Reason UpdateReasons::signatureDownload(Reason cause) {
  return Reason::wrapping(QStringLiteral("updateReason_signatureDownload"), QStringLiteral("安装包签名下载失败: "),
                          std::move(cause));
}

Reason UpdateReasons::unreadable() {
  return {QStringLiteral("updateReason_unreadable"), {}, QStringLiteral("无法读取安装包")};
}

Reason UpdateReasons::badSignature() {
  return {QStringLiteral("updateReason_badSignature"), {}, QStringLiteral("安装包签名无效")};
}

Reason UpdateReasons::versionUnreadable(const QString& detail) {
  return {QStringLiteral("updateReason_versionUnreadable"), {{QStringLiteral("detail"), detail}},
          QStringLiteral("无法读取安装包的版本: ") + detail};
}

// The two-argument arg fills %1 with version and %2 with offered in one pass, so a version text
// that itself contains %2 is not substituted again.
Reason UpdateReasons::versionMismatch(const QString& version, const QString& offered) {
  return {QStringLiteral("updateReason_versionMismatch"),
          {{QStringLiteral("version"), version}, {QStringLiteral("offered"), offered}},
          QStringLiteral("安装包版本 %1 与提供的版本 %2 不符").arg(version, offered)};
}

Reason UpdateReasons::notNewer(const QString& version, const QString& current) {
  return {QStringLiteral("updateReason_notNewer"),
          {{QStringLiteral("version"), version}, {QStringLiteral("current"), current}},
          QStringLiteral("安装包版本 %1 不比当前版本 %2 新").arg(version, current)};
}

}  // namespace vorn::ui
