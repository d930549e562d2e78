/*
 * Decides whether a domain belongs on the domestic list that smart rules match. A binary list file
 * of 16-byte records is loaded once, sorted if needed and searched with binary search. A domain is
 * reduced to a key, and at most the last 16 bytes of that key are packed into a record and looked
 * up. Fixed tables take precedence: relay hosts and listed foreign suffixes never match, and any
 * remaining .cn domain always does.
 */
#include "brimlet/router_smart.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "vorn/ascii_text.h"
#include "brimlet/config/asset_location.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "router";
// Every record in the list file, and every key probe, is exactly this many bytes.
constexpr std::size_t kRecordSize = 16;

// Private-relay ingress and egress hosts of the operating system vendor and its relay
// providers: their traffic must keep to the tunnel even under a domestic domain.
constexpr std::array<std::string_view, 8> kNeverDirectExact = {
    "mask.icloud.com",          "mask-h2.icloud.com",     "mask-api.icloud.com",
    "mask-canary.icloud.com",   "mask-t.apple-dns.net",   "mask.apple-dns.net",
    "mask-api.fe.apple-dns.net", "doh.dns.apple.com",
};
constexpr std::array<std::string_view, 2> kNeverDirectSuffix = {
    ".relay.apple-dns.net",
    ".mask.apple-dns.net",
};

constexpr std::array<std::string_view, 24> kForeignSuffixes = {
    ".hk", ".tw", ".sg", ".jp", ".kr", ".in", ".th", ".vn", ".my", ".id", ".io", ".uk",
    ".de", ".fr", ".it", ".es", ".nl", ".ru", ".us", ".ca", ".mx", ".br", ".au", ".nz",
};

constexpr std::array<std::string_view, 12> kGenericLastLabels = {
    "cn", "com", "net", "org", "edu", "gov", "mil", "biz", "info", "pro", "name", "xyz",
};

// Reads 8 bytes as little-endian: bytes 01 02 00 00 00 00 00 00 give 0x0201, which is 513.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ends_with_any(std::string_view s, std::span<const std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view suffix) { return s.ends_with(suffix); });
}

vorn::Result<SmartList, std::string> fail(std::string text) { return vorn::err(std::move(text)); }

}  // namespace

SmartRecord SmartRecord::of_key(std::string_view key) {
  std::array<std::uint8_t, kRecordSize> bytes{};
  // Longer keys keep their last 16 bytes. Shorter keys are zero-padded on the right: "example.com"
  // fills 11 bytes and leaves 5 zeros.
  if (key.size() > kRecordSize) key = key.substr(key.size() - kRecordSize);
  std::memcpy(bytes.data(), key.data(), key.size());
  return from_bytes(bytes);
}

SmartRecord SmartRecord::from_bytes(std::span<const std::uint8_t, 16> bytes) {
  return SmartRecord{le64(bytes.data() + 8), le64(bytes.data())};
}

std::string smart_key(std::string_view domain) {
  if (domain.starts_with("www.")) domain.remove_prefix(4);
  std::size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return std::string(domain);
  // A dot at position 0 has nothing before it to search.
  std::size_t second_dot = last_dot == 0 ? std::string_view::npos : domain.rfind('.', last_dot - 1);
  // More than two labels means a dot before the second-to-last label.
  if (second_dot == std::string_view::npos) return std::string(domain);
  std::string_view last = domain.substr(last_dot + 1);
  if (std::find(kGenericLastLabels.begin(), kGenericLastLabels.end(), last) ==
      kGenericLastLabels.end()) {
    return std::string(domain);
  }
  return std::string(domain.substr(second_dot + 1));
}

bool is_never_direct_host(std::string_view domain) {
  std::string lower = vorn::ascii_lower(domain);
  for (std::string_view host : kNeverDirectExact) {
    if (lower == host) return true;
  }
  for (std::string_view suffix : kNeverDirectSuffix) {
    // The second test also accepts the suffix's own domain without its leading dot.
    if (lower.ends_with(suffix) || lower == suffix.substr(1)) return true;
  }
  return false;
}

vorn::Result<SmartList, std::string> SmartList::from_bytes(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    VLOG_ERROR(kTarget, "❌ Binary data is empty");
    return fail("Binary data is empty");
  }
  // 48 bytes make 3 records, while 40 bytes are rejected.
  if (data.size() % kRecordSize != 0) {
    VLOG_ERROR(kTarget, "❌ Binary data length ({}) is not a multiple of 16", data.size());
    return fail(vorn::format("Binary data length ({}) is not a multiple of 16", data.size()));
  }
  SmartList list;
  list.records_.reserve(data.size() / kRecordSize);
  for (std::size_t at = 0; at < data.size(); at += kRecordSize) {
    list.records_.push_back(
        SmartRecord::from_bytes(std::span<const std::uint8_t, 16>(data.data() + at, kRecordSize)));
  }
  // contains relies on binary_search, which needs sorted records, so an unsorted file is sorted
  // here rather than refused.
  if (!std::is_sorted(list.records_.begin(), list.records_.end())) {
    VLOG_ERROR(kTarget, "⚠️ binary domains are not sorted!");
    VLOG_INFO(kTarget, "🔄 Sorting binary domains...");
    std::sort(list.records_.begin(), list.records_.end());
  }
  return list;
}

vorn::Result<SmartList, std::string> SmartList::load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    VLOG_ERROR(kTarget, "❌ Binary file not found: {}", path.string());
    return fail(vorn::format("Binary file not found: {}", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::system_category()).message());
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  // bad() signals a read error. Reaching the end of the file is the expected way to stop.
  if (in.bad()) return fail(std::error_code(errno, std::system_category()).message());
  return from_bytes(data);
}

bool SmartList::contains(const SmartRecord& probe) const {
  return std::binary_search(records_.begin(), records_.end(), probe);
}

const SmartList* LazySmartList::get() {
  // The load runs once per object even if it fails. A missing or broken file is logged once, and
  // later calls keep returning null without retrying.
  std::call_once(once_, [this] {
    auto loaded = SmartList::load(path_());
    if (loaded) {
      list_.emplace(std::move(*loaded));
    } else {
      VLOG_ERROR(kTarget, "❌ Failed to initialize SMART_MATCHER: {}", loaded.error());
    }
  });
  return list_ ? &*list_ : nullptr;
}

LazySmartList& SMART_MATCHER() {
  static LazySmartList list(
      [] { return std::filesystem::path(asset_location()) / std::string(kSmartListFile); });
  return list;
}

bool smart_match(std::string_view domain, const SmartList* list) {
  // The checks run in this order. A relay host never matches, a foreign-suffix domain never
  // matches even if it is listed, and a .cn domain matches without a list. The suffix checks here
  // are case-sensitive.
  if (is_never_direct_host(domain)) return false;
  if (ends_with_any(domain, kForeignSuffixes)) return false;
  if (domain.ends_with(".cn")) return true;
  if (!list) return false;
  return list->contains(SmartRecord::of_key(smart_key(domain)));
}

}  // namespace brimlet
