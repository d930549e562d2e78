// The path monitor's reading of rtnetlink datagrams: every message is parsed as each kind,
// judged as an event, folded into a snapshot, and the path worked out of it.
#include <cstddef>
#include <cstdint>

#include "vorn/path_monitor/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace netlink = vorn::ne::netlink;
  vorn::nw::PathSnapshot snapshot;
  for (const auto& m : netlink::split_messages(netlink::Bytes(data, size))) {
    (void)netlink::parse_rule(m);
    (void)netlink::parse_error(m);
    (void)vorn::nw::affects_path(m);
    snapshot.add(m);
  }
  (void)vorn::nw::evaluate_path(snapshot, {"vorn0"}).to_string();
  return 0;
}
