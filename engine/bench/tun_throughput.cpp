// TCP throughput through the TUN path with direct routing, beside the kernel's own path
// between the same namespaces, in one run: iperf3 in the applications' namespace, one stream
// each way, through a real TUN device, the engine's userspace stack, dispatcher and relay to an
// iperf3 server in another namespace (the topology of the namespace tests); then the same
// over a veth pair straight between the two namespaces. For the TUN path it prints the
// engine's CPU time per gigabyte moved (the TUN driver process: every engine thread). Needs
// root.
//
//   brimlet_bench_tun_throughput [seconds=10]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../tests/netns/netns_topology.h"

namespace {

using brimlet::netns::Topology;

// CPU seconds (user and system) a process has used so far, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double gbit_per_s = 0;
  double bytes = 0;
  double engine_cpu = 0;  // seconds, TUN path only
};

bool measure(Topology& topo, const char* server, int port, bool reverse, int seconds, bool tun,
             Run* out) {
  std::vector<std::string> cmd = {"iperf3", "-c", server, "-p", std::to_string(port),
                                  "-t", std::to_string(seconds), "-O", "1", "-J"};
  if (reverse) cmd.push_back("-R");
  const double cpu_before = tun ? cpu_seconds(topo.driver_pid()) : 0;
  auto r = topo.in_app(cmd, std::chrono::seconds(seconds + 60));
  const double cpu_after = tun ? cpu_seconds(topo.driver_pid()) : 0;
  auto json = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || json.is_discarded()) {
    std::cerr << "iperf3 failed:\n" << r.out << topo.diagnostics();
    return false;
  }
  const auto& received = json["end"]["sum_received"];
  out->gbit_per_s = received["bits_per_second"].get<double>() / 1e9;
  out->bytes = received["bytes"].get<double>();
  // The omitted first second is not in the byte count but in the CPU time: scale it out.
  const double counted = received["seconds"].get<double>();
  out->engine_cpu = (cpu_after - cpu_before) * counted / (counted + 1.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (std::string why = Topology::unavailable(); !why.empty()) {
    std::cerr << "cannot run: " << why << "\n";
    return 1;
  }
  Topology topo(Topology::Paths{BRIMLET_TUN_DRIVER, VORN_PEER_DNS});
  if (std::string failed = topo.up(); !failed.empty()) {
    std::cerr << failed << "\n";
    return 1;
  }
  if (std::string failed = topo.add_direct_link(); !failed.empty()) {
    std::cerr << failed << "\n";
    return 1;
  }
  std::printf("1 TCP stream, %d s each (iperf3), direct routing\n", seconds);
  std::printf("%-28s %10s %16s\n", "", "Gbit/s", "engine CPU s/GB");
  for (bool reverse : {false, true}) {
    const char* way = reverse ? "download" : "upload";
    Run tun, veth;
    if (!measure(topo, Topology::kServer, Topology::kIperfPort, reverse, seconds, true, &tun) ||
        !measure(topo, Topology::kDirectServer, Topology::kDirectIperfPort, reverse, seconds, false,
                 &veth)) {
      return 1;
    }
    std::printf("%-28s %10.2f %16.2f\n", (std::string("TUN path, ") + way).c_str(), tun.gbit_per_s,
                tun.engine_cpu / (tun.bytes / 1e9));
    std::printf("%-28s %10.2f %16s\n", (std::string("veth, ") + way).c_str(), veth.gbit_per_s, "-");
  }
  return 0;
}
