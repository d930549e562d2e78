// Hands work from background threads to the thread that created the handoff (the main
// thread), for as long as the handoff lives: work posted after its destruction, or still
// queued at that time, is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

namespace vorn::vpn_kit {

class MainThreadHandoff {
 public:
  MainThreadHandoff() : state_(std::make_shared<State>()) { state_->target = new QObject; }
  ~MainThreadHandoff() {
    std::lock_guard lock(state_->mutex);
    // Deleting the target discards the calls posted to it and not yet run.
    delete state_->target;
    state_->target = nullptr;
  }
  MainThreadHandoff(const MainThreadHandoff&) = delete;
  MainThreadHandoff& operator=(const MainThreadHandoff&) = delete;

  // A function any thread may call, at any time, to run `work` on the main thread.
  using Poster = std::function<void(std::function<void()> work)>;
  Poster poster() const {
    return [state = state_](std::function<void()> work) { state->post(std::move(work)); };
  }
  void post(std::function<void()> work) const { state_->post(std::move(work)); }

 private:
  struct State {
    std::mutex mutex;
    QObject* target = nullptr;
    void post(std::function<void()> work) {
      std::lock_guard lock(mutex);
      if (target) QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorn::vpn_kit
