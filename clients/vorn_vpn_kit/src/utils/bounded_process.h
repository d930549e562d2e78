// A system tool run on the UI thread's event loop with a time limit: started directly (no
// shell), found through the executable search path, with standard input closed and the
// process's environment. At the limit the tool and everything it started are killed (it
// runs as the leader of a process group of its own) and reaped before the caller hears of
// it, so nothing is left running. Output beyond a cap is read and thrown away, so a chatty
// tool cannot fill memory.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace vorn::ui {

struct BoundedProcessLimits {
  std::chrono::milliseconds time{10000};
  qsizetype output_bytes = 256 * 1024;  // per stream
};

struct ProcessOutcome {
  enum class Kind { finished, failedToStart, timedOut };
  Kind kind = Kind::failedToStart;
  int exitCode = -1;     // finished: the exit status (-1 when a signal ended it)
  QByteArray out;        // at most the cap
  QByteArray err;
  bool outCut = false;   // more came than the cap
  bool errCut = false;
  QString error;         // failedToStart and timedOut: what went wrong

  bool succeeded() const { return kind == Kind::finished && exitCode == 0; }
};

// Runs `program` with `arguments`; `done` runs later on `context`'s thread (not at all when
// `context` is gone by then).
void runBoundedProcess(const QString& program, const QStringList& arguments, BoundedProcessLimits limits,
                       QObject* context, std::function<void(ProcessOutcome)> done);

}  // namespace vorn::ui
