/*
 * Keeps the settings map in memory and persists it as compact JSON to a main file and a backup
 * copy, each written atomically. init loads the main file and falls back to the backup when the
 * main file does not parse; reads and writes do nothing until init succeeds. write updates data_
 * at once and calls scheduleSave, which posts one queued save per event-loop turn. save hands a
 * snapshot to the serial worker, and a save requested while one runs sets dirty_ so another
 * follows. sync and the destructor drive these flags to rest so that queued writes reach the disk.
 */
#include "vorn_vpn_kit/src/utils/global_storage.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

#include "vorn/file_io.h"
#include "vorn_vpn_kit/src/utils/logger.h"
#include "vorn_vpn_kit/src/utils/private_files.h"
#include "vorn_vpn_kit/src/utils/process_object.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("STORAGE");

QString mainFile(const QString& dir) {
  return dir + QLatin1Char('/') + QLatin1String(GlobalStorage::kContainer) + QStringLiteral(".gs");
}

QString backupFile(const QString& dir) {
  return dir + QLatin1Char('/') + QLatin1String(GlobalStorage::kContainer) + QStringLiteral(".bak");
}

// Only a JSON object counts; a valid array or scalar is treated like a damaged file.
std::optional<QJsonObject> parseObject(const QByteArray& bytes) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// The main file first, then its copy: the copy is what a damaged main file is recovered from.
Result<void, Reason> saveBothFor(const QString& dir, const QByteArray& bytes) {
  // The backup is written only after the main file succeeded, so a failed save leaves the backup
  // at its earlier content.
  if (auto saved = writeFileAtomicallyFor(mainFile(dir), bytes); !saved) return saved;
  return writeFileAtomicallyFor(backupFile(dir), bytes);
}

// Keeps only the reason's log text, which is the form save callbacks receive.
Result<void, QString> saveBoth(const QString& dir, const QByteArray& bytes) {
  if (auto saved = saveBothFor(dir, bytes); !saved) return err(saved.error().log);
  return {};
}

// The file's bytes; a file that is not there reads as empty.
Result<QByteArray, Reason> readIfThere(const QString& path) {
  auto bytes = read_file(QFile::encodeName(path).toStdString());
  if (bytes) return QByteArray::fromStdString(*bytes);
  // A missing file is not an error: init treats it as a new, empty store.
  if (bytes.error() == std::errc::no_such_file_or_directory) return QByteArray();
  return err(fileReason(path, bytes.error().value()));
}

}  // namespace

QString GlobalStorage::notInitializedMessage() {
  return QStringLiteral("GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)");
}

GlobalStorage::GlobalStorage(QObject* parent) : QObject(parent) {}

GlobalStorage::~GlobalStorage() {
  // Lets a running background save finish first, so the final synchronous save below is not
  // overtaken by an older snapshot.
  worker_.waitForIdle();
  // What was written but not yet handed to a save still reaches the disk.
  if (open_ && (save_scheduled_ || dirty_)) (void)saveBoth(dir_, QJsonDocument(data_).toJson(QJsonDocument::Compact));
}

GlobalStorage& GlobalStorage::instance() {
  // sync() runs at shutdown; the store itself lives as long as the process.
  static GlobalStorage* storage = makeProcessObject<GlobalStorage>();
  return *storage;
}

Result<void, Reason> GlobalStorage::init(const QString& dir) {
  if (auto made = makePrivateDirectory(dir); !made) return made;
  const QString path = mainFile(dir);
  auto read = readIfThere(path);
  if (!read) {
    return err(Reason::wrapping(QStringLiteral("startup_settingsUnreadable"), QStringLiteral("cannot read the settings: "),
                                std::move(read).error()));
  }
  const QByteArray bytes = std::move(*read);
  QJsonObject content;
  bool save_now = false;
  // An empty or missing file starts an empty store, which is saved at once so both files exist.
  if (bytes.isEmpty()) {
    save_now = true;
  } else if (auto parsed = parseObject(bytes)) {
    content = *parsed;
  } else {
    QByteArray backup;
    // A backup that cannot be opened or is blank after trimming is treated as damaged too, and the
    // store starts empty.
    if (QFile file(backupFile(dir)); file.open(QIODevice::ReadOnly)) backup = file.readAll().trimmed();
    if (auto restored = backup.isEmpty() ? std::nullopt : parseObject(backup)) {
      content = *restored;
      Logger::w(QStringLiteral("设置文件已损坏，已从备份恢复: ") + path, kTag);
    } else {
      Logger::w(QStringLiteral("设置文件与备份均已损坏，使用空设置: ") + path, kTag);
    }
    // The recovered or emptied content is written over the damaged main file right away.
    save_now = true;
  }
  if (save_now) {
    if (auto saved = saveBothFor(dir, QJsonDocument(content).toJson(QJsonDocument::Compact)); !saved) {
      return err(Reason::wrapping(QStringLiteral("startup_settingsUnsaved"), QStringLiteral("cannot save the settings: "),
                                  std::move(saved).error()));
    }
  }
  // State is committed only after loading and any save have succeeded; on failure the store stays
  // closed.
  dir_ = dir;
  data_ = content;
  open_ = true;
  Logger::i(QStringLiteral("GlobalStorage initialized with container '%1' at path: %2")
                .arg(QLatin1String(kContainer), dir),
            kTag);
  return {};
}

