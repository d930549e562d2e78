// The coding layer every QUIC wire format goes through: a bounds-checked reader over a
// byte span, writers that append to a growable byte buffer, fixed-width big-endian
// integers and the QUIC variable-length integer (RFC 9000 §16) as raw 64-bit values.
// `VarInt` (varint.h) is the checked value type on top of this.
//
// Reading never goes past the input: every short read is an `UnexpectedEnd` value.
// Writers append to any `ByteSink` (std::vector<uint8_t> for frames and headers; the
// tunnel client's buffers qualify as well).
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorn/result.h"

namespace ferrule::proto {

struct UnexpectedEnd {
  static constexpr std::string_view message() { return "unexpected end of buffer"; }
  static constexpr std::string_view debug_name() { return "UnexpectedEnd"; }
  friend bool operator==(UnexpectedEnd, UnexpectedEnd) { return true; }
};

inline constexpr uint64_t kVarIntMax = (uint64_t{1} << 62) - 1;

// Bytes of the shortest varint encoding of `v` (v must be at most kVarIntMax).
constexpr size_t varint_size(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// A value type with a wire form: `static Result<T, UnexpectedEnd> decode(Reader&)` and
// `encode(sink)`. Specialised below for the fixed-width integers and by VarInt.
template <class T>
struct Codec;

// A read cursor over borrowed bytes (the readable-buffer extension of the wire codecs).
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> buf) : data_(buf.data()), size_(buf.size()) {}

  size_t remaining() const { return size_ - pos_; }
  bool has_remaining() const { return pos_ < size_; }
  size_t position() const { return pos_; }
  // The unread bytes.
  std::span<const uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }

  vorn::Result<uint8_t, UnexpectedEnd> get_u8() {
    if (remaining() < 1) return vorn::err(UnexpectedEnd{});
    return data_[pos_++];
  }
  vorn::Result<uint16_t, UnexpectedEnd> get_u16() {
    if (remaining() < 2) return vorn::err(UnexpectedEnd{});
    return static_cast<uint16_t>(read_be(2));
  }
  vorn::Result<uint32_t, UnexpectedEnd> get_u32() {
    if (remaining() < 4) return vorn::err(UnexpectedEnd{});
    return static_cast<uint32_t>(read_be(4));
  }
  vorn::Result<uint64_t, UnexpectedEnd> get_u64() {
    if (remaining() < 8) return vorn::err(UnexpectedEnd{});
    return read_be(8);
  }
  // A QUIC varint as a plain integer. Non-minimal encodings are accepted. When the first
  // byte announces more bytes than remain, that byte stays consumed.
  vorn::Result<uint64_t, UnexpectedEnd> get_var() {
    if (remaining() < 1) return vorn::err(UnexpectedEnd{});
    uint8_t first = data_[pos_++];
    size_t len = size_t{1} << (first >> 6);
    if (remaining() < len - 1) return vorn::err(UnexpectedEnd{});
    uint64_t v = first & 0x3f;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }
  template <class T>
  vorn::Result<T, UnexpectedEnd> get() {
    return Codec<T>::decode(*this);
  }
  // The next n bytes, borrowed from the input.
  vorn::Result<std::span<const uint8_t>, UnexpectedEnd> take(size_t n) {
    if (remaining() < n) return vorn::err(UnexpectedEnd{});
    std::span<const uint8_t> s(data_ + pos_, n);
    pos_ += n;
    return s;
  }
  vorn::Result<void, UnexpectedEnd> skip(size_t n) {
    if (remaining() < n) return vorn::err(UnexpectedEnd{});
    pos_ += n;
    return {};
  }
  void skip_rest() { pos_ = size_; }

 private:
  uint64_t read_be(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

// A growable byte buffer the writers can append to.
template <class B>
concept ByteSink = requires(B& b, uint8_t x, const uint8_t* p) {
  b.push_back(x);
  b.insert(b.end(), p, p);
};

template <ByteSink B>
void write_bytes(B& buf, std::span<const uint8_t> s) {
  buf.insert(buf.end(), s.data(), s.data() + s.size());
}
template <ByteSink B>
void write_u8(B& buf, uint8_t v) {
  buf.push_back(v);
}
template <ByteSink B>
void write_be(B& buf, uint64_t v, size_t n) {
  uint8_t tmp[8];
  for (size_t i = 0; i < n; ++i) tmp[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  buf.insert(buf.end(), tmp, tmp + n);
}
template <ByteSink B>
void write_u16(B& buf, uint16_t v) {
  write_be(buf, v, 2);
}
template <ByteSink B>
void write_u32(B& buf, uint32_t v) {
  write_be(buf, v, 4);
}
template <ByteSink B>
void write_u64(B& buf, uint64_t v) {
  write_be(buf, v, 8);
}

// Writes `v` as a varint of exactly `size` bytes (1, 2, 4 or 8, at least varint_size(v)).
// Used where a field is reserved before its value is known (packet lengths).
template <ByteSink B>
void write_var_sized(B& buf, uint64_t v, size_t size) {
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  uint8_t tmp[8];
  for (size_t i = 0; i < size; ++i) tmp[i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
  tmp[0] = static_cast<uint8_t>((tmp[0] & 0x3f) | kPrefix[size]);
  buf.insert(buf.end(), tmp, tmp + size);
}

// Writes `v` as the shortest varint. Callers pass bounded values (at most kVarIntMax);
// checked conversions go through VarInt::from_u64.
template <ByteSink B>
void write_var(B& buf, uint64_t v) {
  assert(v <= kVarIntMax && "varint out of range");
  write_var_sized(buf, v, varint_size(v));
}

template <class T, ByteSink B>
void write(B& buf, const T& v) {
  Codec<T>::encode(v, buf);
}

template <>
struct Codec<uint8_t> {
  static vorn::Result<uint8_t, UnexpectedEnd> decode(Reader& r) { return r.get_u8(); }
  template <ByteSink B>
  static void encode(uint8_t v, B& buf) { write_u8(buf, v); }
};
template <>
struct Codec<uint16_t> {
  static vorn::Result<uint16_t, UnexpectedEnd> decode(Reader& r) { return r.get_u16(); }
  template <ByteSink B>
  static void encode(uint16_t v, B& buf) { write_u16(buf, v); }
};
template <>
struct Codec<uint32_t> {
  static vorn::Result<uint32_t, UnexpectedEnd> decode(Reader& r) { return r.get_u32(); }
  template <ByteSink B>
  static void encode(uint32_t v, B& buf) { write_u32(buf, v); }
};
// The fixed 8-byte big-endian form (PATH_CHALLENGE / PATH_RESPONSE data). A 64-bit value
// meant as a varint is written with write_var.
template <>
struct Codec<uint64_t> {
  static vorn::Result<uint64_t, UnexpectedEnd> decode(Reader& r) { return r.get_u64(); }
  template <ByteSink B>
  static void encode(uint64_t v, B& buf) { write_u64(buf, v); }
};

}  // namespace ferrule::proto
