// DNS queries from the tunnel, answered by the fake DNS: no query may make it read past its
// input, and its own answer must read back as a well-formed message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "brimlet/fake_dns.h"
#include "vorn/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static brimlet::FakeDns fake(brimlet::FakeDnsMode::kExclude);
  std::span<const std::uint8_t> input(data, size);
  if (auto reply = fake.generate_fake_response(input)) {
    if (!vorn::dns::read_answer(*reply)) __builtin_trap();
  }
  return 0;
}
