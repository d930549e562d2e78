// vorn-peer-dns: the test DNS server as a process. See tools/README.md for the commands.
#include <iostream>
#include <sstream>

#include "command_reader.h"
#include "vorn/peers/dns_server.h"

using namespace vorn::peers;
using namespace vorn::peers::tools;

namespace {

DnsFault parse_fault(const std::string& name) {
  // Maps each command-line fault name to the DnsFault it selects. An unknown name throws, and the
  // "fault" command then prints ERR.
  static const std::map<std::string, DnsFault> kFaults = {
      {"none", DnsFault::kNone},           {"wrong-id", DnsFault::kWrongId},
      {"wrong-source", DnsFault::kWrongSource}, {"short", DnsFault::kShortAnswer},
      {"no-answer", DnsFault::kNoAnswer},  {"cname-first", DnsFault::kCnameFirst},
      {"cname-only", DnsFault::kCnameOnly}, {"silence", DnsFault::kSilence}};
  auto it = kFaults.find(name);
  if (it == kFaults.end()) throw std::invalid_argument("unknown fault " + name);
  return it->second;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string part; std::getline(ss, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  // Unknown options are rejected before any parsing. Exit code 2 means bad usage and 1 means the
  // server could not start.
  if (auto bad = args.unknown({"address", "port", "ttl", "record"}); !bad.empty()) {
    std::cerr << "unknown option --" << bad.front() << "\n";
    return 2;
  }
  DnsOptions o;
  try {
    if (auto v = args.value("address")) o.address = *v;
    if (auto v = args.value("port")) o.port = static_cast<std::uint16_t>(to_number(*v));
    if (auto v = args.value("ttl")) o.ttl = static_cast<std::uint32_t>(to_number(*v));
    for (const auto& r : args.values("record")) {
      auto eq = r.find('=');
      if (eq == std::string::npos) throw std::invalid_argument("--record wants NAME=IP[,IP]");
      // The name is split at the first '='. Repeating --record for one name keeps only the last
      // list.
      o.records[r.substr(0, eq)] = split(r.substr(eq + 1), ',');
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  DnsServer dns(o);
  if (auto r = dns.start(); !r) {
    std::cerr << "cannot start: " << r.error() << "\n";
    return 1;
  }
  // READY is printed only after start succeeds, and it is flushed so that a parent process can
  // read the port.
  std::cout << "READY port=" << dns.port() << std::endl;
  serve_commands({
      {"record", [&](const auto& w, std::string&) {
         // The form is record NAME IP..., and a list with no addresses is accepted.
         dns.set_record(w.at(1), std::vector<std::string>(w.begin() + 2, w.end()));
         return true;
       }},
      {"remove", [&](const auto& w, std::string&) { dns.remove_record(w.at(1)); return true; }},
      {"fault", [&](const auto& w, std::string&) {
         // The optional second word must be exactly "follow-up" to pass true.
         dns.set_fault(parse_fault(w.at(1)), w.size() > 2 && w[2] == "follow-up");
         return true;
       }},
      {"queries", [&](const auto&, std::string&) {
         for (const auto& q : dns.queries()) {
           std::cout << "QUERY id=" << q.id << " name=" << q.name << " type=" << q.type << " from=" << q.from
                     << "\n";
         }
         return true;
       }},
  });
  // The server stops only after "quit" or end of input ends the command loop.
  dns.stop();
  return 0;
}
