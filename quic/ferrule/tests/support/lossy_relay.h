// A UDP relay on loopback that spoils the path between one client and one server: it drops,
// holds back (so later datagrams overtake) and duplicates datagrams at random, from a fixed
// seed. The client talks to the relay's address; the server sees the relay's other socket.
// Stands in for a queueing discipline that the kernel may not offer (netem) and needs no
// network namespace. Runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "ferrule/proto/socket_addr.h"
#include "vorn/result.h"

namespace ferrule::test {

struct Impairment {
  double loss = 0;       // probability that a datagram is dropped
  double reorder = 0;    // probability that it is held back
  std::chrono::milliseconds hold_min{1}, hold_max{8};  // how long a held datagram waits
  double duplicate = 0;  // probability that it is sent twice
};

class LossyRelay {
 public:
  struct Counters {
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> held{0};
    std::atomic<uint64_t> duplicated{0};
  };

  // Relays between the address it returns and `server` (IPv4 loopback), spoiling datagrams
  // towards the server with `up` and towards the client with `down`.
  static vorn::Result<std::unique_ptr<LossyRelay>, std::string> start(proto::SocketAddr server, Impairment up,
                                                                      Impairment down, uint32_t seed = 7);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Where the client sends.
  proto::SocketAddr address() const { return address_; }
  const Counters& counters() const { return counters_; }

 private:
  LossyRelay() = default;
  void run(proto::SocketAddr server, Impairment up, Impairment down, uint32_t seed);

  int client_fd_ = -1;  // bound to address_
  int server_fd_ = -1;  // talks to the server
  int stop_fd_ = -1;    // eventfd that ends the thread
  proto::SocketAddr address_;
  Counters counters_;
  std::thread thread_;
};

}  // namespace ferrule::test