std::optional<QJsonValue> GlobalStorage::read(const QString& key) const {
  if (!open_) return std::nullopt;
  const auto it = data_.constFind(key);
  if (it == data_.constEnd()) return std::nullopt;
  return *it;
}

bool GlobalStorage::hasData(const QString& key) const {
  return open_ && data_.contains(key);
}

std::optional<bool> GlobalStorage::readBool(const QString& key) const {
  const auto v = read(key);
  if (!v || !v->isBool()) return std::nullopt;
  return v->toBool();
}

std::optional<qint64> GlobalStorage::readInt(const QString& key) const {
  const auto v = read(key);
  if (!v || !v->isDouble()) return std::nullopt;
  const double d = v->toDouble();
  // Only whole numbers within ±9.007199254740992e15 are accepted; 3.5 or 1e20 read as absent.
  if (std::trunc(d) != d || d < -9.007199254740992e15 || d > 9.007199254740992e15) return std::nullopt;
  return v->toInteger();
}

std::optional<QString> GlobalStorage::readString(const QString& key) const {
  const auto v = read(key);
  if (!v || !v->isString()) return std::nullopt;
  return v->toString();
}

std::optional<QStringList> GlobalStorage::readStringList(const QString& key) const {
  const auto v = read(key);
  if (!v || !v->isArray()) return std::nullopt;
  QStringList out;
  // Non-string elements are skipped, so ["a", 1, "b"] reads as ["a", "b"].
  for (const QJsonValue element : v->toArray()) {
    if (element.isString()) out.append(element.toString());
  }
  return out;
}

Result<void, QString> GlobalStorage::write(const QString& key, const QJsonValue& value, SaveDone done) {
  if (!open_) return err(notInitializedMessage());
  data_.insert(key, value);
  // The callback joins the next save that starts, and that save's snapshot includes this write.
  if (done) waiting_.push_back(std::move(done));
  scheduleSave();
  return {};
}

void GlobalStorage::scheduleSave() {
  // Writes made in one event-loop turn share one posted save; three writes queue one save that
  // holds all three.
  if (save_scheduled_) return;
  save_scheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!save_scheduled_) return;  // sync() has saved already
        save_scheduled_ = false;
        save();
      },
      Qt::QueuedConnection);
}

// At most one save runs at a time. The snapshot of data_ and the current waiters are taken now. A
// save requested while this one runs only sets dirty_ and is started from the completion below.
void GlobalStorage::save() {
  if (saving_) {
    dirty_ = true;
    return;
  }
  saving_ = true;
  dirty_ = false;
  auto waiters = std::exchange(waiting_, {});
  worker_.run(
      this, [dir = dir_, bytes = QJsonDocument(data_).toJson(QJsonDocument::Compact)] { return saveBoth(dir, bytes); },
      [this, waiters = std::move(waiters)](Result<void, QString> saved) {
        saving_ = false;
        if (!saved) Logger::e(QStringLiteral("保存设置失败"), kTag, saved.error());
        for (const auto& waiter : waiters) waiter(saved);
        // Writes that arrived during the save are saved in a new run, together with the waiters
        // gathered since.
        if (dirty_) save();
      });
}

void GlobalStorage::sync() {
  // Loops because each completed save may start another through dirty_, until nothing is
  // scheduled, running or pending.
  for (;;) {
    if (save_scheduled_) {
      save_scheduled_ = false;
      save();
    }
    worker_.waitForIdle();
    // The finished save's completion is a posted call on this object.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (!save_scheduled_ && !saving_ && !dirty_) return;
  }
}

}  // namespace vorn::ui
