// File work of one component, off the UI thread and one job at a time: jobs run in the
// order they were given on one background thread, and each result is handed back on the
// thread of a context object. The owner keeps the worker as a member, so its destructor
// waits for the running job before the context object goes.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <utility>

namespace vorn::ui {

class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Runs `work` in the background, then `done` with its result on `context`'s thread (not
  // at all when `context` is gone by then).
  template <class Work, class Done>
  void run(QObject* context, Work work, Done done) {
    using R = std::invoke_result_t<Work&>;
    // QThreadPool wants a copyable function; the shared state carries move-only parts.
    auto job = std::make_shared<std::pair<Work, Done>>(std::move(work), std::move(done));
    pool_.start([context, job] {
      auto result = std::make_shared<R>(job->first());
      QMetaObject::invokeMethod(
          context, [job, result] { job->second(std::move(*result)); }, Qt::QueuedConnection);
    });
  }

  // Runs `work` in the background without a result.
  void post(std::function<void()> work);

  // Blocks until every job given so far has run (their results are still only posted).
  void waitForIdle();

 private:
  QThreadPool pool_;
};

}  // namespace vorn::ui
