#include "vorn/channels/message_bus.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace vorn::channels {

// The state that replies may outlive the bus with: a reply given after the bus has gone
// finds `bus` null and is dropped.
struct MessageBus::Core {
  enum Side { kHost = 0, kUi = 1 };

  struct Delivery {
    bool is_reply = false;
    Side to = kHost;  // the side whose handler gets a message
    QString channel;
    QByteArray bytes;
    BinaryReply on_reply;  // a message's answer path, or the callback a reply goes to
  };

  mutable std::mutex mutex;
  MessageBus* bus = nullptr;
  std::deque<Delivery> queue;
  std::map<QString, BinaryMessageHandler> handlers[2];

  void enqueue(Delivery delivery) {
    std::lock_guard lock(mutex);
    if (!bus) return;
    queue.push_back(std::move(delivery));
    // One posted event per delivery; each event takes the queue's head, so the queue alone
    // decides the order even when events are posted from several threads.
    QMetaObject::invokeMethod(bus, [this] { deliver_one(); }, Qt::QueuedConnection);
  }

  void deliver_one();
  BinaryReply make_reply(BinaryReply on_reply);
};

void MessageBus::Core::deliver_one() {
  Delivery delivery;
  BinaryMessageHandler handler;
  {
    std::lock_guard lock(mutex);
    if (queue.empty()) return;
    delivery = std::move(queue.front());
    queue.pop_front();
    if (!delivery.is_reply) {
      auto found = handlers[delivery.to].find(delivery.channel);
      if (found != handlers[delivery.to].end()) handler = found->second;
    }
  }
  if (delivery.is_reply) {
    if (delivery.on_reply) delivery.on_reply(delivery.bytes);
    return;
  }
  BinaryReply reply = make_reply(std::move(delivery.on_reply));
  if (!handler) {
    reply(QByteArray());
    return;
  }
  handler(delivery.bytes, std::move(reply));
}

BinaryReply MessageBus::Core::make_reply(BinaryReply on_reply) {
  std::weak_ptr<Core> weak = bus->core_;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [weak, answered, on_reply = std::move(on_reply)](const QByteArray& bytes) {
    if (answered->exchange(true)) return;
    auto core = weak.lock();
    if (!core || !on_reply) return;
    Delivery delivery;
    delivery.is_reply = true;
    delivery.bytes = bytes;
    delivery.on_reply = on_reply;
    core->enqueue(std::move(delivery));
  };
}

class MessageBus::End : public BinaryMessenger {
 public:
  End(std::shared_ptr<Core> core, Core::Side side) : core_(std::move(core)), side_(side) {}

  void send(const QString& channel, const QByteArray& message, BinaryReply on_reply) override {
    Core::Delivery delivery;
    delivery.to = side_ == Core::kHost ? Core::kUi : Core::kHost;
    delivery.channel = channel;
    delivery.bytes = message;
    delivery.on_reply = std::move(on_reply);
    core_->enqueue(std::move(delivery));
  }

  void set_message_handler(const QString& channel, BinaryMessageHandler handler) override {
    std::lock_guard lock(core_->mutex);
    if (handler) {
      core_->handlers[side_][channel] = std::move(handler);
    } else {
      core_->handlers[side_].erase(channel);
    }
  }

 private:
  std::shared_ptr<Core> core_;
  Core::Side side_;
};

MessageBus::MessageBus(QObject* parent)
    : QObject(parent),
      core_(std::make_shared<Core>()),
      host_(std::make_unique<End>(core_, Core::kHost)),
      ui_(std::make_unique<End>(core_, Core::kUi)) {
  core_->bus = this;
}

MessageBus::~MessageBus() {
  std::map<QString, BinaryMessageHandler> dropped[2];
  std::deque<Core::Delivery> undelivered;
  {
    std::lock_guard lock(core_->mutex);
    core_->bus = nullptr;
    undelivered.swap(core_->queue);
    dropped[0].swap(core_->handlers[0]);
    dropped[1].swap(core_->handlers[1]);
  }
  // Handlers and callbacks are destroyed outside the lock: their captures may answer.
}

BinaryMessenger& MessageBus::host() { return *host_; }
BinaryMessenger& MessageBus::ui() { return *ui_; }

std::size_t MessageBus::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

}  // namespace vorn::channels
