/*
 * Turns log calls into formatted lines and echoes warnings and errors to the console. Once
 * collection is enabled, entries are also queued for batched appends to the log file on a serial
 * worker. log() first moves to the collector's thread, so the queue and flags are touched only
 * there. enableCollection opens the file on the worker, and finishEnable records the path and
 * starts the periodic flush timer. flush() sends one batch at a time, and an append that fails and
 * cannot reopen the file turns the file off for the rest of the run. readContent queues its read
 * after the latest flush on the same worker.
 */
#include "vorn_vpn_kit/src/utils/log_collector.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <cstdio>

#include "vorn_vpn_kit/src/utils/private_files.h"

namespace vorn::ui {
namespace {

// Marks a line as the UI's in a log that other layers' lines may join.
constexpr auto kLayer = "App";

void printToStderr(const QString& text) {
  QByteArray bytes = text.toUtf8();
  bytes.append('\n');
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

const char* levelName(LogCollector::Level level) {
  switch (level) {
    case LogCollector::Level::info:
      return "INFO";
    case LogCollector::Level::warn:
      return "WARN";
    case LogCollector::Level::error:
      return "ERROR";
  }
  // Reached only for a value outside the enum.
  return "INFO";
}

// written means the batch was appended; reopened means the append failed but the file opened
// again; lost means both failed.
enum class FlushOutcome { written, reopened, lost };

// The file's content, or its last lines when it is larger than `cap` bytes, after one line
// that says how much was left out. The tail starts at a line start so that it stays UTF-8.
QString readTail(const QString& path, qint64 cap) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return {};
  const qint64 size = file.size();
  if (size <= cap) return QString::fromUtf8(file.readAll());
  constexpr qint64 kNoticeRoom = 128;
  // Reserves 128 bytes of the cap for the notice line. Example: cap 1000 and size 5000 give a
  // window of 872; the read seeks to 4127 and reads 873 bytes.
  const qint64 window = cap > kNoticeRoom ? cap - kNoticeRoom : 0;
  // One byte before the window tells whether the window starts at a line start.
  if (!file.seek(size - window - 1)) return {};
  const QByteArray bytes = file.read(window + 1);
  const qsizetype newline = bytes.indexOf('\n');
  // Drops everything up to the first newline so the tail begins at a line start; if the extra
  // leading byte is itself a newline, the whole window is kept. A window with no newline yields an
  // empty tail.
  const QByteArray tail = newline < 0 ? QByteArray() : bytes.mid(newline + 1);
  // The omitted count includes the partial first line that was dropped.
  const qint64 omitted = size - tail.size();
  return QStringLiteral("[日志过长，已省略前 %1 字节]\n").arg(omitted) + QString::fromUtf8(tail);
}

}  // namespace

LogCollector::LogCollector(Options options, QObject* parent)
    : QObject(parent),
      settings_(options.settings),
      console_(options.console ? std::move(options.console) : ConsoleSink(printToStderr)),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return QDateTime::currentDateTime(); })),
      file_(options.file ? std::move(options.file) : makeAppendingLogFile()) {
  // Only the interval is set here; the timer starts when the log file opens.
  timer_.setInterval(settings_.flush_interval);
  connect(&timer_, &QTimer::timeout, this, &LogCollector::flush);
}

LogCollector::~LogCollector() = default;

QString LogCollector::formatLine(const QDateTime& time, Level level, const QString& tag, const QString& message) {
  QString line = time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  line += QStringLiteral(" [%1] [%2] ").arg(QLatin1String(levelName(level)), QLatin1String(kLayer));
  if (!tag.isEmpty()) line += QLatin1Char('[') + tag + QStringLiteral("] ");
  line += message;
  return line;
}

void LogCollector::setBaseDirectory(const QString& dir) {
  base_dir_ = dir;
}

void LogCollector::log(Level level, const QString& message, const QString& tag, const std::optional<QString>& error,
                       const std::optional<QString>& stack_trace) {
  // A call from another thread is posted again with copies of its arguments and runs later on the
  // collector's thread.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [=, this] { log(level, message, tag, error, stack_trace); }, Qt::QueuedConnection);
    return;
  }
  if (listener_) listener_(level, tag, message);
  const QString line = formatLine(clock_(), level, tag, message);
  const bool loud = level != Level::info;
  // Before collection is on, only warnings and errors reach the console, and without error detail.
  if (!collecting_) {
    if (loud) console_(line);
    return;
  }
  // A stack trace belongs to its error: without an error object it is left out.
  if (loud) {
    console_(line);
    if (error) {
      console_(QStringLiteral("Error detail: ") + *error);
      if (stack_trace) console_(QStringLiteral("Stack trace:\n") + *stack_trace);
    }
  }
  // has_sink_ is off until the file opens and again after it is lost, so no entries are queued in
  // those periods.
  if (has_sink_) {
    QString entry = line;
    if (error) {
      entry += QStringLiteral("\n错误详情: ") + *error;
      if (stack_trace) entry += QStringLiteral("\n堆栈信息:\n") + *stack_trace;
    }
    queue_.push_back(std::move(entry));
  }
  // An error flushes promptly. Other lines wait for the timer or for the queue to pass
  // queue_trigger, which is 51 entries with the default of 50.
  if (queue_.size() > settings_.queue_trigger || level == Level::error) scheduleFlush();
}

