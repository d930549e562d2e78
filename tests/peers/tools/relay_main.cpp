// vorn-peer-relay: the spoiling UDP relay as a process. See tools/README.md for the options.
#include <iostream>

#include "command_reader.h"
#include "vorn/peers/lossy_relay.h"

using namespace vorn::peers;
using namespace vorn::peers::tools;

namespace {

RelayEndpoints::Address address(const std::string& text) {
  // The split is at the last colon, so an unbracketed IPv6 address works: "::1:9000" gives host
  // "::1" and port 9000.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("address wants IP:PORT: " + text);
  return {text.substr(0, colon), static_cast<std::uint16_t>(to_number(text.substr(colon + 1)))};
}

double probability(const std::string& text) {
  const double p = std::stod(text);
  // A probability outside the range 0 to 1, such as "1.5", is rejected. stod throws on text with
  // no number.
  if (p < 0 || p > 1) throw std::invalid_argument("probability outside 0-1: " + text);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  const std::vector<std::string> known = {"listen", "server", "source", "delay", "loss", "reorder",
                                          "duplicate", "seed"};
  if (auto bad = args.unknown(known); !bad.empty()) {
    std::cerr << "unknown option --" << bad.front() << "\n";
    return 2;
  }
  RelayEndpoints endpoints;
  Impairment path;
  // The seed is fixed at 7 unless --seed is given, so repeated runs make the same random choices.
  std::uint32_t seed = 7;
  try {
    auto server = args.value("server");
    if (!server) throw std::invalid_argument("--server IP:PORT is required");
    endpoints.server = address(*server);
    if (auto v = args.value("listen")) endpoints.listen = address(*v);
    if (auto v = args.value("source")) endpoints.source = address(*v);
    // The delay is one way: both directions get it, so the round trip grows by twice it.
    if (auto v = args.value("delay")) path.delay = std::chrono::milliseconds(to_number(*v));
    if (auto v = args.value("loss")) path.loss = probability(*v);
    if (auto v = args.value("reorder")) path.reorder = probability(*v);
    if (auto v = args.value("duplicate")) path.duplicate = probability(*v);
    if (auto v = args.value("seed")) seed = static_cast<std::uint32_t>(to_number(*v));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  // The same Impairment is passed twice, so both directions get the same loss, reorder and
  // duplicate rates as well as the delay.
  auto relay = LossyRelay::start(endpoints, path, path, seed);
  if (!relay) {
    std::cerr << "cannot start: " << relay.error() << "\n";
    return 1;
  }
  // READY is flushed so a parent process can read the relay's port before it sends traffic.
  std::cout << "READY port=" << (*relay)->port() << std::endl;
  serve_commands({
      {"stats", [&](const auto&, std::string&) {
         const auto& c = (*relay)->counters();
         // The counters are read with load() one at a time, so the four numbers are not one
         // consistent snapshot.
         std::cout << "STATS forwarded=" << c.forwarded.load() << " dropped=" << c.dropped.load()
                   << " held=" << c.held.load() << " duplicated=" << c.duplicated.load() << "\n";
         return true;
       }},
  });
  // No explicit stop is called here. The relay's handle simply goes out of scope when main
  // returns.
  return 0;
}
