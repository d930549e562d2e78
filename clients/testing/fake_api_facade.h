// The API facade with the configuration and node list held in memory, every call recorded,
// and the support registration answered by the test (or at once with a set reply).
#pragma once

#include <QPointer>
#include <QStringList>
#include <deque>

#include "pages/core/api_facade.h"

namespace vorn::ui::testing {

class FakeApiFacade final : public ApiFacade {
  Q_OBJECT

 public:
  using ApiFacade::ApiFacade;

  const std::optional<vorn::ClientConfigResponse>& config() override { return config_; }
  const std::optional<vorn::VpnNodesResponse>& nodes() override { return nodes_; }

  void onForeground() override { calls_.append(QStringLiteral("onForeground")); }
  void notifyNetworkChange() override { calls_.append(QStringLiteral("notifyNetworkChange")); }
  void requestSpeedTest() override { calls_.append(QStringLiteral("requestSpeedTest")); }
  void updateVpnStatus(bool connected, const QString& ip, const QString& country, const QString& name) override;
  void sendStatisticsOnce() override { calls_.append(QStringLiteral("sendStatisticsOnce")); }
  void dispose() override { calls_.append(QStringLiteral("dispose")); }
  void chatRegister(QObject* context, RegisterDone done) override;

  // Pushes.
  void setConfig(std::optional<vorn::ClientConfigResponse> config);
  void setNodes(std::optional<vorn::VpnNodesResponse> nodes);
  void pushChat() { emit chatPush(); }

  // Registration replies: with an automatic reply set, every call is answered in the next
  // event; without one, calls wait until `answerRegister`.
  void setAutomaticRegisterReply(std::optional<Result<vorn::ChatRegisterResponse, ApiError>> reply) {
    automatic_ = std::move(reply);
  }
  int pendingRegisters() const { return static_cast<int>(pending_.size()); }
  // Answers the oldest waiting call.
  void answerRegister(Result<vorn::ChatRegisterResponse, ApiError> reply);

  const QStringList& calls() const { return calls_; }
  int count(const QString& call) const { return static_cast<int>(calls_.count(call)); }
  void clearCalls() { calls_.clear(); }

 private:
  struct Pending {
    QPointer<QObject> context;
    RegisterDone done;
  };

  std::optional<vorn::ClientConfigResponse> config_;
  std::optional<vorn::VpnNodesResponse> nodes_;
  std::optional<Result<vorn::ChatRegisterResponse, ApiError>> automatic_;
  std::deque<Pending> pending_;
  QStringList calls_;
};

// A registration reply of a registered user with these unread counts.
vorn::ChatRegisterResponse registered(qint64 privateUnread, qint64 replyUnread = 0);

}  // namespace vorn::ui::testing
