// Decides when a failed connect attempt gets its error dialog. VPN control publishes the
// error pair and the status separately and in an order that depends on where the start
// failed: the host reports the pair while the status still reads connecting, a failure in
// the UI sets disconnected first and then publishes two pairs. Watching the pair alone
// (show a dialog for a pair that arrives while disconnected) missed every host failure and
// showed two dialogs for a UI failure. So an attempt is followed from disconnected through
// connecting: when it ends in disconnected without having connected, the attempt's last
// error pair is judged once, after the current event-loop turn, when all pairs published
// together with the end have arrived; a pair that only arrives later (before a new attempt)
// is judged when it comes. Each attempt gets at most one verdict.
//
// Outside an attempt a pair is judged as it arrives when the status already reads
// disconnected: the pair present when the watcher starts (once), and a new pair later, such
// as one the host reports after a stop. A pair that repeats the one before it is no news.
//
// A tunnel that was connected and ends with an error (the host reports the pair while the
// status still reads connected, then disconnected: the tunnel's interface went away, its
// engine ended) is no failed attempt: it gets a verdict of its own, once, after the event-loop
// turn in which the status reads disconnected. So does a stop the user asked for (disconnecting
// in between) when the host ends it with an error: a stop that could not put the network
// settings back must not look like a clean one. Only a pair that arrives after the stop was
// asked for counts; a later pair without a type (the plain "Disconnected" that follows a stop
// request the UI could not hand over) clears it, and a clean stop gets no verdict.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "pages/core/vpn_control.h"

namespace vorn::ui {

// Whether a tunnel that ended with `error` failed in a way its user is told of: an error type
// other than "None" and "ServiceStopRequest" (a stop by request).
bool endedWithFailure(const VpnError& error);

class FailedAttemptWatcher : public QObject {
  Q_OBJECT

 public:
  // Runs with the attempt's last error pair that carries a type ...
  using Verdict = std::function<void(const VpnError&)>;
  // ... or with the dropped tunnel's, and whether it ended at a stop the user asked for.
  using DropVerdict = std::function<void(const VpnError&, bool stopAsked)>;

  FailedAttemptWatcher(VpnControl& vpn, Verdict verdict, DropVerdict dropped, QObject* parent = nullptr);

  // Judges at once a pair that is present while the status reads disconnected.
  void start();
  void stop();

 private:
  struct Attempt {
    bool ended = false;    // reached disconnected without connecting
    bool judged = false;   // the verdict has run
    std::optional<VpnError> error;
  };

  void onStatus();
  void onError();
  void judgeLater();
  void judge();
  void judgeDrop();

  VpnControl& vpn_;
  Verdict verdict_;
  DropVerdict dropped_;
  // The pair the host reported while the tunnel was connected or being stopped, until the
  // status tells whether the tunnel ended with it.
  std::optional<VpnError> drop_;
  bool drop_asked_ = false;  // it ended a stop the user asked for
  VpnStatus previous_ = VpnStatus::disconnected;
  VpnError last_pair_;
  std::optional<Attempt> attempt_;
  bool judging_ = false;
  QList<QMetaObject::Connection> connections_;
};

}  // namespace vorn::ui
