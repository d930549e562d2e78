/*
 * The client end of the local socket to the service. It connects through retry loops, sends framed
 * protobuf envelopes, matches replies to requests by request id and hands messages without an id
 * to the push callbacks. runAttempts drives every loop by chaining wait, open and adopt. Losing an
 * adopted link tears down the socket, fails every pending request with noResponse() and starts a
 * three-stage reconnect ladder, which asks for a server restart before its last stage. Each
 * request outcome is delivered through a queued call, a keepalive ping drops a link that stops
 * answering, and disposed_ stops every loop.
 */
#include "vorn_vpn_kit/src/local_uds_client.h"

#include <QMetaObject>
#include <memory>
#include <span>

#include "vorn/wire/codec.h"
#include "vorn/wire/message_type.h"
#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

const QString kIpc = QStringLiteral("IPC");
const QString kUds = QStringLiteral("UDS");

QString typeName(const vorn::PbMessage& message) {
  return QString::fromUtf8(wire::message_type_to_string(wire::type_number(message)).data());
}

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

QString LocalUDSClient::noResponse() {
  return QStringLiteral("no response");
}

LocalUDSClient::LocalUDSClient(IpcClientSettings settings, QObject* parent)
    : QObject(parent), settings_(settings) {
  keepalive_.setInterval(settings_.ping_interval);
  QObject::connect(&keepalive_, &QTimer::timeout, this, &LocalUDSClient::ping);
  wait_timer_.setSingleShot(true);
  // On timeout the stored continuation receives false (not cancelled). exchange clears it first,
  // so a continuation that starts another wait can store its own.
  QObject::connect(&wait_timer_, &QTimer::timeout, this, [this] {
    if (auto then = std::exchange(wait_then_, {})) then(false);
  });
}

LocalUDSClient::~LocalUDSClient() {
  // The flag is set first, and the socket's signals are then cut, so none reaches this object
  // while it is being destroyed; the socket, a child, goes with it.
  disposed_ = true;
  if (socket_ != nullptr) QObject::disconnect(socket_, nullptr, this, nullptr);
}

QString LocalUDSClient::nextRequestId() {
  // Ids count up as decimal strings; the pre-increment makes the first one "1".
  return QString::number(++last_request_id_);
}

// ---- connecting ------------------------------------------------------------------------------

void LocalUDSClient::connect(Done done) {
  const int tries = settings_.connect.tries;
  // plan.first is set, so a success ends the loop without the reconnect callback. With the
  // defaults (20 tries, 100 ms each), about 2 s of waiting pass before failure is reported.
  runAttempts(Plan{settings_.connect, {}, true}, 1, [this, tries, done = std::move(done)](bool ok) {
    if (ok) return done({});
    if (disposed_) return done(err(QStringLiteral("IPC client disposed")));
    done(err(QStringLiteral("IPC connect failed after %1 attempts").arg(tries)));
  });
}

