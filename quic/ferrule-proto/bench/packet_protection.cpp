// Per-packet cost of building and protecting a full-size 1-RTT packet: frame encoding
// (an ACK and a STREAM frame), AEAD sealing and header protection; and the receive side
// (header protection removal, opening, frame decoding). One benchmark per cipher suite.
#include <benchmark/benchmark.h>

#include <vector>

#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/packet.h"

namespace ferrule::proto {
namespace {

constexpr size_t kPacketSize = 1452;
constexpr uint8_t kDcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};

crypto::TrafficSecrets secrets(crypto::CipherSuite suite) {
  // Client and server secrets are filled with different fixed bytes and sized to the suite's hash
  // length.
  std::vector<uint8_t> c(crypto::hash_len(suite), 0x11), s(crypto::hash_len(suite), 0x22);
  return crypto::TrafficSecrets{suite, crypto::Secret(c), crypto::Secret(s)};
}

// Writes one 1-RTT packet for packet number `pn` into `out` (cleared first).
void build_packet(const crypto::Keys& keys, uint64_t pn, const ArrayRangeSet& acks,
                  const Bytes& data, std::vector<uint8_t>& out) {
  out.clear();
  // pn is encoded against a base 10 below it, or 0 for the first packets.
  const PacketNumber number = PacketNumber::for_sending(pn, pn > 10 ? pn - 10 : 0);
  // 0x40 sets the fixed bit of a short-header first byte. The low bits come from number.tag().
  out.push_back(static_cast<uint8_t>(0x40 | number.tag()));
  out.insert(out.end(), std::begin(kDcid), std::end(kDcid));
  number.encode(out);
  // The header is the first byte, the 8-byte DCID and the packet number. It is sealed as
  // associated data, and the payload starts right after it.
  const size_t header_len = out.size();
  frame::Ack::encode(25, acks, std::nullopt, out);
  // room is what is left for the STREAM frame once the ACK frame is written and the AEAD tag's
  // bytes are set aside.
  const size_t room = kPacketSize - out.size() - crypto::kTagLen;
  // This takes off the 1-byte frame type and the stream id and offset varints. varint_size(room)
  // is at least varint_size(len), so the packet never exceeds kPacketSize. For example, pn 1000
  // gives offset 1000000, which takes a 4-byte varint.
  const size_t len = room - 1 - varint_size(4) - varint_size(pn * 1000) - varint_size(room);
  // 0x0e is the STREAM type with the offset and length bits set, matching the three fields that
  // follow.
  write_var(out, 0x0e);  // STREAM with OFF and LEN
  write_var(out, 4);
  write_var(out, pn * 1000);
  write_var(out, len);
  write_bytes(out, data.span().first(len));
  // Space for the tag is added before sealing in place.
  out.resize(out.size() + crypto::kTagLen);
  if (!keys.packet.local->encrypt(pn, out, header_len)) std::abort();
  // Header protection comes after sealing and starts at the packet number, which is header_len
  // minus number.len().
  if (!keys.header.local->encrypt(header_len - number.len(), out)) std::abort();
}

void BM_SealPacket(benchmark::State& state) {
  const auto suite = static_cast<crypto::CipherSuite>(state.range(0));
  auto keys = secrets(suite).keys(Side::kClient);
  ArrayRangeSet acks;
  acks.insert({0, 100});
  acks.insert({120, 200});
  Bytes data(std::vector<uint8_t>(kPacketSize, 0x5a));
  std::vector<uint8_t> out;
  out.reserve(kPacketSize);
  uint64_t pn = 1000;
  for (auto _ : state) {
    // pn rises every iteration, so each packet uses a new number and a larger stream offset.
    build_packet(*keys, pn++, acks, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts kPacketSize bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

void BM_OpenPacket(benchmark::State& state) {
  const auto suite = static_cast<crypto::CipherSuite>(state.range(0));
  auto client = secrets(suite).keys(Side::kClient);
  // The packet is built with client keys and opened with server keys, so the server's remote keys
  // match the client's local ones.
  auto server = secrets(suite).keys(Side::kServer);
  ArrayRangeSet acks;
  acks.insert({0, 100});
  Bytes data(std::vector<uint8_t>(kPacketSize, 0x5a));
  std::vector<uint8_t> wire;
  build_packet(*client, 5000, acks, data, wire);
  const uint32_t versions[] = {1};
  size_t frames = 0;
  for (auto _ : state) {
    // The packet is copied every iteration because opening it changes the buffer. sizeof kDcid
    // gives the short header's DCID length.
    auto split = PartialDecode::make(BytesMut::copy_from(wire), sizeof kDcid, versions, false);
    auto packet = std::move(split->packet).finish(server->header.remote.get());
    // 5000 is the number the packet was built with, and it is used here as the base for expanding
    // the truncated packet number.
    uint64_t pn = packet->header.number()->expand(5000);
    if (!server->packet.remote->decrypt(pn, packet->header_data.span(), packet->payload)) std::abort();
    auto it = Iter::make(std::move(packet->payload).freeze());
    while (auto f = it->next()) frames += f->has_value();
  }
  // The frame count keeps the decoding loop from being optimized away.
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

// Each cipher suite is passed as a benchmark argument and cast back to the enum in each benchmark.
constexpr int64_t kAes128 = static_cast<int64_t>(crypto::CipherSuite::kAes128GcmSha256);
constexpr int64_t kAes256 = static_cast<int64_t>(crypto::CipherSuite::kAes256GcmSha384);
constexpr int64_t kChacha = static_cast<int64_t>(crypto::CipherSuite::kChacha20Poly1305Sha256);

BENCHMARK(BM_SealPacket)->Arg(kAes128)->Arg(kAes256)->Arg(kChacha);
BENCHMARK(BM_OpenPacket)->Arg(kAes128)->Arg(kAes256)->Arg(kChacha);

}  // namespace
}  // namespace ferrule::proto

BENCHMARK_MAIN();
