/*
 * Keeps keychain items as one JSON object in a file. Every read loads the whole file, and put
 * loads it, changes one item and rewrites it, so separate stores on the same path see each other's
 * data. write counts each attempt and, when refuseWith is nonzero, returns that status without
 * touching the file.
 */
#include "support/file_keychain_store.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace vorn::ui::test {
namespace {

// Items are kept base64-encoded under "<service>/<account>", so any bytes survive.
QString itemKey(std::string_view service, std::string_view account) {
  return QString::fromUtf8(service.data(), static_cast<qsizetype>(service.size())) + QLatin1Char('/') +
         QString::fromUtf8(account.data(), static_cast<qsizetype>(account.size()));
}

QJsonObject load(const QString& path) {
  QFile file(path);
  // A missing or unreadable file, or one that does not hold a JSON object, reads as an empty set
  // of items.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

bool save(const QString& path, const QJsonObject& items) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // The file is limited to owner read and write after it is opened.
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  return file.write(QJsonDocument(items).toJson()) >= 0;
}

}  // namespace

std::optional<std::string> FileKeychainStore::read(std::string_view service, std::string_view account) {
  const QJsonValue item = load(file_).value(itemKey(service, account));
  // An entry that is not a string reads as absent.
  if (!item.isString()) return std::nullopt;
  return QByteArray::fromBase64(item.toString().toLatin1()).toStdString();
}

Result<void, int> FileKeychainStore::write(std::string_view service, std::string_view account,
                                           std::string_view data) {
  // Writes are counted before the refusal check, so refused writes count too.
  ++writes_;
  if (refuseWith != 0) return err(refuseWith);
  put(service, account, QByteArray(data.data(), static_cast<qsizetype>(data.size())));
  return {};
}

void FileKeychainStore::put(std::string_view service, std::string_view account, const QByteArray& data) {
  QJsonObject items = load(file_);
  items.insert(itemKey(service, account), QString::fromLatin1(data.toBase64()));
  // put does not report whether the save worked.
  save(file_, items);
}

}  // namespace vorn::ui::test