void LocalUDSClient::runAttempts(Plan plan, int attempt, std::function<void(bool)> done) {
  // Attempts count from 1, and the loop reports false once past the last try or after dispose.
  // Every attempt waits first, so even the first try comes after the plan's delay.
  if (attempt > plan.attempts.tries || disposed_) return done(false);
  wait(plan.attempts.delay, [this, plan, attempt, done = std::move(done)](bool cancelled) mutable {
    if (cancelled || disposed_) return done(false);
    open([this, plan, attempt, done = std::move(done)](QLocalSocket* socket, QString error) mutable {
      // A socket that connects after dispose is thrown away instead of adopted.
      if (socket != nullptr && disposed_) {
        socket->abort();
        socket->deleteLater();
        return done(false);
      }
      if (socket != nullptr) {
        adopt(socket);
        if (plan.first) {
          Logger::i(QStringLiteral("[ipc-client] connected on attempt %1").arg(attempt), kIpc);
          return done(true);
        }
        Logger::i(QStringLiteral("[ipc-client] %1reconnected on attempt %2").arg(plan.label).arg(attempt), kIpc);
        // The ladder ends here, before the re-sent LOCAL_START has been answered: a link that
        // drops while it is awaited must start a ladder of its own.
        done(true);
        // The reconnect callback runs only while the link is still marked connected, and its
        // failure is only logged.
        if (on_reconnected_ && connected_) {
          on_reconnected_([](Result<void, QString> outcome) {
            if (!outcome) Logger::w(QStringLiteral("[ipc-client] onReconnected callback failed: ") + outcome.error(), kIpc);
          });
        }
        return;
      }
      if (plan.first) {
        Logger::w(QStringLiteral("[ipc-client] connect attempt %1 failed: %2").arg(attempt).arg(error), kIpc);
      } else if (attempt % 10 == 0) {
        Logger::w(QStringLiteral("[ipc-client] %1reconnect attempt %2 failed: %3").arg(plan.label).arg(attempt).arg(error),
                  kIpc);
      }
      // This call comes from a queued callback, so each attempt starts on a fresh event-loop turn
      // and the stack does not grow with the attempt count.
      runAttempts(std::move(plan), attempt + 1, std::move(done));
    });
  });
}

void LocalUDSClient::wait(IpcClientSettings::ms delay, std::function<void(bool)> then) {
  // Only one wait is held at a time: a second call replaces the continuation and restarts the
  // single-shot timer.
  wait_then_ = std::move(then);
  wait_timer_.start(delay);
}

void LocalUDSClient::open(std::function<void(QLocalSocket*, QString)> done) {
  auto* socket = new QLocalSocket(this);
  // settled lets finish report once, even when connected is followed by an error or two errors
  // arrive.
  auto settled = std::make_shared<bool>(false);
  // QLocalSocket may report the outcome inside connectToServer; the caller hears it from the
  // event loop.
  auto finish = [this, socket, settled, done = std::move(done)](bool ok) {
    if (std::exchange(*settled, true)) return;
    // Removes these temporary handlers so that adopt can attach its own to the same socket.
    QObject::disconnect(socket, nullptr, this, nullptr);
    QMetaObject::invokeMethod(
        this,
        [socket, ok, done] {
          // A socket that connected but closed before this queued turn counts as a failure, with
          // the text "closed at once".
          if (ok && socket->state() == QLocalSocket::ConnectedState) return done(socket, {});
          const QString error = ok ? QStringLiteral("closed at once") : socket->errorString();
          socket->abort();
          socket->deleteLater();
          done(nullptr, error);
        },
        Qt::QueuedConnection);
  };
  QObject::connect(socket, &QLocalSocket::connected, this, [finish] { finish(true); });
  QObject::connect(socket, &QLocalSocket::errorOccurred, this, [finish] { finish(false); });
  socket->connectToServer(socket_path_);
}

void LocalUDSClient::adopt(QLocalSocket* socket) {
  socket_ = socket;
  connected_ = true;
  reconnecting_ = false;
  // Each link gets a fresh frame reader, so a partial frame left from an earlier socket cannot
  // corrupt the new stream.
  reader_ = wire::FrameReader(wire::kLocalFrameLimit);
  QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
  QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onEnded(socket, {}); });
  QObject::connect(socket, &QLocalSocket::errorOccurred, this, [this, socket](QLocalSocket::LocalSocketError e) {
    // A peer close becomes an empty error, so it is logged as a plain close, like disconnected,
    // rather than as a socket error.
    onEnded(socket, e == QLocalSocket::PeerClosedError ? QString() : socket->errorString());
  });
  startKeepalive();
  emit connectedChanged(true);
  // Bytes that arrived between the connection and now raised no readyRead we could see.
  if (socket->bytesAvailable() > 0) {
    QMetaObject::invokeMethod(this, [this, socket] { onReadable(socket); }, Qt::QueuedConnection);
  }
}

// ---- the link going down ------------------------------------------------------------------

