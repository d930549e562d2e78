#include "pages/disconnect_waiter.h"

#include "pages/core/vpn_control.h"

namespace vorn::ui {

DisconnectWaiter::DisconnectWaiter(VpnControl& vpn, QObject* parent) : QObject(parent), vpn_(vpn) {
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, [this] { finish(false); });
}

void DisconnectWaiter::wait(std::chrono::milliseconds limit, std::function<void(bool)> done) {
  cancel();
  if (vpn_.vpnStatus() == VpnStatus::disconnected) {
    done(true);
    return;
  }
  done_ = std::move(done);
  // The answer goes out after the status change has reached every watcher: a caller that
  // connects at once would otherwise change the status in the middle of that change.
  watch_ = connect(&vpn_, &VpnControl::vpnStatusChanged, this, [this] {
    if (vpn_.vpnStatus() == VpnStatus::disconnected) {
      QMetaObject::invokeMethod(
          this, [this, generation = generation_] { if (generation == generation_) finish(true); },
          Qt::QueuedConnection);
    }
  });
  deadline_.start(limit);
}

void DisconnectWaiter::cancel() {
  ++generation_;
  deadline_.stop();
  disconnect(watch_);
  done_ = nullptr;
}

void DisconnectWaiter::finish(bool disconnected) {
  auto done = std::move(done_);
  cancel();
  if (done) done(disconnected);
}

}  // namespace vorn::ui
