// DNS replies from outside, read by the resolvers: no decode may read past its input,
// whatever it holds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  (void)vorn::dns::read_answer(input);
  if (auto pkt = vorn::dns::decode(input)) (void)vorn::dns::encode(pkt->get());
  return 0;
}
