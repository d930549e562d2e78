// The API server's address text as the first LOCAL_START gives it: split into host and port,
// and the host checked as the lookup checks it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/server_address.h"
#include "vorn/dns/dns_message.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = vorn::api::parse_server_host(text);
  if (!address) {
    check(address.error().rfind("无效的地址格式: ", 0) == 0);
    return 0;
  }
  check(!address->host.empty());
  check(address->host.size() < text.size());
  if (address->literal) check(address->literal->is_v4() || address->literal->is_v6());
  // What the lookup would ask: either a valid query or a refusal, never more.
  auto query = vorn::dns::make_query(address->host + ".", LDNS_RR_TYPE_A);
  if (query) check(query->bytes.size() <= 512);
  return 0;
}
