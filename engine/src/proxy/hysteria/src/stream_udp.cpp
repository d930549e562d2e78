/*
 * Carries UDP datagrams over one tunnel stream, each framed by a 2-byte big-endian length. split
 * moves the send stream into a slot that both halves share. The send half takes it out for each
 * write and puts it back. On a one-shot association, the receive half closes that slot after the
 * first answer, finishes the stream and stops reading. Also matches public resolver addresses and
 * domains.
 */
#include "stream_udp.h"

#include <array>

#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria {

namespace {

constexpr const char* kTarget = "brimlet::hysteria";

constexpr std::array<std::array<std::uint8_t, 4>, 29> kWellKnownDns = {{
    {1, 0, 0, 1},       {1, 1, 1, 1},       {1, 2, 4, 8},       {8, 8, 4, 4},
    {8, 8, 8, 8},       {8, 20, 247, 20},   {8, 26, 56, 26},    {9, 9, 9, 9},
    {45, 90, 28, 0},    {45, 90, 30, 0},    {64, 6, 64, 6},     {64, 6, 65, 6},
    {76, 76, 2, 0},     {76, 76, 10, 0},    {94, 140, 14, 14},  {94, 140, 15, 15},
    {114, 114, 114, 114}, {114, 114, 115, 115}, {119, 28, 28, 28}, {119, 29, 29, 29},
    {149, 112, 112, 112}, {180, 76, 76, 76}, {185, 228, 168, 9}, {185, 228, 169, 9},
    {208, 67, 220, 220}, {208, 67, 222, 222}, {210, 2, 4, 8},   {223, 5, 5, 5},
    {223, 6, 6, 6},
}};

// Maps a read that ended before its bytes arrived to an unexpected end of file, so callers can
// tell a closed stream from other read failures.
IoError read_error(const ferrule::ReadExactError& e) {
  if (std::holds_alternative<ferrule::ReadExactError::FinishedEarly>(e.kind())) {
    return IoError(IoErrorKind::kUnexpectedEof, e.to_string());
  }
  return IoError::other(e.to_string());
}

}  // namespace

