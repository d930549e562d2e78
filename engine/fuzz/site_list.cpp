// The domestic-site list file as it may be found in the asset directory: whatever its bytes,
// loading gives a sorted list of every record or one of the load errors, and lookups of its
// own records and of names succeed without reading past it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "brimlet/router_smart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto list = brimlet::SmartList::from_bytes(bytes);
  if (!list) {
    if (size != 0 && size % 16 == 0) __builtin_trap();
    return 0;
  }
  if (list->size() != size / 16) __builtin_trap();
  for (std::size_t at = 0; at + 16 <= size; at += 16) {
    const auto record = brimlet::SmartRecord::from_bytes(bytes.subspan(at).first<16>());
    if (!list->contains(record)) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brimlet::smart_match(text, &*list);
  (void)brimlet::smart_match(text, nullptr);
  return 0;
}
