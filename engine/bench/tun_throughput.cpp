// TCP throughput through the TUN path with direct routing, beside the kernel's own path
// between the same namespaces, in one run: iperf3 in the applications' namespace, one stream
// each way, through a real TUN device, the engine's userspace stack, dispatcher and relay to an
// iperf3 server in another namespace (the topology of the namespace tests); then the same
// over a veth pair straight between the two namespaces. For the TUN path it prints the CPU
// time per gigabyte moved of the engine's threads and of the device stand-in's (the TUN
// driver's threads that read and write the device, as the system's packet flow would).
// Needs root.
//
// The servers' namespace stands for machines elsewhere: what it receives is processed on a CPU
// outside this program's affinity. Over veth that work would otherwise run in the sending
// thread: the engine's thread would carry the iperf3 server's TCP receive and the transmit it
// answers with, about a quarter of the engine's CPU time per GB in a download. The direct link
// gets the same, so that both rows are measured alike. Run it under taskset with some CPUs left
// out, e.g. `taskset -c 2-7` on 8 cores; without that nothing is steered.
//
//   brimlet_bench_tun_throughput [seconds=10] [driver=the build's brimlet-tun-driver]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../tests/netns/netns_topology.h"

namespace {

using brimlet::netns::Topology;

// CPU seconds (user and system) used so far by the threads of a process, from /proc: those
// of the device stand-in (threads named "tun-dev-*") and the engine's (all others).
struct Cpu {
  double engine = 0;
  double device = 0;
};

Cpu cpu_seconds(pid_t pid) {
  Cpu cpu;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    const double seconds = static_cast<double>(utime + stime) / tick;
    (comm.rfind("tun-dev", 0) == 0 ? cpu.device : cpu.engine) += seconds;
  }
  return cpu;
}

struct Run {
  double gbit_per_s = 0;
  double bytes = 0;
  Cpu cpu;  // seconds, TUN path only
};

bool measure(Topology& topo, const char* server, int port, bool reverse, int seconds, bool tun,
             Run* out) {
  std::vector<std::string> cmd = {"iperf3", "-c", server, "-p", std::to_string(port),
                                  "-t", std::to_string(seconds), "-O", "1", "-J"};
  if (reverse) cmd.push_back("-R");
  const Cpu before = tun ? cpu_seconds(topo.driver_pid()) : Cpu{};
  auto r = topo.in_app(cmd, std::chrono::seconds(seconds + 60));
  const Cpu after = tun ? cpu_seconds(topo.driver_pid()) : Cpu{};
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
  const double share = counted / (counted + 1.0);
  out->cpu.engine = (after.engine - before.engine) * share;
  out->cpu.device = (after.device - before.device) * share;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string driver = argc > 2 ? argv[2] : BRIMLET_TUN_DRIVER;
  if (std::string why = Topology::unavailable(); !why.empty()) {
    std::cerr << "cannot run: " << why << "\n";
    return 1;
  }
  Topology topo(Topology::Paths{driver, VORN_PEER_DNS});
  if (std::string failed = topo.up(); !failed.empty()) {
    std::cerr << failed << "\n";
    return 1;
  }
  if (std::string failed = topo.add_direct_link(); !failed.empty()) {
    std::cerr << failed << "\n";
    return 1;
  }
  std::printf("1 TCP stream, %d s each (iperf3), direct routing; CPU seconds per GB moved\n",
              seconds);
  for (const std::string& line : topo.steer_server_receive()) std::printf("servers: %s\n", line.c_str());
  std::printf("%-22s %8s %8s %8s %8s\n", "", "Gbit/s", "engine", "device", "total");
  for (bool reverse : {false, true}) {
    const char* way = reverse ? "download" : "upload";
    Run tun, veth;
    if (!measure(topo, Topology::kServer, Topology::kIperfPort, reverse, seconds, true, &tun) ||
        !measure(topo, Topology::kDirectServer, Topology::kDirectIperfPort, reverse, seconds, false,
                 &veth)) {
      return 1;
    }
    const double gb = tun.bytes / 1e9;
    std::printf("%-22s %8.2f %8.2f %8.2f %8.2f\n", (std::string("TUN path, ") + way).c_str(),
                tun.gbit_per_s, tun.cpu.engine / gb, tun.cpu.device / gb,
                (tun.cpu.engine + tun.cpu.device) / gb);
    std::printf("%-22s %8.2f %8s %8s %8s\n", (std::string("veth, ") + way).c_str(),
                veth.gbit_per_s, "-", "-", "-");
  }
  return 0;
}
