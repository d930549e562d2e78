// The in-process messenger between the host application and the UI library: two ends, one
// for each side, and one FIFO queue for every message and answer in both directions.
//
// One queue keeps the order a reader expects across directions: when a handler calls the
// other side and then answers its own caller, the caller sees the call first. Every delivery
// is posted to the bus's thread and made from its event loop, one per event, so no handler
// or reply callback ever runs inside the send or the answer that caused it.
#pragma once

#include <memory>

#include <QObject>

#include "vorn/channels/binary_messenger.h"

namespace vorn::channels {

class MessageBus : public QObject {
 public:
  explicit MessageBus(QObject* parent = nullptr);
  ~MessageBus() override;

  // The host application's end and the UI library's end.
  BinaryMessenger& host();
  BinaryMessenger& ui();

  // Deliveries queued and not yet made (for tests that wait for a quiet bus).
  std::size_t pending() const;

  struct Core;

 private:
  class End;

  std::shared_ptr<Core> core_;
  std::unique_ptr<End> host_;
  std::unique_ptr<End> ui_;
};

}  // namespace vorn::channels
