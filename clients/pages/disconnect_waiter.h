// Waits until VPN control reports disconnected, for at most a limit. It listens for the
// status change instead of polling, so it answers as soon as the tunnel has stopped; a
// tunnel that never stops ends the wait at the limit instead of holding the caller forever.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vorn::ui {

class VpnControl;

class DisconnectWaiter : public QObject {
  Q_OBJECT

 public:
  explicit DisconnectWaiter(VpnControl& vpn, QObject* parent = nullptr);

  // `done(true)` once the status is disconnected (at once when it already is), or
  // `done(false)` after `limit`. A wait still running is abandoned without an answer.
  void wait(std::chrono::milliseconds limit, std::function<void(bool)> done);
  void cancel();
  bool waiting() const { return static_cast<bool>(done_); }

 private:
  void finish(bool disconnected);

  VpnControl& vpn_;
  QTimer deadline_;
  QMetaObject::Connection watch_;
  std::function<void(bool)> done_;
  std::uint64_t generation_ = 0;
};

}  // namespace vorn::ui
