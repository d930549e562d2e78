// How long our client lets received datagrams wait for an answer: a socket that wraps the
// endpoint's real one and, for every datagram received, records the time until the next
// datagram goes out through any of its senders. In a download nearly everything we send is
// an ACK, so this is the ACK latency the peer sees beyond the link, measured at the socket.
// Single-threaded: the endpoint and its connections run on one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "ferrule/runtime.h"

namespace ferrule::bench {

class ResponseClock {
 public:
  struct Summary {
    uint64_t datagrams = 0;
    double mean_us = 0, p50_us = 0, p99_us = 0, max_us = 0;
  };

  void received(size_t datagrams) { waiting_.emplace_back(now(), datagrams); }
  void sent() {
    if (waiting_.empty()) return;
    const auto t = now();
    for (const auto& [at, n] : waiting_) samples_.emplace_back(std::chrono::duration<double, std::micro>(t - at).count(), n);
    waiting_.clear();
  }
  void reset() {
    waiting_.clear();
    samples_.clear();
  }
  // Datagrams still waiting are not counted: the runtime is about to pause (or has paused)
  // between two timed runs.
  void forget_waiting() { waiting_.clear(); }

  Summary summary() {
    Summary s;
    std::sort(samples_.begin(), samples_.end());
    double total = 0;
    for (const auto& [us, n] : samples_) {
      s.datagrams += n;
      total += us * static_cast<double>(n);
    }
    if (s.datagrams == 0) return s;
    s.mean_us = total / static_cast<double>(s.datagrams);
    s.max_us = samples_.back().first;
    auto quantile = [&](double q) {
      const auto rank = static_cast<uint64_t>(q * static_cast<double>(s.datagrams));
      uint64_t seen = 0;
      for (const auto& [us, n] : samples_) {
        seen += n;
        if (seen > rank) return us;
      }
      return samples_.back().first;
    };
    s.p50_us = quantile(0.5);
    s.p99_us = quantile(0.99);
    return s;
  }

 private:
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

  std::deque<std::pair<std::chrono::steady_clock::time_point, size_t>> waiting_;
  std::vector<std::pair<double, size_t>> samples_;  // (µs, datagrams)
};

class ClockedSender final : public UdpSender {
 public:
  ClockedSender(std::unique_ptr<UdpSender> inner, std::shared_ptr<ResponseClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  Poll<vorn::Result<size_t, IoError>> poll_send(const udp::UdpTransmit& t, const Waker& waker) override {
    auto r = inner_->poll_send(t, waker);
    if (r && *r && **r > 0) clock_->sent();
    return r;
  }
  size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }

 private:
  std::unique_ptr<UdpSender> inner_;
  std::shared_ptr<ResponseClock> clock_;
};

class ClockedSocket final : public AsyncUdpSocket {
 public:
  ClockedSocket(std::unique_ptr<AsyncUdpSocket> inner, std::shared_ptr<ResponseClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  std::unique_ptr<UdpSender> create_sender() override {
    return std::make_unique<ClockedSender>(inner_->create_sender(), clock_);
  }
  Poll<vorn::Result<size_t, IoError>> poll_recv(const Waker& waker, std::span<const std::span<uint8_t>> bufs,
                                                std::span<udp::RecvInfo> meta) override {
    auto r = inner_->poll_recv(waker, bufs, meta);
    if (r && *r) {
      size_t datagrams = 0;
      for (size_t i = 0; i < **r; ++i) datagrams += meta[i].datagrams();
      clock_->received(datagrams);
    }
    return r;
  }
  vorn::Result<proto::SocketAddr, IoError> local_addr() const override { return inner_->local_addr(); }
  size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  std::unique_ptr<AsyncUdpSocket> inner_;
  std::shared_ptr<ResponseClock> clock_;
};

}  // namespace ferrule::bench