void LogCollector::scheduleFlush() {
  // Many triggers within one event-loop turn post a single flush.
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        flush_scheduled_ = false;
        flush();
      },
      Qt::QueuedConnection);
}

void LogCollector::flush() {
  // Only one batch is in flight at a time; a flush that finds one running returns and leaves the
  // queue for the timer or the next trigger.
  if (flushing_ || !has_sink_ || queue_.empty() || !path_) return;
  flushing_ = true;
  QByteArray batch;
  // Takes at most batch_size entries, oldest first; with 250 queued and the default of 100, 150
  // remain for later flushes.
  for (std::size_t n = 0; n < settings_.batch_size && !queue_.empty(); ++n) {
    batch += queue_.front().toUtf8();
    batch += '\n';
    queue_.pop_front();
  }
  LogFile* file = file_.get();
  worker_.run(
      this,
      [file, batch, path = *path_] {
        if (file->append(batch)) return FlushOutcome::written;
        file->close();
        return file->open(path) ? FlushOutcome::reopened : FlushOutcome::lost;
      },
      [this](FlushOutcome outcome) {
        // The batch is lost in every failing case; after a failed reopen the file is given
        // up for the rest of the run.
        if (outcome == FlushOutcome::lost) {
          // Turning has_sink_ off stops log() from queueing, while collecting_ stays on so the
          // console still receives loud lines with their detail.
          has_sink_ = false;
          path_.reset();
          queue_.clear();
        }
        flushing_ = false;
      });
}

void LogCollector::enableCollection(std::function<void(bool)> done) {
  if (collecting_) {
    if (done) done(true);
    return;
  }
  // Calls made while the file is opening only add their callbacks; all waiters hear the single
  // result.
  if (done) enable_waiters_.push_back(std::move(done));
  if (enabling_) return;
  enabling_ = true;
  // Without setBaseDirectory, the log goes next to the application's executable.
  const QString base = base_dir_ ? *base_dir_ : QCoreApplication::applicationDirPath();
  const QString logs = base + QStringLiteral("/logs");
  const QString path = logs + QStringLiteral("/vornvpn.log");
  struct Opened {
    bool ok = false;
    QString failure;
  };
  LogFile* file = file_.get();
  worker_.run(
      this,
      [file, logs, path] {
        if (auto dir = ensurePrivateDirectory(logs); !dir) {
          return Opened{false, QStringLiteral("Logger init error: ") + dir.error()};
        }
        if (auto opened = file->open(path); !opened) {
          return Opened{false, QStringLiteral("Log file write failed: ") + opened.error()};
        }
        return Opened{true, {}};
      },
      [this, path](Opened opened) { finishEnable(opened.ok, path, opened.failure); });
}

void LogCollector::finishEnable(bool ok, const QString& path, const QString& failure) {
  enabling_ = false;
  if (ok) {
    path_ = path;
    has_sink_ = true;
    // The guard keeps the periodic timer from being started a second time.
    if (!timer_.isActive()) {
      timer_.start();
      ++timer_starts_;
    }
    collecting_ = true;
    // Logged after collecting_ is set, so this line is itself queued for the file.
    log(Level::info, QStringLiteral("Log collection enabled by user"), QStringLiteral("DIAG"));
  } else {
    console_(failure);
    // collecting_ stays off after a failure, so a later enableCollection tries again.
    path_.reset();
  }
  auto waiters = std::exchange(enable_waiters_, {});
  for (auto& waiter : waiters) waiter(ok);
}

void LogCollector::readContent(std::function<void(QString)> done) {
  // Hands the next batch to the worker first. flush() passes on at most one batch, and nothing
  // while another batch is in flight.
  flush();
  if (!path_) {
    // Posted rather than called directly, so done always runs after readContent returns.
    QMetaObject::invokeMethod(this, [done = std::move(done)] { done(QString()); }, Qt::QueuedConnection);
    return;
  }
  // The worker runs jobs in order, so the read sees the batch that flush() just handed it.
  worker_.run(
      this, [path = *path_, cap = settings_.max_content_bytes] { return readTail(path, cap); },
      std::move(done));
}

}  // namespace vorn::ui
