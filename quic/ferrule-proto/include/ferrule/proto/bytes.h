// Byte buffers shared across the transport.
//
// `Bytes` is an immutable, reference-counted view: copies and slices share the storage
// they came from, so a frame's data, a stream chunk or a token is a slice of the packet
// that carried it, never a copy. `BytesMut` is the exclusively owned, mutable counterpart
// for a received datagram: it is split into coalesced packets, header protection and
// decryption work on it in place, and `freeze()` turns it into `Bytes` without copying.
//
// Writing is done into plain `std::vector<uint8_t>` (see coding.h); a finished vector
// becomes `Bytes` or `BytesMut` by moving it in, again without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ferrule::proto {

namespace detail {
// Slicing out of bounds is a programming error, never a consequence of peer input
// (parsers check lengths before they slice); it stops the process rather than read
// memory that is not ours.
[[noreturn]] void bytes_bounds_failure();
inline void bytes_check(bool ok) {
  if (!ok) bytes_bounds_failure();
}
}  // namespace detail

class Bytes {
 public:
  Bytes() = default;
  // Takes the vector's storage; no copy.
  explicit Bytes(std::vector<uint8_t>&& v) {
    auto owner = std::make_shared<std::vector<uint8_t>>(std::move(v));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }
  static Bytes copy_from(std::span<const uint8_t> s) {
    return Bytes(std::vector<uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_from(std::string_view s) {
    return Bytes(std::vector<uint8_t>(s.begin(), s.end()));
  }
  // A view of storage that lives for the whole program (constant tables).
  static Bytes from_static(std::span<const uint8_t> s) {
    Bytes b;
    b.data_ = s.data();
    b.size_ = s.size();
    return b;
  }
  // A view of `s` kept alive by `owner` (anything whose lifetime covers `s`).
  Bytes(std::shared_ptr<const void> owner, std::span<const uint8_t> s)
      : owner_(std::move(owner)), data_(s.data()), size_(s.size()) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // [begin, end) of this view, sharing the storage.
  Bytes slice(size_t begin, size_t end) const {
    detail::bytes_check(begin <= end && end <= size_);
    Bytes b;
    b.owner_ = owner_;
    b.data_ = data_ + begin;
    b.size_ = end - begin;
    return b;
  }
  // The view of `s`, which must lie inside this view.
  Bytes slice_ref(std::span<const uint8_t> s) const {
    if (s.empty()) return {};
    detail::bytes_check(s.data() >= data_ && s.data() + s.size() <= data_ + size_);
    size_t begin = static_cast<size_t>(s.data() - data_);
    return slice(begin, begin + s.size());
  }
  // Returns [0, at) and keeps [at, size).
  Bytes split_to(size_t at) {
    Bytes head = slice(0, at);
    advance(at);
    return head;
  }
  // Returns [at, size) and keeps [0, at).
  Bytes split_off(size_t at) {
    Bytes tail = slice(at, size_);
    size_ = at;
    return tail;
  }
  void advance(size_t n) {
    detail::bytes_check(n <= size_);
    data_ += n;
    size_ -= n;
  }
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  void clear() { *this = Bytes(); }

  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return equal(a.span(), b.span()); }
  friend bool operator==(const Bytes& a, std::span<const uint8_t> b) { return equal(a.span(), b); }

 private:
  static bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A mutable region owned by exactly one holder. Splitting hands out disjoint regions of
// the same storage, so each part can still be changed in place; that is why it is
// move-only.
class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(std::vector<uint8_t>&& v) {
    auto owner = std::make_shared<std::vector<uint8_t>>(std::move(v));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }
  // A region of storage that `owner` keeps alive and that no other holder writes or reads
  // (a receive buffer hands out disjoint regions, one per datagram).
  BytesMut(std::shared_ptr<void> owner, std::span<uint8_t> s)
      : owner_(std::move(owner)), data_(s.data()), size_(s.size()) {}
  static BytesMut zeroed(size_t n) { return BytesMut(std::vector<uint8_t>(n)); }
  // One allocation for the bytes and their owner.
  static BytesMut copy_from(std::span<const uint8_t> s) {
    std::shared_ptr<uint8_t[]> owner = std::make_shared_for_overwrite<uint8_t[]>(s.size());
    if (!s.empty()) std::memcpy(owner.get(), s.data(), s.size());
    const std::span<uint8_t> bytes(owner.get(), s.size());
    return BytesMut(std::move(owner), bytes);
  }
  BytesMut(BytesMut&& o) noexcept
      : owner_(std::move(o.owner_)), data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  BytesMut& operator=(BytesMut&& o) noexcept {
    owner_ = std::move(o.owner_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
    return *this;
  }
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }

  // Returns [0, at) and keeps [at, size).
  BytesMut split_to(size_t at) {
    detail::bytes_check(at <= size_);
    BytesMut head;
    head.owner_ = owner_;
    head.data_ = data_;
    head.size_ = at;
    data_ += at;
    size_ -= at;
    return head;
  }
  // Returns [at, size) and keeps [0, at).
  BytesMut split_off(size_t at) {
    detail::bytes_check(at <= size_);
    BytesMut tail;
    tail.owner_ = owner_;
    tail.data_ = data_ + at;
    tail.size_ = size_ - at;
    size_ = at;
    return tail;
  }
  void advance(size_t n) {
    detail::bytes_check(n <= size_);
    data_ += n;
    size_ -= n;
  }
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }

  // Gives up mutability; the storage is shared from now on.
  Bytes freeze() && {
    Bytes b(std::move(owner_), {data_, size_});
    data_ = nullptr;
    size_ = 0;
    return b;
  }

 private:
  std::shared_ptr<void> owner_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ferrule::proto
