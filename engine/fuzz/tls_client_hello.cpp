// The ClientHello server-name test on whatever a client sends first.
#include <cstddef>
#include <cstdint>

#include "brimlet/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = brimlet::sniff_tls_server_name({data, size});
  if (r.status != brimlet::TlsSniff::Status::kName && !r.name.empty()) __builtin_trap();
  return 0;
}
