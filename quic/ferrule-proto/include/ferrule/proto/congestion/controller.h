// The congestion-controller interfaces. Every path of a connection owns one `Controller`,
// built by the `ControllerFactory` of the connection's transport settings; loss recovery
// and the send path call it under the connection's lock, so controllers need no locking.
//
// Call order, as loss recovery and the send path make the calls:
//   - `on_sent` once per transmit call (the bytes of the whole call, the last packet number);
//   - on an ACK frame: `on_spurious_congestion_event` when it acknowledges every packet
//     that had been declared lost, then `on_ack` per newly acknowledged ack-eliciting
//     packet (with `on_mtu_update` after a successful MTU probe), then `on_end_acks` once;
//   - on declared losses: `on_mtu_update` when the black-hole detector fired, then
//     `on_congestion_event` (ecn = false) when in-flight bytes were lost;
//   - on a higher ECN-CE count: `on_congestion_event` (ecn = true, lost_bytes = 0).
// `window()` is read before every datagram; `metrics()` only for statistics.
#pragma once

#include "ferrule/proto/time.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace ferrule::proto {
class RttEstimator;
}

namespace ferrule::proto::congestion {

struct CongestionMetrics {
  uint64_t congestion_window = 0;           // bytes
  std::optional<uint64_t> ssthresh;         // bytes, when the controller has one
  std::optional<uint64_t> pacing_rate;      // bits per second, when the controller paces
  bool operator==(const CongestionMetrics&) const = default;
};

class Controller {
 public:
  virtual ~Controller() = default;

  // Packets counted in flight were sent: `bytes` in total, the last one numbered `last_packet_number`.
  virtual void on_sent(Instant /*now*/, uint64_t /*bytes*/, uint64_t /*last_packet_number*/) {}

  // One in-flight packet sent at `sent` was newly acknowledged.
  virtual void on_ack(Instant /*now*/, Instant /*sent*/, uint64_t /*bytes*/, bool /*app_limited*/,
                      const RttEstimator& /*rtt*/) {}

  // Every packet newly acknowledged by one ACK frame has been passed to on_ack.
  virtual void on_end_acks(Instant /*now*/, uint64_t /*in_flight*/, bool /*app_limited*/,
                           std::optional<uint64_t> /*largest_packet_number*/) {}

  // Loss (send time of the largest lost packet, ecn = false) or a higher ECN-CE count
  // (ecn = true, no lost bytes).
  virtual void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion,
                                   bool is_ecn, uint64_t lost_bytes) = 0;

  // Every packet declared lost was acknowledged after all.
  virtual void on_spurious_congestion_event() {}

  virtual void on_mtu_update(uint16_t new_mtu) = 0;

  // Most bytes the path may keep in flight.
  virtual uint64_t window() const = 0;
  virtual CongestionMetrics metrics() const = 0;

  // An owned copy in the current state; used when a connection moves to a new path.
  virtual std::unique_ptr<Controller> clone_box() const = 0;
  virtual uint64_t initial_window() const = 0;

 protected:
  Controller() = default;
  Controller(const Controller&) = default;
  Controller& operator=(const Controller&) = default;
};

// Recovers the concrete controller from an owned one (empty, and the input kept, when the
// controller is of another type).
template <class T>
std::unique_ptr<T> into_concrete(std::unique_ptr<Controller>& controller) {
  if (auto* concrete = dynamic_cast<T*>(controller.get())) {
    controller.release();
    return std::unique_ptr<T>(concrete);
  }
  return nullptr;
}

// Shared and immutable; may be used from any thread.
class ControllerFactory {
 public:
  virtual ~ControllerFactory() = default;
  // One controller for a new path whose MTU is `current_mtu`.
  virtual std::unique_ptr<Controller> build(Instant now, uint16_t current_mtu) const = 0;
};

}  // namespace ferrule::proto::congestion
