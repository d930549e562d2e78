// IP packets into the userspace stack, with their IP, TCP and UDP checksums fixed up first so
// that the stack's parsers get past them. An input is a sequence of packets, each with a
// two-byte big-endian length in front (a missing or short tail is one last packet), fed to a
// fresh stack in order: a handshake and what follows it can reach the stack's TCP states.
// What the stack emits, accepts or delivers is taken and dropped after each packet, and the
// fragments still waiting for reassembly (which lwIP keeps in globals that outlive a stack)
// are timed out after each input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "brimlet/netstack/netstack.h"
#include "netstack/stack_lock.h"
#include "../tests/tun/packets.h"
#include "vorn/async/runtime.h"

// After the system's headers: lwIP's own byte-order helpers would clash with theirs.
#include <lwip/ip4_frag.h>
#include <lwip/ip6_frag.h>
namespace {

void drain(brimlet::netstack::NetStack&, vorn::async::Receiver<brimlet::netstack::IpPacket>& out,
           vorn::async::Receiver<brimlet::netstack::TcpStreamPtr>& accepted,
           vorn::async::Receiver<brimlet::netstack::StackDatagram>& datagrams) {
  while (out.try_recv()) {
  }
  while (accepted.try_recv()) {
  }
  while (datagrams.try_recv()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* rt = new vorn::async::CurrentThreadRuntime();
  auto created = brimlet::netstack::NetStack::create(rt->executor());
  if (!created) __builtin_trap();
  std::shared_ptr<brimlet::netstack::NetStack> stack = std::move(*created);
  auto out = stack->take_output();
  auto accepted = stack->take_accepted();
  auto datagrams = stack->take_datagrams();

  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t n = rest.size();
    if (rest.size() >= 2) {
      n = std::min<std::size_t>(static_cast<std::size_t>(rest[0] << 8 | rest[1]), rest.size() - 2);
      rest = rest.subspan(2);
    }
    brimlet::testing::ByteVec packet(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
    brimlet::testing::fix_checksums(packet);
    (void)stack->input(packet);
    drain(*stack, out, accepted, datagrams);
  }
  {
    // lwIP links pending fragments through pointers it writes into their payloads, where
    // the leak checker does not look for them: time them out rather than report them.
    brimlet::netstack::StackLock lock;
    for (int i = 0; i <= IPV6_REASS_MAXAGE; ++i) {
      ip_reass_tmr();
      ip6_reass_tmr();
    }
  }
  drain(*stack, out, accepted, datagrams);
  return 0;
}
