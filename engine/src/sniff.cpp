/*
 * Finds a domain name in the first bytes a client sends on a TCP session, from a TLS ClientHello's
 * server name or an HTTP Host header, and rewrites the session's destination to it.
 * sniff_destination wraps the stream in a SniffingStream, reads ahead through read_ahead and runs
 * the parsers on the bytes read. It then hands back the wrapper, whose read and try_read replay
 * the held bytes before passing on to the inner stream. The should_sniff functions use
 * SniffSettings and the destination port to decide whether any of this runs, and utf8_lossy turns
 * raw bytes into text for both parsers.
 */
#include "brimlet/sniff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "vorn/ascii_text.h"
#include "brimlet/config/option.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "sniff";

// Reads two bytes as a big-endian 16-bit value; the caller must make sure both lie in range.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Keeps empty parts: "a\r\n\r\nb" gives "a", "", "b". A trailing separator gives a trailing empty
// part, and empty input gives one empty part, so the result is never empty.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

SniffSettings SniffSettings::from_options() {
  SniffSettings s;
  s.tls = option::TLS_DOMAIN_SNIFFING();
  s.tls_all = option::TLS_DOMAIN_SNIFFING_ALL();
  s.http = option::HTTP_DOMAIN_SNIFFING();
  s.http_all = option::HTTP_DOMAIN_SNIFFING_ALL();
  return s;
}

bool should_sniff_tls(const Session& session, const SniffSettings& settings) {
  // Without tls_all only port 443 is sniffed for TLS; should_sniff_http keeps to port 80 the same
  // way.
  return settings.tls && (settings.tls_all || session.destination.port() == 443);
}

bool should_sniff_http(const Session& session, const SniffSettings& settings) {
  return settings.http && (settings.http_all || session.destination.port() == 80);
}

bool should_sniff(const Session& session, const SniffSettings& settings) {
  // A destination that already is a domain has nothing to learn, so only IP destinations are
  // sniffed.
  if (session.destination.is_domain()) return false;
  return should_sniff_tls(session, settings) || should_sniff_http(session, settings);
}

bool should_sniff(const Session& session) {
  return should_sniff(session, SniffSettings::from_options());
}

TlsSniff sniff_tls_server_name(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n < 5) return TlsSniff::incomplete();
  // Record header: content type 22 (handshake) and major version 3, then the record length in
  // bytes 3 and 4. Anything else is reported as not TLS, which ends the caller's retries.
  if (d[0] != 22 || d[1] != 3) return TlsSniff::not_tls();
  const std::size_t len = be16(&d[3]);
  // The whole record must be in hand. All offsets below are relative to body and bounded by len,
  // and each `len - pos` is taken only once pos is known to be at most len, so the unsigned
  // subtraction cannot wrap.
  if (n < len + 5) return TlsSniff::incomplete();
  const std::uint8_t* body = d.data() + 5;

  // Handshake type and length (4), version (2) and random (32) come first; they are not
  // checked, only skipped.
  if (len < 42) return TlsSniff::incomplete();
  // The session id length byte sits at 4 + 2 + 32 = 38; with a 32-byte id the cipher suites start
  // at 39 + 32 = 71.
  const std::size_t session_id = body[38];
  if (session_id > 32 || len < 39 + session_id) return TlsSniff::incomplete();
  std::size_t pos = 39 + session_id;

  if (len - pos < 2) return TlsSniff::incomplete();
  const std::size_t suites = be16(body + pos);
  if (len - pos < 2 + suites) return TlsSniff::incomplete();
  pos += 2 + suites;

  if (len - pos < 1) return TlsSniff::incomplete();
  const std::size_t compression = body[pos];
  if (len - pos < compression + 1) return TlsSniff::incomplete();
  pos += 1 + compression;

  if (len - pos < 2) return TlsSniff::incomplete();
  const std::size_t extensions = be16(body + pos);
  if (len - pos < 2 + extensions) return TlsSniff::incomplete();
  pos += 2;
  // end stays within len, because the check above proved the extensions fit after pos.
  const std::size_t end = pos + extensions;

  while (end - pos >= 4) {
    const std::uint16_t type = be16(body + pos);
    const std::size_t ext_len = be16(body + pos + 2);
    pos += 4;
    if (end - pos < ext_len) return TlsSniff::incomplete();
    // Extension type 0 is server_name; every other extension is skipped whole.
    if (type != 0) {
      pos += ext_len;
      continue;
    }
    const std::uint8_t* ext = body + pos;
    // Server name extension: a 2-byte list length, then per entry a 1-byte name type and a 2-byte
    // name length, so the first name starts at ext + 5. Only that first entry is read, and its
    // bounds are checked against the extension length.
    if (ext_len < 2) return TlsSniff::incomplete();
    const std::size_t list_len = be16(ext);
    const std::size_t rest = ext_len - 2;
    if (rest < list_len || rest == 0) return TlsSniff::incomplete();
    if (ext[2] != 0) return TlsSniff::not_tls();  // only host names are known
    const std::size_t after_type = rest - 1;
    if (after_type < 2) return TlsSniff::incomplete();
    const std::size_t name_len = be16(ext + 3);
    if (name_len > after_type - 2) return TlsSniff::incomplete();
    return TlsSniff{TlsSniff::Status::kName, utf8_lossy({ext + 5, name_len})};
  }
  // The extensions ran out without a server name.
  return TlsSniff::incomplete();
}

