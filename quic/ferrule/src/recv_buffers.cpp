#include "recv_buffers.h"

#include <algorithm>
#include <atomic>

namespace ferrule::detail {

RecvBuffers::RecvBuffers(size_t slot_size, size_t slots, size_t max_held)
    : slot_size_(slot_size), slots_(std::clamp<size_t>(slots, 1, 32)), max_held_(std::max<size_t>(max_held, 1)) {}

std::shared_ptr<uint8_t[]>* RecvBuffers::free_buffer() {
  auto is_free = [](const std::shared_ptr<uint8_t[]>& b) {
    if (b.use_count() != 1) return false;
    // The last slice may have gone on another thread: what it read of the buffer happens
    // before we write it again.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  };
  // Usually the batch before was taken apart and read already.
  if (current_ < buffers_.size() && is_free(buffers_[current_])) return &buffers_[current_];
  for (auto& b : buffers_) {
    if (is_free(b)) return &b;
  }
  return nullptr;
}

void RecvBuffers::cut(uint8_t* base) {
  for (size_t i = 0; i < slots_; ++i) cut_[i] = std::span<uint8_t>(base + i * slot_size_, slot_size_);
}

std::span<const std::span<uint8_t>> RecvBuffers::next() {
  std::shared_ptr<uint8_t[]>* b = free_buffer();
  if (b == nullptr && buffers_.size() < max_held_) {
    // Not zeroed: only what the system writes into a slot is ever read from it.
    buffers_.push_back(std::make_shared_for_overwrite<uint8_t[]>(slot_size_ * slots_));
    b = &buffers_.back();
  }
  if (b != nullptr) {
    copying_ = false;
    current_ = static_cast<size_t>(b - buffers_.data());
    cut(b->get());
  } else {
    copying_ = true;
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<uint8_t[]>(slot_size_ * slots_);
    cut(scratch_.get());
  }
  return std::span<const std::span<uint8_t>>(cut_.data(), slots_);
}

proto::BytesMut RecvBuffers::take(std::span<uint8_t> bytes) const {
  if (copying_) return proto::BytesMut::copy_from(bytes);
  return proto::BytesMut(buffers_[current_], bytes);
}

}  // namespace ferrule::detail
