// A UDP relay that spoils the path between one client and one server: it delays every
// datagram by a fixed time, and drops, holds back (so later datagrams overtake) and
// duplicates datagrams at random, from a fixed seed. The client talks to the relay's address;
// the server sees the relay's other socket. Stands in for a queueing discipline that the
// kernel may not offer (netem). Runs on a thread of its own.
//
//   Impairment path;
//   path.delay = 25ms;                                       // 50 ms round trip
//   auto relay = LossyRelay::start(RelayEndpoints::to("127.0.0.1", node_port), path, path);
//   client.connect("127.0.0.1", (*relay)->port());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "vorn/result.h"

namespace vorn::peers {

struct Impairment {
  double loss = 0;       // probability that a datagram is dropped
  double reorder = 0;    // probability that it is held back
  std::chrono::milliseconds hold_min{1}, hold_max{8};  // how long a held datagram waits
  double duplicate = 0;  // probability that it is sent twice
  std::chrono::milliseconds delay{0};  // every datagram, before anything else
};

struct RelayEndpoints {
  struct Address {
    std::string ip = "127.0.0.1";  // IPv4
    std::uint16_t port = 0;
  };
  Address server;  // where the relay sends what clients send it
  Address listen;  // where clients send (port 0 picks one)
  // The relay's source address towards the server (port 0 picks one).
  Address source;

  // To a server, from and on 127.0.0.1.
  static RelayEndpoints to(std::string ip, std::uint16_t port) {
    RelayEndpoints e;
    e.server = {std::move(ip), port};
    return e;
  }
};

class LossyRelay {
 public:
  struct Counters {
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> duplicated{0};
  };

  // Spoils datagrams towards the server with `up` and towards the client with `down`.
  static Result<std::unique_ptr<LossyRelay>, std::string> start(RelayEndpoints endpoints,
                                                                Impairment up, Impairment down,
                                                                std::uint32_t seed = 7);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Where the client sends.
  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  const Counters& counters() const { return counters_; }

 private:
  LossyRelay() = default;
  void run(RelayEndpoints::Address server, Impairment up, Impairment down, std::uint32_t seed);

  int client_fd_ = -1;  // bound to ip_:port_
  int server_fd_ = -1;  // talks to the server
  int stop_fd_ = -1;    // eventfd that ends the thread
  std::string ip_;
  std::uint16_t port_ = 0;
  Counters counters_;
  std::thread thread_;
};

}  // namespace vorn::peers