std::optional<std::string> sniff_http_host(std::span<const std::uint8_t> data) {
  // Lower-case method names, matched against the lower-cased request line.
  static constexpr std::array<std::string_view, 9> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};
  const std::string text = utf8_lossy(data);
  const std::vector<std::string_view> lines = split(text, "\r\n");
  const std::string first = vorn::ascii_lower(lines.front());
  const bool request = std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) {
    // A method name anywhere in the first line counts, not only at its start.
    return first.find(m) != std::string::npos;
  });
  if (!request) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // Only a line with exactly one colon qualifies; a Host value that carries its own colon
    // (host:port) splits into three parts and is passed over.
    const auto parts = split(lines[i], ":");
    if (parts.size() == 2 && vorn::ascii_lower(parts[0]) == "host") {
      // Whitespace around the value is trimmed, and the first matching line wins.
      return std::string(vorn::trim_ascii(parts[1]));
    }
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  // U+FFFD encoded in UTF-8.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in; any byte that
    // breaks the sequence ends the invalid part before it (one replacement per maximal part).
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The raised low bounds for E0 and F0 reject overlong forms; the lowered high bound for ED
      // rejects surrogates, and the one for F4 rejects anything above U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Bytes that cannot start a sequence (stray continuation bytes 0x80-0xBF, 0xC0, 0xC1,
      // 0xF5-0xFF) each become one replacement.
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const std::uint8_t lower = k == 0 ? lo : 0x80;
      const std::uint8_t upper = k == 0 ? hi : 0xBF;
      // Running past the end counts as a break, so a truncated tail such as E2 82 at the very end
      // becomes one replacement.
      if (j >= b.size() || b[j] < lower || b[j] > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(&b[i]), j - i);
    } else {
      out.append(kReplacement);
    }
    // On failure j points at the byte that broke the sequence, which is examined afresh as a new
    // start: E2 82 41 gives one replacement, then "A".
    i = j;
  }
  return out;
}

asio::awaitable<IoResult<std::span<const std::uint8_t>>> SniffingStream::read_ahead(
    std::size_t size) {
  // scratch_ is refilled on each call. The returned span covers only this read's bytes and points
  // into scratch_, so it stays valid only until the next read_ahead or until take_held frees
  // scratch_. buffer_ accumulates every byte read ahead, for replay.
  scratch_.assign(size, 0);
  auto n = co_await inner_->read(scratch_);
  // On error nothing is appended, so bytes already held remain to be replayed.
  if (!n) co_return vorn::err(std::move(n).error());
  buffer_.insert(buffer_.end(), scratch_.begin(), scratch_.begin() + *n);
  co_return std::span<const std::uint8_t>(scratch_.data(), *n);
}

