/*
 * One single-shot timer is re-armed with a new limit each time the reply's signals move the
 * exchange to the next phase. At expiry the phase is recorded and the reply is aborted. The object
 * is a child of the reply, so it is destroyed with it.
 */
#include "services/reply_timers.h"

#include <QNetworkReply>

namespace vorn::ui {
namespace {

QString phaseText(ReplyTimers::Phase phase) {
  switch (phase) {
    case ReplyTimers::Phase::connecting: return QStringLiteral("connecting");
    case ReplyTimers::Phase::waiting: return QStringLiteral("waiting for the response");
    case ReplyTimers::Phase::receiving: return QStringLiteral("receiving the body");
  }
  return {};
}

}  // namespace

ReplyTimers::ReplyTimers(QNetworkReply* reply, ReplyLimits limits)
    : QObject(reply), reply_(reply), limits_(limits) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Recorded before the abort, so handlers of the reply's end can tell a timeout from other
    // errors.
    expired_phase_ = phase_;
    expired_ = phaseText(phase_);
    reply_->abort();
  });
  // Each redirect is a new connection, so the connect limit starts over.
  connect(reply, &QNetworkReply::redirected, this, [this] { arm(limits_.connect, Phase::connecting); });
  connect(reply, &QNetworkReply::requestSent, this, [this] { arm(limits_.head, Phase::waiting); });
  // Metadata can change more than once. Only the first change moves to receiving, so a whole-body
  // limit is not restarted.
  connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
    if (phase_ != Phase::receiving) arm(limits_.body, Phase::receiving);
  });
  connect(reply, &QNetworkReply::readyRead, this, [this] {
    if (phase_ != Phase::receiving) {
      arm(limits_.body, Phase::receiving);
    } else if (limits_.body_is_idle_limit) {
      // As an idle limit, each chunk restarts the full body limit. As a whole-body limit, chunks
      // leave the running timer alone.
      timer_.start(limits_.body);
    }
  });
  // Stopping here means a finished reply is never aborted later.
  connect(reply, &QNetworkReply::finished, this, [this] { timer_.stop(); });
  // The connect limit runs from construction, so the object should be made right after the request
  // is sent.
  arm(limits_.connect, Phase::connecting);
}

void ReplyTimers::arm(std::chrono::milliseconds limit, Phase phase) {
  phase_ = phase;
  timer_.start(limit);
}

}  // namespace vorn::ui
