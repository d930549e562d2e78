// Detects a path that silently drops datagrams above some size (an MTU black hole), in
// the manner of RFC 8899: losses are grouped into bursts of consecutive packet numbers; a
// burst whose smallest packet was larger than anything acknowledged since is suspicious,
// and four suspicious bursts mean the path MTU has to fall back to the base MTU.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ferrule::proto {

class BlackHoleDetector {
 public:
  static constexpr size_t kSuspiciousBursts = 4;

  explicit BlackHoleDetector(uint16_t min_mtu);

  void on_probe_acked(uint64_t packet_number, uint16_t size);
  void on_non_probe_acked(uint64_t packet_number, uint16_t size);
  void on_non_probe_lost(uint64_t packet_number, uint16_t size);
  // Closes the open loss burst, if any, and judges it.
  void finish_loss_burst();
  // Closes the open burst; true (and forgets the bursts) once four suspicious ones exist.
  bool black_hole_detected();

  const std::vector<uint16_t>& suspicious_bursts() const { return suspicious_; }
  uint16_t acked_mtu() const { return acked_mtu_; }
  uint16_t min_mtu() const { return min_mtu_; }

 private:
  struct LossBurst {
    uint64_t latest_non_probe;
    uint16_t smallest_packet_size;
  };

  std::optional<LossBurst> current_burst_;
  std::vector<uint16_t> suspicious_;  // smallest packet size of each suspicious burst
  uint64_t largest_post_loss_packet_ = 0;
  uint16_t acked_mtu_;
  uint16_t min_mtu_;
};

}  // namespace ferrule::proto
