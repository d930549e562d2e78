// The HTTP Host test on whatever a client sends first.
#include <cstddef>
#include <cstdint>

#include "brimlet/sniff.h"
#include "vorn/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto host = brimlet::sniff_http_host({data, size});
  if (host && !vorn::is_valid_utf8(*host)) __builtin_trap();
  return 0;
}