void LocalUDSClient::detach(QLocalSocket* socket) {
  // Disconnecting first keeps abort from re-entering onEnded through disconnected or
  // errorOccurred.
  QObject::disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();
  if (socket_ == socket) socket_ = nullptr;
}

void LocalUDSClient::onEnded(QLocalSocket* socket, const QString& error) {
  // Signals from a socket that was already replaced or detached are ignored, so a stale socket
  // cannot tear down the current link.
  if (socket != socket_) return;
  if (error.isEmpty()) {
    Logger::i(QStringLiteral("[uds-client] socket closed"), kUds);
  } else {
    Logger::w(QStringLiteral("[uds-client] socket error: ") + error, kUds);
  }
  detach(socket);
  handleDisconnect();
}

void LocalUDSClient::dropLink(QLocalSocket* socket) {
  onEnded(socket, {});
}

void LocalUDSClient::handleDisconnect() {
  // The exchange makes connectedChanged(false) fire once, however many paths end the same link.
  const bool was_connected = std::exchange(connected_, false);
  keepalive_.stop();
  reader_ = wire::FrameReader(wire::kLocalFrameLimit);
  failPending();
  if (was_connected) emit connectedChanged(false);
  // A running ladder is not started twice; adopt clears reconnecting_ on success, and the ladder
  // clears it when it gives up or sees dispose.
  if (!disposed_ && !reconnecting_) startLadder();
}

void LocalUDSClient::failPending() {
  // The map is emptied first, then every request still waiting receives noResponse(), delivered
  // asynchronously.
  auto pending = std::exchange(pending_, {});
  for (auto& [id, handler] : pending) complete(std::move(handler), err(noResponse()));
}

// The stages run in order: reconnect, then reconnect_slow, then a server restart request and
// after_restart. With the defaults that is 10 tries at 500 ms, then 50 at 2 s, then 20 at 500 ms,
// and the warning counts 10 + 50 = 60 failed attempts.
void LocalUDSClient::startLadder() {
  reconnecting_ = true;
  auto last_stage = [this] {
    runAttempts(Plan{settings_.after_restart, QStringLiteral("post-restart ")}, 1, [this](bool ok) {
      reconnecting_ = false;
      if (!ok && !disposed_) Logger::w(QStringLiteral("[uds-client] gave up reconnecting"), kUds);
    });
  };
  auto slow_stage = [this, last_stage] {
    runAttempts(Plan{settings_.reconnect_slow, {}}, 1, [this, last_stage](bool ok) {
      if (ok) return;
      if (disposed_) {
        reconnecting_ = false;
        return;
      }
      const int failed = settings_.reconnect.tries + settings_.reconnect_slow.tries;
      Logger::w(QStringLiteral("[uds-client] reconnect failed after %1 attempts, restarting server as fallback").arg(failed),
                kUds);
      if (on_restart_server_) on_restart_server_();
      last_stage();
    });
  };
  runAttempts(Plan{settings_.reconnect, {}}, 1, [this, slow_stage](bool ok) {
    if (ok) return;
    if (disposed_) {
      reconnecting_ = false;
      return;
    }
    slow_stage();
  });
}

void LocalUDSClient::dispose() {
  disposed_ = true;
  keepalive_.stop();
  // A pending wait is cancelled and its continuation receives true on a later turn, so a running
  // attempt loop ends with false instead of hanging.
  if (wait_timer_.isActive()) {
    wait_timer_.stop();
    if (auto then = std::exchange(wait_then_, {})) {
      QMetaObject::invokeMethod(this, [then] { then(true); }, Qt::QueuedConnection);
    }
  }
  if (socket_ != nullptr) detach(socket_);
  const bool was_connected = std::exchange(connected_, false);
  failPending();
  if (was_connected) emit connectedChanged(false);
}

// ---- reading ------------------------------------------------------------------------------

