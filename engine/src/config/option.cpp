/*
 * Reads the engine's tuning options from environment variables of the same names, each parsed once
 * on first use and cached in a Lazy until reset_for_tests. A missing, unparsable or non-UTF-8
 * value gives the option's default: sizes are plain decimal, seconds are also capped at
 * kMaxSeconds, and flags are true unless exactly "false". The outbound bind list is read from
 * OUTBOUND_INTERFACE and split on commas into addresses and interface names.
 */
#include "brimlet/config/option.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "vorn/ascii_text.h"
#include "vorn/utf8.h"

namespace brimlet::option {
namespace {

// A value computed once on first use; racing first readers wait for the one computing it,
// later readers only load the flag.
template <class T>
class Lazy {
 public:
  template <class F>
  const T& get(F compute) {
    // The acquire load pairs with the release store below, so a reader that sees ready_ also sees
    // value_; compute runs under the lock, at most once until reset.
    if (!ready_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      if (!ready_.load(std::memory_order_relaxed)) {
        value_.emplace(compute());
        ready_.store(true, std::memory_order_release);
      }
    }
    return *value_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    ready_.store(false, std::memory_order_release);
    value_.reset();
  }

 private:
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::optional<T> value_;
};

// The variable's value when it exists and is valid UTF-8.
const char* text_var(const char* name) {
  // A variable that is not valid UTF-8 counts as unset, so its option takes the default.
  const char* v = std::getenv(name);
  if (v == nullptr || !vorn::is_valid_utf8(v)) return nullptr;
  return v;
}

// Decimal with an optional leading '+', fitting in 32 or 64 bits.
template <class U>
std::optional<U> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U out{};
  // Unsigned from_chars rejects '-' and fails on overflow, and the end check rejects trailing
  // text: "+30" gives 30, while "30s" and "-1" give nothing.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// Each option gets its cache g_NAME and a reader read_NAME of the variable named exactly NAME:
// BRIMLET_SIZE_OPTION(DNS_CACHE_SIZE, 512) reads DNS_CACHE_SIZE, else 512.
#define BRIMLET_SIZE_OPTION(NAME, FALLBACK)                                       \
  Lazy<uint64_t> g_##NAME;                                                        \
  uint64_t read_##NAME() { return parse_size(text_var(#NAME), FALLBACK); }
#define BRIMLET_SECONDS_OPTION(NAME, FALLBACK)                                    \
  Lazy<uint64_t> g_##NAME;                                                        \
  uint64_t read_##NAME() { return parse_seconds(text_var(#NAME), FALLBACK); }

BRIMLET_SIZE_OPTION(DNS_CACHE_SIZE, 512)
BRIMLET_SECONDS_OPTION(DNS_TIMEOUT, 4)
BRIMLET_SIZE_OPTION(MAX_DNS_RETRIES, 4)
BRIMLET_SIZE_OPTION(LINK_BUFFER_SIZE, 64)
BRIMLET_SECONDS_OPTION(TCP_UPLINK_TIMEOUT, 10)
BRIMLET_SECONDS_OPTION(TCP_DOWNLINK_TIMEOUT, 10)
BRIMLET_SECONDS_OPTION(OUTBOUND_DIAL_TIMEOUT, 4)
BRIMLET_SIZE_OPTION(OUTBOUND_DIAL_CONCURRENCY, 1)
BRIMLET_SECONDS_OPTION(UDP_SESSION_TIMEOUT, 30)
BRIMLET_SIZE_OPTION(DATAGRAM_BUFFER_SIZE, 2)
BRIMLET_SIZE_OPTION(UDP_UPLINK_CHANNEL_SIZE, 256)
BRIMLET_SIZE_OPTION(UDP_DOWNLINK_CHANNEL_SIZE, 256)
BRIMLET_SIZE_OPTION(NETSTACK_OUTPUT_CHANNEL_SIZE, 512)
BRIMLET_SIZE_OPTION(NETSTACK_UDP_UPLINK_CHANNEL_SIZE, 256)
#undef BRIMLET_SIZE_OPTION
#undef BRIMLET_SECONDS_OPTION

Lazy<DialOrder> g_dial_order;
Lazy<std::string> g_outbound_interface;
Lazy<std::vector<OutboundBind>> g_outbound_binds;
Lazy<bool> g_http_sniffing;
Lazy<bool> g_http_sniffing_all;
Lazy<bool> g_tls_sniffing;
Lazy<bool> g_domain_sniffing;
Lazy<bool> g_tls_sniffing_all;

}  // namespace

uint64_t parse_size(const char* value, uint64_t fallback) {
  if (value == nullptr) return fallback;
  // A parsable "0" is returned as 0; only unset or unparsable text gives the fallback.
  return parse_unsigned<uint64_t>(value).value_or(fallback);
}

uint64_t parse_seconds(const char* value, uint64_t fallback) {
  return std::min(parse_size(value, fallback), kMaxSeconds);
}

bool parse_flag(const char* value) {
  // Unset, empty, "true" and any other text give true; only exactly "false" gives false.
  return !(value != nullptr && std::string_view(value) == "false");
}

std::vector<OutboundBind> parse_binds(const std::string& text) {
  std::vector<OutboundBind> out;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string piece(vorn::trim_ascii(rest.substr(0, comma)));
    asio::error_code ec;
    if (piece.find('%') == std::string::npos) {
      auto addr = asio::ip::make_address(piece, ec);
      if (!ec) {
        out.push_back({OutboundBind::Address{addr}});
      } else {
        out.push_back({OutboundBind::Interface{piece}});
      }
    } else {
      auto pct = piece.find('%');
      std::string_view addr_text = std::string_view(piece).substr(0, pct);
      std::string_view scope_text = std::string_view(piece).substr(pct + 1);
      auto v6 = asio::ip::make_address_v6(std::string(addr_text), ec);
      auto scope = parse_unsigned<uint32_t>(scope_text);
      // With '%', the part before it must be IPv6 and the rest a 32-bit decimal with no further
      // '%': "fe80::1%4" gives fe80::1 with scope 4, while "fe80::1%en0" stays whole as an
      // Interface name.
      if (!ec && scope && scope_text.find('%') == std::string_view::npos) {
        v6.scope_id(*scope);
        out.push_back({OutboundBind::Address{asio::ip::address(v6)}});
      } else {
        out.push_back({OutboundBind::Interface{piece}});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The getter only goes through the cache; whether a value is capped as seconds is decided by the
// read_ function its option macro defined, so DNS_TIMEOUT is capped here.
#define BRIMLET_SIZE_GETTER(NAME) \
  uint64_t NAME() { return g_##NAME.get(read_##NAME); }
BRIMLET_SIZE_GETTER(DNS_TIMEOUT)
BRIMLET_SIZE_GETTER(MAX_DNS_RETRIES)
BRIMLET_SIZE_GETTER(LINK_BUFFER_SIZE)
BRIMLET_SIZE_GETTER(TCP_UPLINK_TIMEOUT)
BRIMLET_SIZE_GETTER(TCP_DOWNLINK_TIMEOUT)
BRIMLET_SIZE_GETTER(OUTBOUND_DIAL_TIMEOUT)
BRIMLET_SIZE_GETTER(OUTBOUND_DIAL_CONCURRENCY)
BRIMLET_SIZE_GETTER(UDP_SESSION_TIMEOUT)
BRIMLET_SIZE_GETTER(DATAGRAM_BUFFER_SIZE)
BRIMLET_SIZE_GETTER(UDP_UPLINK_CHANNEL_SIZE)
BRIMLET_SIZE_GETTER(UDP_DOWNLINK_CHANNEL_SIZE)
BRIMLET_SIZE_GETTER(NETSTACK_OUTPUT_CHANNEL_SIZE)
BRIMLET_SIZE_GETTER(NETSTACK_UDP_UPLINK_CHANNEL_SIZE)
#undef BRIMLET_SIZE_GETTER

// The caches need at least one entry: 0 is read as 1.
uint64_t DNS_CACHE_SIZE() {
  return g_DNS_CACHE_SIZE.get([] { return std::max<uint64_t>(read_DNS_CACHE_SIZE(), 1); });
}

DialOrder OUTBOUND_DIAL_ORDER() {
  // Unset or unknown text gives kOrdered.
  return g_dial_order.get([] {
    const char* v = text_var("OUTBOUND_DIAL_ORDER");
    std::string_view s = v ? v : "ordered";
    if (s == "random") return DialOrder::kRandom;
    if (s == "partial-random") return DialOrder::kPartialRandom;
    return DialOrder::kOrdered;
  });
}

const std::string& OUTBOUND_INTERFACE() {
  return g_outbound_interface.get([] {
    const char* v = text_var("OUTBOUND_INTERFACE");
    return std::string(v ? v : "0.0.0.0,::");
  });
}

const std::vector<OutboundBind>& OUTBOUND_BINDS() {
  // Built from the cached OUTBOUND_INTERFACE text; that call takes another Lazy's lock, so it does
  // not wait on this one.
  return g_outbound_binds.get([] { return parse_binds(OUTBOUND_INTERFACE()); });
}

bool HTTP_DOMAIN_SNIFFING() {
  return g_http_sniffing.get([] { return parse_flag(text_var("HTTP_DOMAIN_SNIFFING")); });
}
bool HTTP_DOMAIN_SNIFFING_ALL() {
  return g_http_sniffing_all.get([] { return parse_flag(text_var("HTTP_DOMAIN_SNIFFING_ALL")); });
}
bool DOMAIN_SNIFFING() {
  return g_domain_sniffing.get([] { return parse_flag(text_var("DOMAIN_SNIFFING")); });
}
bool TLS_DOMAIN_SNIFFING() {
  // Unlike the other flags, only exactly "true" or "false" decide here; anything else, "1"
  // included, falls back to DOMAIN_SNIFFING, which is itself true unless "false".
  return g_tls_sniffing.get([] {
    const char* v = text_var("TLS_DOMAIN_SNIFFING");
    if (v != nullptr && std::string_view(v) == "true") return true;
    if (v != nullptr && std::string_view(v) == "false") return false;
    return DOMAIN_SNIFFING();
  });
}
bool TLS_DOMAIN_SNIFFING_ALL() {
  return g_tls_sniffing_all.get([] { return parse_flag(text_var("TLS_DOMAIN_SNIFFING_ALL")); });
}

void reset_for_tests() {
  // Clears all 22 caches, so the next read of each option sees the environment again.
  g_DNS_CACHE_SIZE.reset();
  g_DNS_TIMEOUT.reset();
  g_MAX_DNS_RETRIES.reset();
  g_LINK_BUFFER_SIZE.reset();
  g_TCP_UPLINK_TIMEOUT.reset();
  g_TCP_DOWNLINK_TIMEOUT.reset();
  g_OUTBOUND_DIAL_TIMEOUT.reset();
  g_OUTBOUND_DIAL_CONCURRENCY.reset();
  g_UDP_SESSION_TIMEOUT.reset();
  g_DATAGRAM_BUFFER_SIZE.reset();
  g_UDP_UPLINK_CHANNEL_SIZE.reset();
  g_UDP_DOWNLINK_CHANNEL_SIZE.reset();
  g_NETSTACK_OUTPUT_CHANNEL_SIZE.reset();
  g_NETSTACK_UDP_UPLINK_CHANNEL_SIZE.reset();
  g_dial_order.reset();
  g_outbound_interface.reset();
  g_outbound_binds.reset();
  g_http_sniffing.reset();
  g_http_sniffing_all.reset();
  g_tls_sniffing.reset();
  g_domain_sniffing.reset();
  g_tls_sniffing_all.reset();
}

}  // namespace brimlet::option
