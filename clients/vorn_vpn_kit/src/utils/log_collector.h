// The UI's logging machinery behind the static `Logger`: formats lines, prints warnings and
// errors to the console and, once log collection is on, queues every line for the log file
// <base>/logs/vornvpn.log, which a background thread appends to in batches. Lives on the UI
// thread; lines logged from other threads are handed over to it.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vorn_vpn_kit/src/utils/log_file.h"
#include "vorn_vpn_kit/src/utils/serial_worker.h"

namespace vorn::ui {

struct LoggerSettings {
  // The periodic flush, started when the log file is opened.
  std::chrono::milliseconds flush_interval{500};
  // Entries written by one flush; the rest wait for the next.
  std::size_t batch_size = 100;
  // More entries than this waiting in the queue schedule a flush.
  std::size_t queue_trigger = 50;
  // The most that reading the log back yields: the file is never rotated, and the chat
  // upload that carries it must stay below the local link's frame limit.
  qint64 max_content_bytes = 8 * 1024 * 1024;
};

class LogCollector : public QObject {
  Q_OBJECT

 public:
  enum class Level { info, warn, error };
  using ConsoleSink = std::function<void(const QString&)>;
  using Clock = std::function<QDateTime()>;
  // Sees every line as it is logged, whatever the collection state (diagnostics, tests).
  using Listener = std::function<void(Level, const QString& tag, const QString& message)>;

  struct Options {
    LoggerSettings settings;
    std::unique_ptr<LogFile> file;  // the appending file when none is given
    ConsoleSink console;            // standard error when none is given
    Clock clock;                    // local wall-clock time when none is given
  };

  explicit LogCollector(Options options = {}, QObject* parent = nullptr);
  ~LogCollector() override;

  void setBaseDirectory(const QString& dir);
  void log(Level level, const QString& message, const QString& tag = {},
           const std::optional<QString>& error = {}, const std::optional<QString>& stack_trace = {});
  // Turns collection on; `done` learns whether it is on afterwards.
  void enableCollection(std::function<void(bool)> done);
  // The log file's content (its tail when it is larger than the cap) once the queue has
  // been written; "" when there is no file.
  void readContent(std::function<void(QString)> done);

  bool collecting() const { return collecting_; }
  bool writingToFile() const { return has_sink_; }
  void setListener(Listener listener) { listener_ = std::move(listener); }
  // How often the periodic flush timer was started (it must be once at most).
  int flushTimerStarts() const { return timer_starts_; }

  static QString formatLine(const QDateTime& time, Level level, const QString& tag, const QString& message);

 private:
  void scheduleFlush();
  void flush();
  void finishEnable(bool ok, const QString& path, const QString& failure);

  LoggerSettings settings_;
  ConsoleSink console_;
  Clock clock_;
  Listener listener_;
  std::optional<QString> base_dir_;
  bool collecting_ = false;
  std::optional<QString> path_;
  bool has_sink_ = false;
  std::deque<QString> queue_;
  bool flushing_ = false;
  bool flush_scheduled_ = false;
  bool enabling_ = false;
  std::vector<std::function<void(bool)>> enable_waiters_;
  QTimer timer_;
  int timer_starts_ = 0;
  // Touched only by jobs of the worker, which is declared after it and so stops first.
  std::unique_ptr<LogFile> file_;
  SerialWorker worker_;
};

}  // namespace vorn::ui
