// Protocol sniffing: before routing a connection with a bare IP destination, peek at the
// client's first bytes for a TLS server name or an HTTP Host, so that domain rules apply and
// the tunnel can connect by name. The bytes read while sniffing are held in a
// `SniffingStream` and handed on first, so the connection's data is unchanged.
//
//   if (should_sniff(session)) stream = co_await sniff_destination(std::move(stream), session);
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brimlet/proxy/forwarding_stream.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/session.h"

namespace brimlet {

struct SniffSettings {
  bool tls = true;       // TLS_DOMAIN_SNIFFING
  bool tls_all = true;   // TLS_DOMAIN_SNIFFING_ALL (else port 443 only)
  bool http = true;      // HTTP_DOMAIN_SNIFFING
  bool http_all = true;  // HTTP_DOMAIN_SNIFFING_ALL (else port 80 only)
  std::chrono::steady_clock::duration wait = std::chrono::milliseconds(100);  // per read
  int attempts = 2;
  std::size_t read_size = 2048;

  // The four switches from the engine's settings, the rest at its defaults.
  static SniffSettings from_options();
};

bool should_sniff_tls(const Session& session, const SniffSettings& settings);
bool should_sniff_http(const Session& session, const SniffSettings& settings);
// False for a Domain destination; otherwise either of the two.
bool should_sniff(const Session& session, const SniffSettings& settings);
bool should_sniff(const Session& session);

// The TLS test's answer on one read's bytes.
struct TlsSniff {
  enum class Status : std::uint8_t { kName, kNotTls, kIncomplete };
  Status status = Status::kIncomplete;
  std::string name;  // kName only: the first server name, invalid UTF-8 replaced by U+FFFD

  static TlsSniff incomplete() { return {Status::kIncomplete, {}}; }
  static TlsSniff not_tls() { return {Status::kNotTls, {}}; }
};

// The server name of a ClientHello record that lies whole in `data`.
TlsSniff sniff_tls_server_name(std::span<const std::uint8_t> data);

// The Host of an HTTP request head in `data`: the first line must contain a method word
// (any case), and a later line must be exactly "Host: <name>" (one colon).
std::optional<std::string> sniff_http_host(std::span<const std::uint8_t> data);

// `bytes` as UTF-8 with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// A stream that first hands on the bytes read while sniffing, then reads from `inner`.
// Writing, flushing and shutting down go straight to `inner`.
class SniffingStream final : public ForwardingStream {
 public:
  explicit SniffingStream(ProxyStreamPtr inner) : ForwardingStream(std::move(inner)) {}

  // One read from `inner` into a fresh buffer of `size` bytes, kept for later reads and
  // returned for examination. A timeout cancels the read without losing bytes.
  asio::awaitable<IoResult<std::span<const std::uint8_t>>> read_ahead(std::size_t size);
  std::size_t buffered() const { return buffer_.size() - position_; }

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) override;
  std::optional<IoResult<std::size_t>> try_read(MutableBytes buf) override;

 private:
  bool holds_bytes() const override { return position_ < buffer_.size(); }
  // Hands on read-ahead bytes; 0 when none are left.
  std::size_t take_held(MutableBytes buf);

  std::vector<std::uint8_t> buffer_;  // bytes read ahead; [position_, end) not yet handed on
  std::size_t position_ = 0;
  std::vector<std::uint8_t> scratch_;
};

// The sniffing step of a stream dispatch: wraps `stream`, reads up to `attempts` times
// (each waiting at most `wait`), and on a name sets session.destination to that name with the
// same port. Never fails: the wrapper, with everything it read, is the stream to use.
asio::awaitable<ProxyStreamPtr> sniff_destination(ProxyStreamPtr stream, Session& session,
                                                  SniffSettings settings);
asio::awaitable<ProxyStreamPtr> sniff_destination(ProxyStreamPtr stream, Session& session);

}  // namespace brimlet
