// The engine's settings as read from the environment: the input, split at its first NUL
// byte, is the value of a size, a time and a flag setting (and of TLS_DOMAIN_SNIFFING with
// its fallback). Sizes fall back or parse exactly; times never pass ten years.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brimlet/config/option.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimlet::option;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string value = input.substr(0, input.find('\0'));
  const std::string rest = input.size() > value.size() ? input.substr(value.size() + 1) : "";

  const std::uint64_t n = parse_size(value.c_str(), 64);
  const std::string digits = value.starts_with('+') ? value.substr(1) : value;
  const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (n != 64 && !decimal) __builtin_trap();
  if (parse_seconds(value.c_str(), 4) > kMaxSeconds) __builtin_trap();
  if (!parse_flag(value.c_str()) && value != "false") __builtin_trap();

  // The readers themselves, through the process environment.
  ::setenv("LINK_BUFFER_SIZE", value.c_str(), 1);
  ::setenv("DNS_TIMEOUT", value.c_str(), 1);
  ::setenv("TLS_DOMAIN_SNIFFING", value.c_str(), 1);
  ::setenv("DOMAIN_SNIFFING", rest.c_str(), 1);
  ::setenv("OUTBOUND_DIAL_ORDER", value.c_str(), 1);
  ::setenv("OUTBOUND_INTERFACE", rest.c_str(), 1);
  reset_for_tests();
  if (LINK_BUFFER_SIZE() != n) __builtin_trap();
  if (DNS_TIMEOUT() > kMaxSeconds) __builtin_trap();
  const bool tls = TLS_DOMAIN_SNIFFING();
  if (value == "true" && !tls) __builtin_trap();
  if (value == "false" && tls) __builtin_trap();
  (void)OUTBOUND_DIAL_ORDER();
  (void)OUTBOUND_BINDS();
  return 0;
}
