/*
 * Runs one external tool per call under a time limit and an output cap, then reports a
 * ProcessOutcome on the caller's context. runBoundedProcess allocates a BoundedRun and starts it.
 * The run wires QProcess signals so that take() drains output into capped per-stream buffers, and
 * a single-shot timer triggers kill(). Either a start failure or the finished signal leads to
 * finish(), which posts done to the context and deletes the run. The finished_ flag makes finish()
 * act once, so done is delivered at most once even if several signals end the run.
 */
#include "vorn_vpn_kit/src/utils/bounded_process.h"

#include <signal.h>
#include <unistd.h>

#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <memory>

namespace vorn::ui {
namespace {

// One run: owns the process and deletes itself once the caller has heard the outcome.
class BoundedRun : public QObject {
 public:
  BoundedRun(BoundedProcessLimits limits, QObject* context, std::function<void(ProcessOutcome)> done)
      : limits_(limits), context_(context), done_(std::move(done)) {}

  void start(const QString& program, const QStringList& arguments) {
    // A name without a slash is resolved through the executable search path.
    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
      outcome_.error = QStringLiteral("%1: command not found").arg(program);
      // The outcome keeps its default failedToStart kind. finish is deferred, so done never runs
      // before runBoundedProcess returns.
      return finishLater();
    }
    process_.setProgram(path);
    process_.setArguments(arguments);
    process_.setStandardInputFile(QProcess::nullDevice());
    // A group of its own, so that the limit reaches whatever the tool started too.
    process_.setChildProcessModifier([] { ::setpgid(0, 0); });
    connect(&process_, &QProcess::readyReadStandardOutput, this, [this] {
      take(QProcess::StandardOutput, outcome_.out, outcome_.outCut);
    });
    connect(&process_, &QProcess::readyReadStandardError, this, [this] {
      take(QProcess::StandardError, outcome_.err, outcome_.errCut);
    });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      // Other errors, such as a crash or the kill at the time limit, are followed by finished,
      // which completes the run; only a start failure is handled here.
      if (error != QProcess::FailedToStart) return;
      outcome_.error = process_.errorString();
      finish();
    });
    connect(&process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      // Drains whatever arrived after the last readyRead signal before the outcome is reported.
      take(QProcess::StandardOutput, outcome_.out, outcome_.outCut);
      take(QProcess::StandardError, outcome_.err, outcome_.errCut);
      // After a timeout, kill() has already set the kind and error, so exitCode stays -1.
      if (!timed_out_) {
        outcome_.kind = ProcessOutcome::Kind::finished;
        // A crash exit reports -1 whatever code QProcess gives.
        outcome_.exitCode = status == QProcess::NormalExit ? code : -1;
      }
      finish();
    });
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { kill(); });
    timer_.start(limits_.time);
    process_.start();
  }

 private:
  // Reads everything pending on the channel but keeps only what fits under the per-stream cap, and
  // sets cut when anything is dropped. Example: cap 10, 8 bytes held, chunk of 5: room is 2, two
  // bytes are appended and cut becomes true. Once the buffer is full, room is 0 or less and
  // nothing more is appended.
  void take(QProcess::ProcessChannel channel, QByteArray& into, bool& cut) {
    process_.setReadChannel(channel);
    const QByteArray chunk = process_.readAll();
    const qsizetype room = limits_.output_bytes - into.size();
    if (chunk.size() > room) cut = true;
    into.append(chunk.left(std::max<qsizetype>(room, 0)));
  }

  void kill() {
    timed_out_ = true;
    outcome_.kind = ProcessOutcome::Kind::timedOut;
    outcome_.error = QStringLiteral("timed out after %1 ms").arg(limits_.time.count());
    const qint64 pid = process_.processId();
    // A negative pid signals the whole process group the child created with setpgid, so programs
    // the tool started are killed as well.
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    // The process is reaped by QProcess; `finished` completes the run.
    process_.kill();
  }

  void finishLater() {
    QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
  }

  // done is moved into a call posted to the context. If the context is destroyed before that call
  // runs, Qt drops it and done never runs.
  void finish() {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    if (context_ && done_) {
      QMetaObject::invokeMethod(
          context_.data(), [done = std::move(done_), outcome = std::move(outcome_)] { done(outcome); },
          Qt::QueuedConnection);
    }
    // Deferred deletion lets the signal handler that called finish return before the QProcess
    // member is destroyed.
    deleteLater();
  }

  BoundedProcessLimits limits_;
  QPointer<QObject> context_;
  std::function<void(ProcessOutcome)> done_;
  QProcess process_;
  QTimer timer_;
  ProcessOutcome outcome_;
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace

// The run owns itself, and nothing is returned that could cancel it.
void runBoundedProcess(const QString& program, const QStringList& arguments, BoundedProcessLimits limits,
                       QObject* context, std::function<void(ProcessOutcome)> done) {
  auto* run = new BoundedRun(limits, context, std::move(done));
  run->start(program, arguments);
}

}  // namespace vorn::ui
