// DNS messages from outside: replies read by the DNS client and queries answered by the fake
// DNS. Neither may read past its input, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "brimlet/fake_dns.h"
#include "dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static brimlet::FakeDns fake(brimlet::FakeDnsMode::kExclude);
  std::span<const std::uint8_t> input(data, size);
  (void)brimlet::dns::read_answer(input);
  if (auto reply = fake.generate_fake_response(input)) {
    // Our own answer must read back as a well-formed message.
    if (!brimlet::dns::read_answer(*reply)) __builtin_trap();
  }
  return 0;
}
