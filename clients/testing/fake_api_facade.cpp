/*
 * Records each facade call as a text in calls_ and queues support registrations, answered first
 * in, first out by the test or by a set automatic reply.
 */
#include "testing/fake_api_facade.h"

#include <QTimer>

namespace vorn::ui::testing {

void FakeApiFacade::updateVpnStatus(bool connected, const QString& ip, const QString& country, const QString& name) {
  calls_.append(connected ? QStringLiteral("updateVpnStatus:true,%1,%2,%3").arg(ip, country, name)
                          : QStringLiteral("updateVpnStatus:false"));
}

void FakeApiFacade::chatRegister(QObject* context, RegisterDone done) {
  calls_.append(QStringLiteral("chatRegister"));
  pending_.push_back({context, std::move(done)});
  if (automatic_) {
    // The reply is copied now and answers the oldest waiting call, which need not be this one.
    QTimer::singleShot(0, this, [this, reply = *automatic_] { answerRegister(reply); });
  }
}

void FakeApiFacade::answerRegister(Result<vorn::ChatRegisterResponse, ApiError> reply) {
  if (pending_.empty()) return;
  Pending call = std::move(pending_.front());
  pending_.pop_front();
  // The call leaves the queue even when its context is gone; the reply is then dropped.
  if (call.context) call.done(std::move(reply));
}

void FakeApiFacade::setConfig(std::optional<vorn::ClientConfigResponse> config) {
  config_ = std::move(config);
  // Emits even when the value is unchanged or empty.
  emit configChanged();
}

void FakeApiFacade::setNodes(std::optional<vorn::VpnNodesResponse> nodes) {
  nodes_ = std::move(nodes);
  emit nodesChanged();
}

vorn::ChatRegisterResponse registered(qint64 privateUnread, qint64 replyUnread) {
  vorn::ChatRegisterResponse reply;
  reply.set_already_registered(true);
  reply.set_private_unread_count(privateUnread);
  reply.set_reply_unread_count(replyUnread);
  return reply;
}

}  // namespace vorn::ui::testing