namespace datagram {

bool is_well_known_dns(const asio::ip::address& ip) {
  if (!ip.is_v4()) return false;
  const auto bytes = ip.to_v4().to_bytes();
  for (const auto& known : kWellKnownDns) {
    if (std::equal(known.begin(), known.end(), bytes.begin())) return true;
  }
  return false;
}

bool is_well_known_dns_domain(std::string_view domain, const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    if (domain == host) return true;
    // The byte before the suffix must be a dot: with host "dns.example", "a.dns.example" matches
    // while "adns.example" does not.
    if (domain.size() > host.size() && domain.ends_with(host) &&
        domain[domain.size() - host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace datagram

std::optional<ferrule::SendStream> TrafficUdpSendStream::take_for_write() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  // Empty while a write holds the stream, so a second concurrent writer gets nothing, which
  // send_to reports as closed.
  return std::exchange(stream_, std::nullopt);
}

void TrafficUdpSendStream::put_back(ferrule::SendStream s) {
  std::unique_lock lock(mutex_);
  if (!closed_) {
    stream_ = std::move(s);
    return;
  }
  // The slot closed during the write, so the stream is finished here, outside the lock, instead of
  // being stored.
  lock.unlock();
  (void)s.finish();
}

std::optional<ferrule::SendStream> TrafficUdpSendStream::take_for_close(bool* was_open) {
  std::lock_guard lock(mutex_);
  *was_open = !closed_;
  closed_ = true;
  // A second call finds the stream gone and returns nothing; a stream still out for a write is
  // finished later by put_back.
  return std::exchange(stream_, std::nullopt);
}

DatagramHalves StreamUdp::split() {
  // Both halves share one slot, and the association keeps neither stream afterwards.
  auto slot = std::make_shared<TrafficUdpSendStream>(std::move(*send_));
  DatagramHalves halves;
  halves.recv = std::make_unique<StreamRecvHalf>(std::move(*recv_), destination_, one_shot_, slot);
  halves.send = std::make_unique<StreamSendHalf>(std::move(slot));
  send_.reset();
  recv_.reset();
  return halves;
}

asio::awaitable<IoResult<OutboundDatagramRecvHalf::Received>> StreamRecvHalf::recv_from(
    MutableBytes buf) {
  if (closed_) co_return vorn::err(IoError(IoErrorKind::kUnexpectedEof, "DNS response already received"));
  std::array<std::uint8_t, 2> head{};
  if (auto r = co_await recv_.read_exact(head); !r) co_return vorn::err(read_error(r.error()));
  // Big-endian length: bytes 0x01 0x2C give 300.
  const std::size_t length = static_cast<std::size_t>(head[0]) << 8 | head[1];
  const std::size_t kept = std::min(length, buf.size());
  if (auto r = co_await recv_.read_exact(buf.first(kept)); !r) co_return vorn::err(read_error(r.error()));
  std::array<std::uint8_t, 1024> scratch{};
  // Drops the part that did not fit: a 1500-byte datagram read into a 1024-byte buffer keeps 1024
  // and reads the other 476 into scratch, so the next read starts on a frame boundary.
  for (std::size_t rest = length - kept; rest > 0;) {
    const std::size_t n = std::min(rest, scratch.size());
    if (auto r = co_await recv_.read_exact(std::span(scratch.data(), n)); !r) {
      co_return vorn::err(read_error(r.error()));
    }
    rest -= n;
  }
  // After the first answer the association shuts down: later reads fail at once, the shared send
  // stream is finished, and reading stops.
  if (one_shot_) {
    closed_ = true;
    bool was_open = false;
    if (std::optional<ferrule::SendStream> s = send_->take_for_close(&was_open)) {
      if (auto f = s->finish(); !f) {
        VLOG_WARN(kTarget, "[DNS] 关闭发送流失败 {}: {}", destination_, f.error().to_string());
      }
    }
    (void)recv_.stop(ferrule::VarInt::from_u32(0));
  }
  co_return Received{kept, destination_};
}

asio::awaitable<IoResult<std::size_t>> StreamSendHalf::send_to(Bytes data, const SocksAddr&) {
  // The length field has 16 bits: a longer datagram cannot be framed, and a wrapped length
  // would leave the node reading the rest of it as frames of its own.
  if (data.size() > kMaxTunnelDatagram) {
    co_return vorn::err(IoError::invalid_input(
        vorn::format("UDP 数据报过大 ({} 字节, 上限 {})", data.size(), kMaxTunnelDatagram)));
  }
  // Nothing when the slot is closed or another write holds the stream.
  std::optional<ferrule::SendStream> s = send_->take_for_write();
  if (!s) co_return vorn::err(IoError::other("udp stream already closed"));
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + data.size());
  // Length high byte first; 1000 bytes gives 0x03 0xE8.
  frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  // Back into the slot however the write ends, a cancelled one included.
  struct PutBack {
    TrafficUdpSendStream& slot;
    std::optional<ferrule::SendStream>& stream;
    ~PutBack() { slot.put_back(std::move(*stream)); }
  } put_back{*send_, s};
  auto w = co_await s->write_chunk(ferrule::proto::Bytes(std::move(frame)));
  if (!w) co_return vorn::err(IoError::other(w.error().to_string()));
  co_return data.size();
}

asio::awaitable<IoResult<void>> StreamSendHalf::close() {
  bool was_open = false;
  std::optional<ferrule::SendStream> s = send_->take_for_close(&was_open);
  // Nothing to finish when the slot was already closed or a write holds the stream; that write's
  // put_back finishes it.
  if (!s) co_return IoResult<void>();
  if (auto f = s->finish(); !f) co_return vorn::err(IoError::other(f.error().to_string()));
  co_return IoResult<void>();
}

}  // namespace brimlet::hysteria