void LocalUDSClient::onReadable(QLocalSocket* socket) {
  if (socket != socket_) return;
  const QByteArray bytes = socket->readAll();
  // Bytes are appended to the reader, which keeps a partial frame until the rest arrives.
  reader_.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
  // A handler may drop the link or dispose the client; the loop then stops at once.
  while (socket == socket_) {
    auto next = reader_.next();
    // A framing error, such as a frame over the local limit, leaves the stream unreadable, so the
    // whole link is dropped and the ladder reconnects.
    if (!next) {
      Logger::w(QStringLiteral("[uds-client] ") + text(next.error().message()), kUds);
      dropLink(socket);
      return;
    }
    // An empty optional means no complete frame is buffered yet; reading resumes on the next
    // readyRead.
    if (!next->has_value()) return;
    auto message = wire::decode_envelope(**next, wire::DecodeMode::keep_unknown);
    if (!message) {
      Logger::w(QStringLiteral("[uds-client] protobuf decode failed: ") + text(message.error().message()), kUds);
      // A frame whose envelope fails to decode is skipped; the framing is still intact, so the
      // frames after it are still read.
      continue;
    }
    dispatch(std::move(*message));
  }
}

void LocalUDSClient::dispatch(vorn::PbMessage message) {
  // A message without a request id is a push; one with an id must match a pending request or it is
  // only logged.
  if (message.request_id().empty()) return handlePush(message);
  const QString id = text(message.request_id());
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    Logger::w(QStringLiteral("[uds-client] no pending request for req_id=") + id, kUds);
    return;
  }
  OutcomeHandler handler = std::move(it->second);
  pending_.erase(it);
  // Ping replies are not logged, which keeps the 10-second keepalive out of the log.
  if (wire::known_type(message) != vorn::LOCAL_PING) {
    if (!message.error().empty()) {
      Logger::w(QStringLiteral("[uds-client] response ERROR: type=%1, req_id=%2, error=%3")
                    .arg(typeName(message), id, text(message.error())),
                kUds);
    } else {
      Logger::i(QStringLiteral("[uds-client] response: type=%1, req_id=%2").arg(typeName(message), id), kUds);
    }
  }
  complete(std::move(handler), std::move(message));
}

void LocalUDSClient::handlePush(const vorn::PbMessage& message) {
  // A push of a known type with another payload (or none) is dropped without a word.
  switch (wire::known_type(message)) {
    case vorn::VPN_NODES:
      if (!message.has_vpn_nodes_response()) return;
      Logger::i(QStringLiteral("[uds-client] push: VPN_NODES (countries=%1)")
                    .arg(message.vpn_nodes_response().nodes_by_country_size()),
                kUds);
      if (push_.vpnNodes) push_.vpnNodes(message.vpn_nodes_response());
      return;
    case vorn::CLIENT_CONFIG:
      if (!message.has_client_config_response()) return;
      Logger::i(QStringLiteral("[uds-client] push: CLIENT_CONFIG"), kUds);
      if (push_.clientConfig) push_.clientConfig(message.client_config_response());
      return;
    case vorn::CHAT_PUSH:
      if (!message.has_chat_push_event()) return;
      Logger::i(QStringLiteral("[uds-client] push: CHAT_PUSH (event_type=%1, room=%2)")
                    .arg(text(message.chat_push_event().event_type()))
                    .arg(message.chat_push_event().room_id()),
                kUds);
      if (push_.chatPush) push_.chatPush(message.chat_push_event());
      return;
    default:
      Logger::w(QStringLiteral("[uds-client] unknown push type: ") + typeName(message), kUds);
      return;
  }
}

// ---- writing ------------------------------------------------------------------------------

