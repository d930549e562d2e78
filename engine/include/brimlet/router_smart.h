// The domestic-site list behind the SMART rule: `site_cn_binary.dat`, a headerless array of
// 16-byte records, each the last 16 bytes of a registrable domain name (a shorter name is
// stored from the first byte and padded with zero bytes). A record is compared as two
// little-endian 64-bit numbers, (high = bytes 8-15, low = bytes 0-7), and the file is kept
// sorted in that order so that a lookup is a binary search without string compares.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/result.h"

namespace brimlet {

inline constexpr std::string_view kSmartListFile = "site_cn_binary.dat";

struct SmartRecord {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  // The record a file would hold for `key`: its last 16 bytes, or the whole key followed by
  // zero bytes.
  static SmartRecord of_key(std::string_view key);
  // Bytes 0-15 of a file record.
  static SmartRecord from_bytes(std::span<const std::uint8_t, 16> bytes);

  // (high, low) order, the order of the file.
  friend auto operator<=>(const SmartRecord&, const SmartRecord&) = default;
};

// The lookup key of a domain: without a leading "www.", a name of more than two labels whose
// last label is a common generic or "cn" top-level label gives its last two labels
// ("a.b.example.com" -> "example.com"); any other name is its own key.
std::string smart_key(std::string_view domain);

// Hosts of the operating system's own relay services, which must never go direct even where
// the rest of their domain would. Compared in lower case.
bool is_never_direct_host(std::string_view domain);

class SmartList {
 public:
  SmartList() = default;

  // Reads and checks a list file; an unsorted file is sorted. Fails with "Binary file not
  // found: {}", "Binary data is empty", "Binary data length ({}) is not a multiple of 16" or
  // the read error, each logged at error level as it happens.
  static vorn::Result<SmartList, std::string> load(const std::filesystem::path& path);
  // The same checks on bytes already in memory.
  static vorn::Result<SmartList, std::string> from_bytes(std::span<const std::uint8_t> data);

  bool contains(const SmartRecord& probe) const;
  std::size_t size() const { return records_.size(); }

 private:
  std::vector<SmartRecord> records_;  // sorted
};

// A list loaded once, on first use; concurrent first callers wait for the one load. A failed
// load is logged ("❌ Failed to initialize SMART_MATCHER: {}") and not retried: the list then
// stays empty.
class LazySmartList {
 public:
  explicit LazySmartList(std::function<std::filesystem::path()> path) : path_(std::move(path)) {}

  // The list, loading it first if needed; nullptr when the load failed.
  const SmartList* get();

 private:
  std::function<std::filesystem::path()> path_;
  std::once_flag once_;
  std::optional<SmartList> list_;
};

// The process-wide list: `site_cn_binary.dat` in ASSET_LOCATION (config/asset_location.h),
// or in the working directory when no asset directory was set.
LazySmartList& SMART_MATCHER();

// The SMART condition on a domain name, against `list` (nullptr: a list that failed to load).
bool smart_match(std::string_view domain, const SmartList* list);

}  // namespace brimlet
