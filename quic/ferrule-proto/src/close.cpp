/*
 * Encodes transport and application CONNECTION_CLOSE frames with the reason cut to fit a byte
 * limit, and renders closes as text. close_reason_fit sizes the reason for both encoders;
 * utf8_lossy makes reason bytes printable as valid UTF-8.
 */
#include "ferrule/proto/close.h"

#include <algorithm>

#include "debug_text.h"

namespace ferrule::proto {

// Counts reason bytes that fit after fixed_len and the reason's own varint length: reason 100,
// fixed 3, max 50 gives budget 47, a 1-byte prefix, and 46, so 3 + 1 + 46 = 50.
size_t close_reason_fit(size_t reason_len, size_t fixed_len, size_t max_len) {
  if (max_len <= fixed_len) return 0;
  size_t budget = max_len - fixed_len;
  size_t candidate = std::min(reason_len, budget);
  size_t len_field = varint_size(candidate);
  if (budget <= len_field) return 0;
  // The length field of the result is never wider than that of the candidate.
  return std::min(reason_len, budget - len_field);
}

ConnectionClose ConnectionClose::from(const TransportError& e) {
  return ConnectionClose{e.code, e.frame, Bytes::copy_from(e.reason)};
}

void ConnectionClose::encode(std::vector<uint8_t>& buf, size_t max_len) const {
  // An absent frame type is sent as 0.
  uint64_t ft = frame_type ? frame_type->value() : 0;
  write_var(buf, FrameType::kConnectionClose.value());
  write_var(buf, error_code.value());
  write_var(buf, ft);
  // The 1 counts the frame-type byte; the error code and frame type add their varint sizes.
  size_t fixed = 1 + varint_size(error_code.value()) + varint_size(ft);
  size_t r = close_reason_fit(reason.size(), fixed, max_len);
  // The truncated length is written, not reason.size(), so prefix and bytes agree.
  write_var(buf, r);
  write_bytes(buf, reason.span().first(r));
}

void ApplicationClose::encode(std::vector<uint8_t>& buf, size_t max_len) const {
  write_var(buf, FrameType::kApplicationClose.value());
  write_var(buf, error_code.into_inner());
  size_t fixed = 1 + error_code.size();
  size_t r = close_reason_fit(reason.size(), fixed, max_len);
  write_var(buf, r);
  write_bytes(buf, reason.span().first(r));
}

void Close::encode(std::vector<uint8_t>& buf, size_t max_len) const {
  std::visit([&](const auto& c) { c.encode(buf, max_len); }, *this);
}

std::string ConnectionClose::to_string() const {
  std::string s = error_code.to_string();
  if (!reason.empty()) s += ": " + utf8_lossy(reason.span());
  return s;
}

std::string ConnectionClose::debug_string() const {
  return "ConnectionClose { error_code: " + error_code.debug_string() +
         ", frame_type: " + (frame_type ? "Some(" + frame_type->to_string() + ")" : "None") +
         ", reason: " + detail::debug_bytes(reason.span()) + " }";
}

std::string ApplicationClose::to_string() const {
  // With no reason only the number is shown; otherwise "reason (code N)".
  if (reason.empty()) return std::to_string(error_code.into_inner());
  return utf8_lossy(reason.span()) + " (code " + std::to_string(error_code.into_inner()) + ")";
}

std::string ApplicationClose::debug_string() const {
  return "ApplicationClose { error_code: " + error_code.to_string() +
         ", reason: " + detail::debug_bytes(reason.span()) + " }";
}

std::string Close::debug_string() const {
  if (const auto* c = std::get_if<ConnectionClose>(this)) return "Connection(" + c->debug_string() + ")";
  return "Application(" + std::get<ApplicationClose>(*this).debug_string() + ")";
}

// Copies ASCII and well-formed sequences unchanged and puts kReplacement in place of each bad lead
// byte or broken sequence.
std::string utf8_lossy(std::span<const uint8_t> s) {
  static constexpr char kReplacement[] = "\xef\xbf\xbd";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need;
    // The second-byte range narrows for E0, ED, F0 and F4, which excludes overlong forms,
    // surrogates and values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      // Stray continuation bytes and the leads C0, C1 and F5 to FF are replaced one at a time.
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid prefix of the sequence as one character.
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      uint8_t lower = k == 0 ? lo : 0x80;
      uint8_t upper = k == 0 ? hi : 0xbf;
      // On a short or out-of-range byte j stops there, so that byte is read again as the next
      // start: E2 41 gives one replacement, then "A".
      if (j >= n || s[j] < lower || s[j] > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), need + 1);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace ferrule::proto