std::size_t SniffingStream::take_held(MutableBytes buf) {
  // position_ marks how much of buffer_ has already been handed on.
  if (position_ >= buffer_.size()) return 0;
  const std::size_t n = std::min(buf.size(), buffer_.size() - position_);
  std::memcpy(buf.data(), buffer_.data() + position_, n);
  position_ += n;
  if (position_ == buffer_.size()) {
    // Once handed on, the wrapper is a plain pass-through: let the memory go.
    std::vector<std::uint8_t>().swap(buffer_);
    std::vector<std::uint8_t>().swap(scratch_);
    position_ = 0;
  }
  return n;
}

asio::awaitable<IoResult<std::size_t>> SniffingStream::read(MutableBytes buf) {
  // An empty buf goes to the inner stream even while bytes are held. A read served from held bytes
  // never mixes in inner data, so it may return less than buf can hold.
  if (holds_bytes() && !buf.empty()) co_return take_held(buf);
  co_return co_await inner_->read(buf);
}

std::optional<IoResult<std::size_t>> SniffingStream::try_read(MutableBytes buf) {
  if (holds_bytes() && !buf.empty()) return IoResult<std::size_t>(take_held(buf));
  return inner_->try_read(buf);
}

asio::awaitable<ProxyStreamPtr> sniff_destination(ProxyStreamPtr stream, Session& session,
                                                  SniffSettings settings) {
  // The wrapper is returned in every case, so bytes read while sniffing always reach the caller.
  auto sniffing = std::make_unique<SniffingStream>(std::move(stream));
  const bool tls = should_sniff_tls(session, settings);
  const bool http = should_sniff_http(session, settings);
  std::optional<std::string> name;
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    // Each attempt waits at most settings.wait; a failed timeout result ends sniffing without a
    // log and keeps the original destination.
    auto r = co_await vorn::async::timeout(settings.wait, sniffing->read_ahead(settings.read_size));
    if (!r) break;
    if (!*r) {
      VLOG_DEBUG(kTarget, "sniff tcp uplink {} -> {} failed: {}, using original destination",
                 session.source, session.destination, r->error());
      break;
    }
    const std::span<const std::uint8_t> data = r->value();
    std::optional<TlsSniff> tls_answer;
    if (tls) {
      // TLS is tried first, and HTTP only when TLS gave no name.
      tls_answer = sniff_tls_server_name(data);
      if (tls_answer->status == TlsSniff::Status::kName) name = tls_answer->name;
    }
    if (!name && http) name = sniff_http_host(data);
    // An empty name names nothing: routing to it would only break the connection.
    if (name && name->empty()) name.reset();
    if (name) break;
    // Only an incomplete TLS answer earns another read. A found name, a non-TLS answer or an
    // HTTP-only check stops after the first read.
    if (!tls_answer || tls_answer->status != TlsSniff::Status::kIncomplete) break;
  }
  if (name) {
    VLOG_DEBUG(kTarget, "sniffed domain {} for tcp link {} <-> {}", *name, session.source,
               session.destination);
    // The original port is kept. A sniffed name that is an IP literal becomes an IP destination,
    // and one that fails to parse leaves the destination as it was.
    auto addr = SocksAddr::parse(*name, session.destination.port());
    if (addr) {
      session.destination = std::move(*addr);
    } else {
      VLOG_WARN(kTarget, "convert sniffed domain {} to destination failed: {}", *name,
                addr.error());
    }
  }
  co_return sniffing;
}

asio::awaitable<ProxyStreamPtr> sniff_destination(ProxyStreamPtr stream, Session& session) {
  // Not a coroutine itself: it returns the other overload's awaitable, so session, taken by
  // reference, must outlive the await.
  return sniff_destination(std::move(stream), session, SniffSettings::from_options());
}

}  // namespace brimlet
