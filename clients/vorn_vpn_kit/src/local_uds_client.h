// The UI's end of the local socket to the API service: length-framed envelopes both ways,
// replies matched to their requests by request id, pushes handed to the owner, a LOCAL_PING
// keepalive, and a reconnect ladder that, as a last resort, asks the owner to start the
// service again. Everything runs on the UI's event loop; every completion is delivered from
// the event loop too, never inside the call that caused it.
#pragma once

#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"
#include "vorn/wire/frame.h"
#include "vorn_vpn_kit/src/ipc_client_settings.h"

namespace vorn::ui {

class LocalUDSClient : public QObject {
  Q_OBJECT

 public:
  // A request's outcome: its reply (which may carry an error text, for the caller to judge)
  // or why there is none: "no response", or "message too large: <n> bytes" for a request the
  // service would refuse to read.
  using Outcome = Result<vorn::PbMessage, QString>;
  using OutcomeHandler = std::function<void(Outcome)>;
  using Done = std::function<void(Result<void, QString>)>;

  struct PushHandlers {
    std::function<void(const vorn::VpnNodesResponse&)> vpnNodes;
    std::function<void(const vorn::ClientConfigResponse&)> clientConfig;
    std::function<void(const vorn::ChatPushEvent&)> chatPush;
  };

  static QString noResponse();

  explicit LocalUDSClient(IpcClientSettings settings = {}, QObject* parent = nullptr);
  ~LocalUDSClient() override;

  void setSocketPath(const QString& path) { socket_path_ = path; }
  QString socketPath() const { return socket_path_; }
  void setPushHandlers(PushHandlers handlers) { push_ = std::move(handlers); }
  // Runs after every reconnect (not after the first connection); `done` reports how it went.
  void setOnReconnected(std::function<void(Done done)> callback) { on_reconnected_ = std::move(callback); }
  // Runs once the reconnect ladder has failed 60 times, before its last stage.
  void setOnRestartServer(std::function<void()> callback) { on_restart_server_ = std::move(callback); }

  // The first connection: fails with "IPC connect failed after 20 attempts".
  void connect(Done done);
  // Writes `message` (its request id already set) and hands over its reply.
  void send(const vorn::PbMessage& message, OutcomeHandler done);
  // Writes `message` and forgets it; a message that cannot be written is logged and lost.
  void sendFireAndForget(const vorn::PbMessage& message);
  // "1", "2", ...: every message the UI builds takes the next one, across reconnects.
  QString nextRequestId();
  // Ends the client for good: requests in flight yield no response, nothing reconnects.
  void dispose();

  bool isConnected() const { return connected_; }
  bool isReconnecting() const { return reconnecting_; }
  bool isDisposed() const { return disposed_; }

 signals:
  // The link came up (the first time or again) or went down.
  void connectedChanged(bool connected);

 private:
  struct Plan {
    IpcClientSettings::Attempts attempts;
    QString label;  // put before "reconnected on attempt" and "reconnect attempt"
    bool first = false;
  };

  void runAttempts(Plan plan, int attempt, std::function<void(bool)> done);
  void wait(IpcClientSettings::ms delay, std::function<void(bool cancelled)> then);
  void open(std::function<void(QLocalSocket* socket, QString error)> done);
  void adopt(QLocalSocket* socket);
  void detach(QLocalSocket* socket);
  void onReadable(QLocalSocket* socket);
  void onEnded(QLocalSocket* socket, const QString& error);
  void dropLink(QLocalSocket* socket);
  void handleDisconnect();
  void dispatch(vorn::PbMessage message);
  void handlePush(const vorn::PbMessage& message);
  Result<void, QString> write(const vorn::PbMessage& message);
  void complete(OutcomeHandler handler, Outcome outcome);
  void failPending();
  void startKeepalive();
  void ping();
  void startLadder();

  IpcClientSettings settings_;
  QString socket_path_;
  PushHandlers push_;
  std::function<void(Done)> on_reconnected_;
  std::function<void()> on_restart_server_;

  QLocalSocket* socket_ = nullptr;
  qint64 last_request_id_ = 0;
  std::map<QString, OutcomeHandler> pending_;
  wire::FrameReader reader_{wire::kLocalFrameLimit};
  bool connected_ = false;
  bool disposed_ = false;
  bool reconnecting_ = false;
  QTimer keepalive_;
  QTimer wait_timer_;
  std::function<void(bool)> wait_then_;
};

}  // namespace vorn::ui
