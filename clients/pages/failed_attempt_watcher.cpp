/*
 * Follows the VPN control signals with two slots: onStatus tracks transitions against previous_,
 * and onError sends each pair to the pending drop, the open attempt, or an immediate verdict.
 * Verdicts run from queued calls, judge and judgeDrop, so pairs published in the same turn land
 * first; each rechecks the status when it runs, since it may have moved on.
 */
#include "pages/failed_attempt_watcher.h"

namespace vorn::ui {

// A pair without a type is no failure either.
bool endedWithFailure(const VpnError& error) {
  return error.type && *error.type != QLatin1String("None") && *error.type != QLatin1String("ServiceStopRequest");
}

FailedAttemptWatcher::FailedAttemptWatcher(VpnControl& vpn, Verdict verdict, DropVerdict dropped, QObject* parent)
    : QObject(parent), vpn_(vpn), verdict_(std::move(verdict)), dropped_(std::move(dropped)) {}

void FailedAttemptWatcher::start() {
  // Drops earlier connections first, so a second start does not connect twice; the status and pair
  // read next are the baseline for onStatus and for the news check in onError.
  stop();
  previous_ = vpn_.vpnStatus();
  last_pair_ = vpn_.vpnError();
  connections_ = {connect(&vpn_, &VpnControl::vpnStatusChanged, this, &FailedAttemptWatcher::onStatus),
                  connect(&vpn_, &VpnControl::vpnErrorChanged, this, &FailedAttemptWatcher::onError)};
  if (last_pair_.type && previous_ == VpnStatus::disconnected) verdict_(last_pair_);
}

void FailedAttemptWatcher::stop() {
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  attempt_.reset();
  drop_.reset();
}

void FailedAttemptWatcher::onStatus() {
  const VpnStatus current = vpn_.vpnStatus();
  const VpnStatus previous = previous_;
  previous_ = current;
  // Disconnecting counts as up, so a stop the user asked for still reaches the drop verdict.
  const bool wasUp = previous == VpnStatus::connected || previous == VpnStatus::disconnecting;
  if (wasUp && current == VpnStatus::disconnected && drop_) {
    // Only a pair that came while the stop was under way survives into disconnecting.
    drop_asked_ = previous == VpnStatus::disconnecting;
    // Queued: judgeDrop runs after this turn and only if the status still reads disconnected and
    // drop_ is still set.
    QMetaObject::invokeMethod(this, &FailedAttemptWatcher::judgeDrop, Qt::QueuedConnection);
  } else if (current != VpnStatus::connected) {
    // Also on the way into disconnecting: what was reported before the stop is not its end.
    drop_.reset();
  }
  // An attempt opens only on disconnected to connecting; reaching connected discards it without a
  // verdict.
  if (previous == VpnStatus::disconnected && current == VpnStatus::connecting) {
    attempt_ = Attempt{};
  } else if (current == VpnStatus::connected) {
    attempt_.reset();
  } else if (current == VpnStatus::disconnected && attempt_ && !attempt_->ended) {
    attempt_->ended = true;
    judgeLater();
  }
}

void FailedAttemptWatcher::onError() {
  const VpnError error = vpn_.vpnError();
  // Compared with the pair before this one, before last_pair_ is replaced.
  const bool news = error != last_pair_;
  last_pair_ = error;
  if (error.type && vpn_.vpnStatus() == VpnStatus::connected) {
    drop_ = error;
    return;
  }
  if (vpn_.vpnStatus() == VpnStatus::disconnecting) {
    if (error.type) drop_ = error;
    else drop_.reset();
    return;
  }
  if (!attempt_) {
    // Outside an attempt only a new typed pair while disconnected gets a verdict; a repeat of the
    // last pair gets none.
    if (news && error.type && vpn_.vpnStatus() == VpnStatus::disconnected) verdict_(error);
    return;
  }
  // After the verdict, further pairs of the same attempt are ignored until a new attempt opens.
  if (attempt_->judged) return;
  // A pair without a type clears nothing: "Disconnected" may follow a failure report
  // as a plain status report.
  if (!error.type) return;
  attempt_->error = error;
  if (attempt_->ended) judgeLater();
}

void FailedAttemptWatcher::judgeLater() {
  // Several calls in one turn queue a single judge.
  if (judging_) return;
  judging_ = true;
  QMetaObject::invokeMethod(this, &FailedAttemptWatcher::judge, Qt::QueuedConnection);
}

void FailedAttemptWatcher::judge() {
  judging_ = false;
  if (!attempt_ || !attempt_->ended || attempt_->judged || !attempt_->error) return;
  if (vpn_.vpnStatus() != VpnStatus::disconnected) return;
  // Marked before the verdict runs so the attempt is never judged twice.
  attempt_->judged = true;
  verdict_(*attempt_->error);
}

void FailedAttemptWatcher::judgeDrop() {
  if (!drop_ || vpn_.vpnStatus() != VpnStatus::disconnected) return;
  const VpnError error = *drop_;
  // Cleared before the callback so the drop gets one verdict.
  drop_.reset();
  dropped_(error, drop_asked_);
}

}  // namespace vorn::ui
