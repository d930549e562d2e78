// The UI's one settings store: a map from text keys to JSON values, held in memory and
// saved as a whole to <dir>/VornVPNMain.gs, with a copy in <dir>/VornVPNMain.bak from which
// a damaged store is recovered. Reads never wait; a write is visible at once and saved in
// the background, and writes made in one step of the event loop are saved together.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "vorn/result.h"
#include "vorn_vpn_kit/src/utils/reason.h"
#include "vorn_vpn_kit/src/utils/serial_worker.h"

namespace vorn::ui {

class GlobalStorage : public QObject {
  Q_OBJECT

 public:
  using SaveDone = std::function<void(Result<void, QString>)>;

  static constexpr auto kContainer = "VornVPNMain";
  // The failure of every use of a store that is not open.
  static QString notInitializedMessage();

  explicit GlobalStorage(QObject* parent = nullptr);
  ~GlobalStorage() override;

  // The process-wide store, opened by the start-up.
  static GlobalStorage& instance();

  // Opens the container in `dir` (created with mode 0700 when missing) and loads it; a store
  // that is new or was recovered is saved at once. The reason names what failed: the folder,
  // reading the store or saving it.
  Result<void, Reason> init(const QString& dir);
  bool isOpen() const { return open_; }
  QString directory() const { return dir_; }

  // The stored value, or none when the key is absent or the store is not open.
  std::optional<QJsonValue> read(const QString& key) const;
  bool hasData(const QString& key) const;
  // Typed reads: a value of another type counts as absent.
  std::optional<bool> readBool(const QString& key) const;
  std::optional<qint64> readInt(const QString& key) const;
  std::optional<QString> readString(const QString& key) const;
  // A list's text elements (others are dropped), or none when the key holds no list.
  std::optional<QStringList> readStringList(const QString& key) const;

  // Replaces the key's value in memory at once and queues a save; `done` hears when the
  // save that holds this write has reached the disk (or failed). Fails at once, and saves
  // nothing, when the store is not open.
  Result<void, QString> write(const QString& key, const QJsonValue& value, SaveDone done = {});

  // Blocks until every queued save has run (shutdown, tests).
  void sync();

 private:
  void scheduleSave();
  void save();

  QString dir_;
  bool open_ = false;
  QJsonObject data_;
  bool save_scheduled_ = false;
  bool saving_ = false;
  bool dirty_ = false;
  std::vector<SaveDone> waiting_;  // writes not yet handed to a save
  SerialWorker worker_;
};

}  // namespace vorn::ui
