// TCP throughput through the TUN path with direct routing: iperf3 in the applications'
// namespace, through a real TUN device, the engine's userspace stack, dispatcher and relay,
// to an iperf3 server in another namespace (the topology of the namespace tests). Prints one
// figure. Needs root.
//
//   brimlet_bench_tun_throughput [seconds=10] [reverse]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "../tests/netns/netns_topology.h"

int main(int argc, char** argv) {
  using brimlet::netns::Topology;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const bool reverse = argc > 2 && std::string(argv[2]) == "reverse";
  if (std::string why = Topology::unavailable(); !why.empty()) {
    std::cerr << "cannot run: " << why << "\n";
    return 1;
  }
  Topology topo(Topology::Paths{BRIMLET_TUN_DRIVER, VORN_PEER_DNS});
  if (std::string failed = topo.up(); !failed.empty()) {
    std::cerr << failed << "\n";
    return 1;
  }
  std::vector<std::string> cmd = {"iperf3", "-c", Topology::kServer, "-p", std::to_string(Topology::kIperfPort),
                                  "-t", std::to_string(seconds), "-O", "1", "-J"};
  if (reverse) cmd.push_back("-R");
  auto r = topo.in_app(cmd, std::chrono::seconds(seconds + 60));
  auto json = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || json.is_discarded()) {
    std::cerr << "iperf3 failed:\n" << r.out << topo.diagnostics();
    return 1;
  }
  const double bps = json["end"]["sum_received"]["bits_per_second"].get<double>();
  std::printf("TUN throughput, direct routing, 1 TCP stream %s: %.2f Gbit/s\n",
              reverse ? "(download)" : "(upload)", bps / 1e9);
  return 0;
}
