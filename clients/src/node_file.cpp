/*
 * Reads and writes the file that holds one encoded VpnNode; both calls block on disk I/O. `load`
 * sorts the file into one of five outcomes and deletes a file that is empty or cannot be decoded.
 * `save` first makes the file's folder private, then writes the node's full encoding.
 */
#include "src/node_file.h"

#include <QFile>
#include <QFileInfo>

#include "vorn_vpn_kit/src/utils/private_files.h"

namespace vorn::ui {
namespace {

void remove(const QString& path, NodeFileLoad& load) {
  QFile file(path);
  load.removed = file.remove();
  if (!load.removed) load.removeError = file.errorString();
}

}  // namespace

NodeFileLoad NodeFile::load() const {
  NodeFileLoad load;
  QFile file(path_);
  // A missing file is not an error: the returned load keeps the default outcome, missing, with no
  // message and nothing removed.
  if (!file.exists()) return load;
  if (!file.open(QIODevice::ReadOnly)) {
    load.outcome = NodeFileLoad::Outcome::unreadable;
    load.error = path_ + QStringLiteral(": ") + file.errorString();
    return load;
  }
  const QByteArray bytes = file.readAll();
  // Reading can fail after a successful open, so the device error is checked before the bytes are
  // trusted.
  if (file.error() != QFileDevice::NoError) {
    load.outcome = NodeFileLoad::Outcome::unreadable;
    load.error = path_ + QStringLiteral(": ") + file.errorString();
    return load;
  }
  // The file is closed before any deletion so that remove does not act on a handle that is still
  // open.
  file.close();
  if (bytes.isEmpty()) {
    load.outcome = NodeFileLoad::Outcome::empty;
    remove(path_, load);
    return load;
  }
  vorn::VpnNode node;
  // Protobuf takes an int length, hence the cast; bytes that do not decode are reported with their
  // count and the file is deleted.
  if (!node.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()))) {
    load.outcome = NodeFileLoad::Outcome::damaged;
    load.error = QStringLiteral("无法解码 VpnNode（%1 字节）").arg(bytes.size());
    remove(path_, load);
    return load;
  }
  load.outcome = NodeFileLoad::Outcome::loaded;
  load.node = std::move(node);
  return load;
}

Result<void, QString> NodeFile::save(const vorn::VpnNode& node) const {
  // A folder that cannot be made private ends the save with that folder's error, and nothing is
  // written.
  if (auto dir = ensurePrivateDirectory(QFileInfo(path_).absolutePath()); !dir) return dir;
  const std::string bytes = node.SerializeAsString();
  return writeFileAtomically(path_, QByteArray::fromStdString(bytes));
}

}  // namespace vorn::ui
