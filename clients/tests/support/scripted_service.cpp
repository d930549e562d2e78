#include "support/scripted_service.h"

#include <span>

#include "vorn/wire/codec.h"
#include "vorn/wire/message_type.h"

namespace vorn::ui::test {

ScriptedService::ScriptedService(QString path) : path_(std::move(path)) {
  QObject::connect(&server_, &QLocalServer::newConnection, this, &ScriptedService::onConnection);
}

ScriptedService::~ScriptedService() {
  if (current_) current_->abort();
  server_.close();
}

bool ScriptedService::listen() {
  // Removes any socket file left at the path, so listening there does not fail because of it.
  QLocalServer::removeServer(path_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  return server_.listen(path_);
}

void ScriptedService::stopListening() {
  server_.close();
}

void ScriptedService::dropConnection() {
  if (current_) {
    current_->abort();
    current_->deleteLater();
    current_ = nullptr;
  }
}

void ScriptedService::onConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // One UI at a time: a newer connection replaces the older one.
    dropConnection();
    current_ = socket;
    ++connections_;
    // A fresh reader, so a partial frame from the dropped connection never runs into this
    // connection's bytes.
    reader_ = wire::FrameReader(wire::kLocalFrameLimit);
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
  }
}

void ScriptedService::onReadable(QLocalSocket* socket) {
  // Sockets that were replaced earlier may still signal; only the current one is read.
  if (socket != current_) return;
  const QByteArray bytes = socket->readAll();
  reader_.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
  while (socket == current_) {
    auto body = reader_.next();
    // A result that is empty or holds no body ends this pass until the next readyRead.
    if (!body || !body->has_value()) return;
    auto message = wire::decode_envelope(**body);
    // An envelope that fails to decode is skipped, with no record and no reply.
    if (!message) continue;
    received_.push_back(*message);
    if (onMessage) onMessage(*message);
    // onMessage may have dropped the connection; in that case the frames still buffered are left
    // unread.
    if (socket != current_) return;
    std::optional<vorn::PbMessage> reply;
    if (answer) {
      reply = answer(*message);
    } else if (wire::known_type(*message) != vorn::LOCAL_PING || answerPings) {
      reply = bareReply(*message);
    }
    if (reply && socket == current_) sendFrame(*reply);
  }
}

vorn::PbMessage ScriptedService::bareReply(const vorn::PbMessage& request) {
  vorn::PbMessage reply;
  reply.set_type(request.type());
  reply.set_request_id(request.request_id());
  return reply;
}

QByteArray ScriptedService::frame(const vorn::PbMessage& message) {
  // No size limit is applied, so tests can send frames larger than the reader's local limit.
  auto bytes = wire::encode_frame(message, wire::kNoLimit);
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

void ScriptedService::sendRaw(const QByteArray& bytes) {
  if (!current_) return;
  current_->write(bytes);
  current_->flush();
}

void ScriptedService::sendFrame(const vorn::PbMessage& message) {
  sendRaw(frame(message));
}

std::vector<vorn::PbMessage> ScriptedService::receivedOf(vorn::MessageType type) const {
  std::vector<vorn::PbMessage> out;
  for (const auto& m : received_) {
    if (m.type() == type) out.push_back(m);
  }
  return out;
}

}  // namespace vorn::ui::test