void LocalUDSClient::send(const vorn::PbMessage& message, OutcomeHandler done) {
  if (!connected_) {
    Logger::w(QStringLiteral("[uds-client] send failed: not connected"), kUds);
    // Sending while disconnected fails at once with noResponse(), still delivered asynchronously
    // like any reply.
    return complete(std::move(done), err(noResponse()));
  }
  const QString id = text(message.request_id());
  // An id still in flight would leave its first caller without an answer for good.
  if (auto it = pending_.find(id); it != pending_.end()) {
    // A duplicate id first fails the older caller with noResponse(), so each caller hears exactly
    // one outcome.
    complete(std::move(it->second), err(noResponse()));
    pending_.erase(it);
  }
  pending_.emplace(id, std::move(done));
  // A failed write removes the entry again; for example, an oversized frame fails only this
  // caller, with the size message.
  if (auto written = write(message); !written) {
    auto it = pending_.find(id);
    OutcomeHandler handler = std::move(it->second);
    pending_.erase(it);
    complete(std::move(handler), err(written.error()));
  }
}

void LocalUDSClient::sendFireAndForget(const vorn::PbMessage& message) {
  // No pending entry is made, so a failed write is only logged and no caller hears of it.
  if (!write(message)) {
    Logger::w(QStringLiteral("[uds-client] fire-and-forget write failed: type=") + typeName(message), kUds);
  }
}

Result<void, QString> LocalUDSClient::write(const vorn::PbMessage& message) {
  if (socket_ == nullptr) return err(noResponse());
  // The service reads at most the local frame limit and closes the link on anything
  // larger, which would fail every request in flight: such a message fails here, alone.
  auto frame = wire::encode_frame(message, wire::kLocalFrameLimit);
  if (!frame) {
    const QString why = text(frame.error().message());
    Logger::w(QStringLiteral("[uds-client] write failed: ") + why, kUds);
    // Only a too-large message keeps its own reason; any other encoding failure is reported as no
    // response.
    return err(frame.error().kind == wire::WireError::Kind::too_large ? why : noResponse());
  }
  const auto size = static_cast<qint64>(frame->size());
  if (socket_->write(reinterpret_cast<const char*>(frame->data()), size) != size) {
    Logger::w(QStringLiteral("[uds-client] write failed: ") + socket_->errorString(), kUds);
    return err(noResponse());
  }
  return {};
}

void LocalUDSClient::complete(OutcomeHandler handler, Outcome outcome) {
  // An empty handler is skipped; otherwise the outcome runs on a later event-loop turn, never
  // inside send, dispatch or failPending.
  if (!handler) return;
  QMetaObject::invokeMethod(
      this, [handler = std::move(handler), outcome = std::move(outcome)]() mutable { handler(std::move(outcome)); },
      Qt::QueuedConnection);
}

// ---- keepalive ----------------------------------------------------------------------------

void LocalUDSClient::startKeepalive() {
  keepalive_.start();
}

void LocalUDSClient::ping() {
  // A timer tick after the link went down stops the keepalive instead of sending.
  if (!connected_ || disposed_) {
    keepalive_.stop();
    return;
  }
  vorn::PbMessage message;
  message.set_type(vorn::LOCAL_PING);
  message.set_request_id(nextRequestId().toStdString());
  QLocalSocket* const socket = socket_;
  // settled makes the reply and the deadline race each other: whichever comes first decides, and
  // the other does nothing.
  auto settled = std::make_shared<bool>(false);
  // Only the link the ping went out on is dropped: a reply missing because that link
  // already went down must not take a newer one with it.
  auto give_up = [this, socket, settled] {
    if (std::exchange(*settled, true)) return;
    if (!connected_ || disposed_ || socket_ != socket) return;
    Logger::w(QStringLiteral("[uds-client] keepalive timeout, forcing disconnect"), kUds);
    dropLink(socket);
  };
  send(message, [settled, give_up](Outcome outcome) {
    // Any reply settles the ping, even one that carries an error text, because it proves the link
    // is alive.
    if (outcome) {
      *settled = true;
      return;
    }
    // A failed outcome counts like a timeout; give_up still drops only the link the ping went out
    // on.
    give_up();
  });
  // The answer deadline: with the defaults, a ping every 10 s must be answered within 5 s.
  QTimer::singleShot(settings_.ping_answer, this, give_up);
}

}  // namespace vorn::ui
