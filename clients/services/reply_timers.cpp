#include "services/reply_timers.h"

#include <QNetworkReply>

namespace vorn::ui {

ReplyTimers::ReplyTimers(QNetworkReply* reply, ReplyLimits limits)
    : QObject(reply), reply_(reply), limits_(limits) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    expired_ = phase_;
    reply_->abort();
  });
  const QString connecting = QStringLiteral("connecting");
  const QString waiting = QStringLiteral("waiting for the response");
  const QString receiving = QStringLiteral("receiving the body");
  connect(reply, &QNetworkReply::redirected, this, [this, connecting] { arm(limits_.connect, connecting); });
  connect(reply, &QNetworkReply::requestSent, this, [this, waiting] { arm(limits_.head, waiting); });
  connect(reply, &QNetworkReply::metaDataChanged, this, [this, receiving] {
    if (phase_ != receiving) arm(limits_.body, receiving);
  });
  connect(reply, &QNetworkReply::readyRead, this, [this, receiving] {
    if (phase_ != receiving) {
      arm(limits_.body, receiving);
    } else if (limits_.body_is_idle_limit) {
      timer_.start(limits_.body);
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this] { timer_.stop(); });
  arm(limits_.connect, connecting);
}

void ReplyTimers::arm(std::chrono::milliseconds limit, const QString& phase) {
  phase_ = phase;
  timer_.start(limit);
}

}  // namespace vorn::ui
