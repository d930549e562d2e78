// vorn-peer-node: the test node server as a process. See tools/README.md for the commands.
#include <iostream>

#include "command_reader.h"
#include "vorn/peers/node_server.h"

using namespace vorn::peers;
using namespace vorn::peers::tools;

namespace {

// Gives the name printed as kind= in TUNNEL lines, and "unknown" for any other Kind value.
const char* kind_name(TunnelRecord::Kind k) {
  switch (k) {
    case TunnelRecord::Kind::kTcp: return "tcp";
    case TunnelRecord::Kind::kUdp: return "udp";
    default: return "unknown";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  std::vector<std::string> known = kQuicArgs;
  // The node accepts the common QUIC options plus its own.
  known.insert(known.end(), {"auth", "auth-status", "reject-status", "auth-delay", "auth-silent", "host", "allow-target"});
  if (auto bad = args.unknown(known); !bad.empty()) {
    std::cerr << "unknown option --" << bad.front() << "\n";
    return 2;
  }
  NodeOptions o;
  try {
    o.quic = quic_options(args);
    if (auto v = args.value("auth")) o.auth = *v;
    if (auto v = args.value("auth-status")) o.auth_status = static_cast<int>(to_number(*v));
    if (auto v = args.value("reject-status")) o.reject_status = static_cast<int>(to_number(*v));
    if (auto v = args.value("auth-delay")) o.auth_delay = std::chrono::milliseconds(to_number(*v));
    o.auth_silent = args.flag("auth-silent");
    // Every --allow-target is kept, in command-line order.
    o.allowed_targets = args.values("allow-target");
    for (const auto& h : args.values("host")) {
      auto eq = h.find('=');
      if (eq == std::string::npos) throw std::invalid_argument("--host wants NAME=ADDRESS");
      // The split is at the first '=', so the address part may itself contain '='. A repeated name
      // keeps the last address.
      o.hosts[h.substr(0, eq)] = h.substr(eq + 1);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  NodeServer node(o);
  if (auto r = node.start(); !r) {
    std::cerr << "cannot start: " << r.error() << "\n";
    return 1;
  }
  // READY is flushed before the command loop starts, so a parent can connect as soon as it reads
  // the port.
  std::cout << "READY port=" << node.port() << std::endl;

  // Each command acts on the running node. The "auth" command joins words 1 onward, so the value
  // cannot keep runs of spaces, and "auth-any" passes nullopt instead.
  serve_commands({
      {"black-hole", [&](const auto& w, std::string&) { node.set_black_hole(to_bool(w.at(1))); return true; }},
      {"auth", [&](const auto& w, std::string&) { node.set_auth(join(w, 1)); return true; }},
      {"auth-any", [&](const auto&, std::string&) { node.set_auth(std::nullopt); return true; }},
      {"auth-status", [&](const auto& w, std::string&) { node.set_auth_status(static_cast<int>(to_number(w.at(1)))); return true; }},
      {"auth-delay", [&](const auto& w, std::string&) { node.set_auth_delay(std::chrono::milliseconds(to_number(w.at(1)))); return true; }},
      {"auth-silent", [&](const auto& w, std::string&) { node.set_auth_silent(to_bool(w.at(1))); return true; }},
      {"refuse", [&](const auto& w, std::string&) { node.refuse_handshakes(static_cast<int>(to_number(w.at(1)))); return true; }},
      {"close", [&](const auto& w, std::string&) {
         // The numeric first word is optional and defaults to 0. Words from 2 on are joined into
         // the text argument.
         node.close_connections(w.size() > 1 ? to_number(w[1]) : 0, join(w, 2));
         return true;
       }},
      {"stats", [&](const auto&, std::string&) {
         // auths and tunnels are counted by taking the size of the full lists.
         std::cout << "STATS handshakes=" << node.handshakes() << " open=" << node.open_connections()
                   << " auths=" << node.auths().size() << " tunnels=" << node.tunnels().size() << "\n";
         return true;
       }},
      {"auths", [&](const auto&, std::string&) {
         // The auth value itself is never printed: only whether one came and its length.
         for (const auto& a : node.auths()) {
           // auth_len is "-" when no auth value came. cc_rx and padding print "-" when absent.
           std::cout << "AUTH conn=" << a.connection << " method=" << a.method << " path=" << a.path
                     << " authority=" << a.authority << " auth_len="
                     << (a.auth ? std::to_string(a.auth->size()) : "-") << " cc_rx=" << a.cc_rx.value_or("-")
                     << " padding=" << (a.padding_length ? std::to_string(*a.padding_length) : "-")
                     << " accepted=" << a.accepted << " status=" << a.status << "\n";
         }
         return true;
       }},
      {"tunnels", [&](const auto&, std::string&) {
         for (const auto& t : node.tunnels()) {
           // One line is printed per tunnel, with byte counts in both directions.
           std::cout << "TUNNEL conn=" << t.connection << " stream=" << t.stream << " kind=" << kind_name(t.kind)
                     << " address=" << t.address << " authenticated=" << t.authenticated
                     << " connected=" << t.connected << " up=" << t.bytes_up << " down=" << t.bytes_down << "\n";
         }
         return true;
       }},
  });
  // The node is stopped only after the command loop ends.
  node.stop();
  return 0;
}
