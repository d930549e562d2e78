// The local service as a script in the test: a QLocalServer on a socket path that reads the
// UI's frames, records the envelopes, answers them through a function the test sets, and
// can send whatever bytes a test needs (split frames, oversized headers, undecodable
// bodies) or drop the connection. Only what the real service never does needs this; the
// rest of the UI core's tests run against the real service.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/wire/frame.h"

namespace vorn::ui::test {

class ScriptedService : public QObject {
  Q_OBJECT

 public:
  // The reply to a message, or none for no reply.
  using Answer = std::function<std::optional<vorn::PbMessage>(const vorn::PbMessage&)>;

  explicit ScriptedService(QString path);
  ~ScriptedService() override;

  bool listen();
  // No new connections (the socket file goes); the current one stays until dropped.
  void stopListening();
  void dropConnection();

  // LOCAL_START and LOCAL_PING get their bare replies, everything else an empty reply of
  // its type and id; `answer`, when set, decides for every message instead.
  Answer answer;
  bool answerPings = true;
  // Runs before `answer` on every message the service reads.
  std::function<void(const vorn::PbMessage&)> onMessage;

  void sendRaw(const QByteArray& bytes);
  void sendFrame(const vorn::PbMessage& message);
  static QByteArray frame(const vorn::PbMessage& message);

  // Every envelope read, in order, over all connections.
  const std::vector<vorn::PbMessage>& received() const { return received_; }
  std::vector<vorn::PbMessage> receivedOf(vorn::MessageType type) const;
  int connections() const { return connections_; }
  bool hasConnection() const { return !current_.isNull(); }

  static vorn::PbMessage bareReply(const vorn::PbMessage& request);

 private:
  void onConnection();
  void onReadable(QLocalSocket* socket);

  QString path_;
  QLocalServer server_;
  QPointer<QLocalSocket> current_;
  wire::FrameReader reader_{wire::kLocalFrameLimit};
  std::vector<vorn::PbMessage> received_;
  int connections_ = 0;
};

}  // namespace vorn::ui::test
