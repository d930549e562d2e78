// Time limits for one HTTP exchange, by phase: connecting (TCP, TLS and sending the request,
// again after each redirect), waiting for the response head, and receiving the body (a limit
// on the whole body, or on each silence within it for long downloads). At a limit the reply
// is aborted and `expired()` names the phase.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

class QNetworkReply;

namespace vorn::ui {

struct ReplyLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds head{30000};
  std::chrono::milliseconds body{30000};
  // true: `body` limits each pause between received bytes, not the whole body.
  bool body_is_idle_limit = false;
};

class ReplyTimers : public QObject {
 public:
  enum class Phase { connecting, waiting, receiving };

  ReplyTimers(QNetworkReply* reply, ReplyLimits limits);

  // "connecting", "waiting for the response" or "receiving the body" once a limit has passed.
  const std::optional<QString>& expired() const { return expired_; }
  // The phase whose limit passed.
  std::optional<Phase> expiredPhase() const { return expired_phase_; }

 private:
  void arm(std::chrono::milliseconds limit, Phase phase);

  QNetworkReply* reply_;
  ReplyLimits limits_;
  QTimer timer_;
  Phase phase_ = Phase::connecting;
  std::optional<QString> expired_;
  std::optional<Phase> expired_phase_;
};

}  // namespace vorn::ui
