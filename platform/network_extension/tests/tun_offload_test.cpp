/*
 * Tests the code that turns one frame headed by a VirtioHeader into separate IP packets
 * (split_offloaded), and the code that plans device writes (plan_writes, gather), which merges
 * runs of consecutive TCP segments into one frame. Local helpers build IPv4 or IPv6 TCP or UDP
 * packets with correct checksums. They verify checksums with their own RFC 1071 sum, so results
 * are never judged by the code under test. Splitting is checked for sizes, headers, sequence
 * numbers, IPv4 ids, flags and checksums. Merging is checked by splitting its frame back into the
 * original batch; other tests cover checksum completion, refused frames, buffer reuse and what
 * keeps a packet alone.
 */
#include "tun_offload.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorn::ne {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain RFC 1071 checksum, 16-bit word by word, apart from the code under test.
std::uint32_t sum16(std::uint32_t sum, const std::uint8_t* p, std::size_t n) {
  // Words are big-endian; an odd trailing byte is padded with a zero low byte. Carries accumulate
  // in 32 bits and are folded later by fold.
  for (std::size_t i = 0; i < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
  return sum;
}
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}

// IPv6 is taken as its fixed 40-byte header with no extension headers, which is all packet()
// builds.
std::size_t ip_len(const Bytes& p) { return (p[0] >> 4) == 4 ? static_cast<std::size_t>(p[0] & 15) * 4 : 40; }
std::uint8_t protocol(const Bytes& p) { return (p[0] >> 4) == 4 ? p[9] : p[6]; }

std::uint32_t pseudo(const Bytes& p, std::size_t l4_length) {
  const bool v4 = (p[0] >> 4) == 4;
  // The IPv4 source and destination addresses are the 8 bytes from offset 12. For IPv6 they are
  // the 32 bytes from offset 8.
  std::uint32_t s = v4 ? sum16(0, &p[12], 8) : sum16(0, &p[8], 32);
  // The length is added as two 16-bit halves, so a length above 65535 still sums as the
  // pseudo-header's 32-bit length field would.
  return s + protocol(p) + static_cast<std::uint32_t>(l4_length >> 16) + (l4_length & 0xffff);
}

// True when every checksum of `p` verifies: the IPv4 header's and the TCP or UDP one.
::testing::AssertionResult checksums_hold(const Bytes& p) {
  const std::size_t ih = ip_len(p);
  // A header whose checksum is right sums, with that checksum included, to all ones, so fold gives
  // 0xffff.
  if ((p[0] >> 4) == 4 && fold(sum16(0, p.data(), ih)) != 0xffff) return ::testing::AssertionFailure() << "IPv4 header";
  const std::size_t l4 = p.size() - ih;
  // Everything after the IP header is taken as the TCP or UDP segment, so `p` must end exactly
  // where the packet does.
  if (fold(sum16(pseudo(p, l4), &p[ih], l4)) != 0xffff) return ::testing::AssertionFailure() << "transport checksum";
  return ::testing::AssertionSuccess();
}

void fix_checksums(Bytes& p) {
  const std::size_t ih = ip_len(p);
  if ((p[0] >> 4) == 4) {
    // The field is zeroed first so its old value does not enter the sum.
    put16(p, 10, 0);
    put16(p, 10, static_cast<std::uint16_t>(~fold(sum16(0, p.data(), ih))));
  }
  // The TCP checksum sits 16 bytes into its header and the UDP one 6 bytes in.
  const std::size_t field = ih + (protocol(p) == IPPROTO_TCP ? 16 : 6);
  put16(p, field, 0);
  put16(p, field, static_cast<std::uint16_t>(~fold(sum16(pseudo(p, p.size() - ih), &p[ih], p.size() - ih))));
}

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

struct Shape {
  int version = 4;
  std::uint8_t proto = IPPROTO_TCP;
  std::size_t payload = 1000;
  std::uint32_t seq = 1000;
  std::uint8_t flags = kAck;
  std::uint16_t dport = 443;
  std::uint32_t ack = 77;
  std::uint16_t id = 0x4000;
  std::uint8_t fill = 0;  // payload byte k is fill + k
};

// One IP packet with correct checksums and a recognisable payload.
Bytes packet(const Shape& s) {
  const std::size_t ih = s.version == 4 ? 20 : 40;
  // The data offset written below is 32 / 4 = 8, so headers_of finds these options and splitting
  // must copy them.
  const std::size_t th = s.proto == IPPROTO_TCP ? 32 : 8;  // TCP with 12 bytes of options
  Bytes p(ih + th + s.payload);
  if (s.version == 4) {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 4, s.id);
    put16(p, 6, 0x4000);  // DF
    p[8] = 64;
    p[9] = s.proto;
    put32(p, 12, 0x0a000001);
    put32(p, 16, 0x0a000002);
  } else {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint32_t>(th + s.payload));
    p[6] = s.proto;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  }
  put16(p, ih, 50000);
  put16(p, ih + 2, s.dport);
  if (s.proto == IPPROTO_TCP) {
    put32(p, ih + 4, s.seq);
    put32(p, ih + 8, s.ack);
    // The data offset goes in the high nibble: (32 / 4) << 4 = 0x80.
    p[ih + 12] = static_cast<std::uint8_t>((th / 4) << 4);
    p[ih + 13] = s.flags;
    put16(p, ih + 14, 512);
    const std::uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
    std::memcpy(&p[ih + 20], options, sizeof options);
  } else {
    // The UDP length covers its own 8-byte header as well as the payload.
    put16(p, ih + 4, static_cast<std::uint32_t>(8 + s.payload));
  }
  for (std::size_t k = 0; k < s.payload; ++k) p[ih + th + k] = static_cast<std::uint8_t>(s.fill + k);
  // Every length and header field must be set before this, since both checksums cover them.
  fix_checksums(p);
  return p;
}

Bytes frame(const VirtioHeader& h, const Bytes& p) {
  Bytes f(kVirtioHeaderSize);
  h.write(std::span<std::uint8_t, kVirtioHeaderSize>(f.data(), kVirtioHeaderSize));
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

std::size_t headers_of(const Bytes& p) {
  const std::size_t ih = ip_len(p);
  // TCP header length comes from the data offset nibble; UDP's is always 8.
  return ih + (protocol(p) == IPPROTO_TCP ? static_cast<std::size_t>(p[ih + 12] >> 4) * 4 : 8);
}

TEST(TunOffload, SplitsSuperPacketsIntoSegmentsWithEveryHeaderAndChecksumFixed) {
  struct Case {
    std::string name;
    int version;
    std::uint8_t proto;
    std::uint8_t gso_type;
  } cases[] = {
      {"IPv4 TCP", 4, IPPROTO_TCP, 1}, {"IPv6 TCP", 6, IPPROTO_TCP, 4 | 0x80},
      {"IPv4 UDP", 4, IPPROTO_UDP, 5}, {"IPv6 UDP", 6, IPPROTO_UDP, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shape s{.version = c.version, .proto = c.proto, .payload = 2500, .flags = kAck | kPsh | kFin | kCwr};
    Bytes super = packet(s);
    const std::size_t hl = headers_of(super);
    // Garbage in the checksum field shows that split_offloaded computes each segment's checksum
    // itself rather than building on this value.
    put16(super, ip_len(super) + (c.proto == IPPROTO_TCP ? 16 : 6), 0x1234);  // the kernel's partial sum: not used
    VirtioHeader h{.flags = 1, .gso_type = c.gso_type, .hdr_len = static_cast<std::uint16_t>(hl),
                   .gso_size = 1000, .csum_start = static_cast<std::uint16_t>(ip_len(super)),
                   .csum_offset = static_cast<std::uint16_t>(c.proto == IPPROTO_TCP ? 16 : 6)};
    std::vector<Packet> out;
    ASSERT_TRUE(split_offloaded(frame(h, super), out));
    ASSERT_EQ(out.size(), 3u);
    // With a payload of 2500 and gso_size 1000 there are three segments: 1000, 1000 and the 500
    // left over.
    const std::size_t sizes[] = {1000, 1000, 500};
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& seg = out[i];
      ASSERT_EQ(seg.size(), hl + sizes[i]);
      EXPECT_TRUE(checksums_hold(seg));
      EXPECT_TRUE(std::equal(seg.begin() + static_cast<long>(hl), seg.end(),
                             super.begin() + static_cast<long>(hl + i * 1000)));
      const std::size_t ih = ip_len(seg);
      if (c.version == 4) {
        EXPECT_EQ(get16(seg, 2), seg.size());
        // The IPv4 id goes up by one per segment, from the super packet's 0x4000.
        EXPECT_EQ(get16(seg, 4), s.id + i);
      } else {
        EXPECT_EQ(get16(seg, 4), seg.size() - 40);
      }
      if (c.proto == IPPROTO_TCP) {
        EXPECT_EQ(get32(seg, ih + 4), s.seq + i * 1000);
        // CWR stays only on the first segment, PSH and FIN only on the last, and ACK on all of
        // them.
        const std::uint8_t expected = static_cast<std::uint8_t>(
            kAck | (i == 2 ? kPsh | kFin : 0) | (i == 0 ? kCwr : 0));
        EXPECT_EQ(seg[ih + 13], expected);
        EXPECT_TRUE(std::equal(seg.begin() + static_cast<long>(ih + 20), seg.begin() + static_cast<long>(hl),
                               super.begin() + static_cast<long>(ih + 20)))
            << "options are copied";
      } else {
        EXPECT_EQ(get16(seg, ih + 4), 8 + sizes[i]);
      }
    }
  }
}

TEST(TunOffload, CompletesTheChecksumOfAPacketThatIsNotSegmented) {
  for (Shape s : {Shape{.version = 4, .proto = IPPROTO_TCP, .payload = 301}, Shape{.version = 6, .proto = IPPROTO_UDP}}) {
    SCOPED_TRACE(s.version);
    const Bytes good = packet(s);
    Bytes partial = good;
    const std::size_t field = ip_len(good) + (s.proto == IPPROTO_TCP ? 16 : 6);
    // The field holds the folded pseudo-header sum, uncomplemented. split_offloaded is expected to
    // finish the sum over the segment and give back the packet with its true checksum.
    put16(partial, field, fold(pseudo(good, good.size() - ip_len(good))));
    VirtioHeader h{.flags = 1, .csum_start = static_cast<std::uint16_t>(ip_len(good)),
                   .csum_offset = static_cast<std::uint16_t>(field - ip_len(good))};
    std::vector<Packet> out;
    ASSERT_TRUE(split_offloaded(frame(h, partial), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], good);
    // Without the flag the packet is handed on as it came.
    out.clear();
    // A zeroed header has neither the flag nor a GSO type.
    ASSERT_TRUE(split_offloaded(frame(VirtioHeader{}, partial), out));
    EXPECT_EQ(out[0], partial);
  }
}

TEST(TunOffload, RefusesFramesThatCannotBeTakenApart) {
  const Bytes v4 = packet(Shape{.payload = 3000});
  const Bytes v6 = packet(Shape{.version = 6, .payload = 3000});
  struct Case {
    std::string name;
    Bytes frame;
  } cases[] = {
      {"header only", Bytes(kVirtioHeaderSize)},
      {"IPv6 packet said to be IPv4 TCP", frame({.gso_type = 1, .gso_size = 1000}, v6)},
      {"IPv4 TCP said to be UDP", frame({.gso_type = 5, .gso_size = 1000}, v4)},
      {"fragmenting UDP offload", frame({.gso_type = 3, .gso_size = 1000}, packet(Shape{.proto = IPPROTO_UDP}))},
      {"no segment size", frame({.gso_type = 1}, v4)},
      {"truncated TCP header", frame({.gso_type = 1, .gso_size = 1000}, Bytes(v4.begin(), v4.begin() + 30))},
  };
  for (const Case& c : cases) {
    std::vector<Packet> out;
    EXPECT_FALSE(split_offloaded(c.frame, out)) << c.name;
    // A refused frame must leave `out` untouched, not holding some of its segments.
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(TunOffload, SplitTakesBuffersFromTheSource) {
  Packet spare;
  // 4096 bytes hold the default packet of 20 + 32 + 1000 = 1052 bytes, so the taken buffer need
  // not grow and its data pointer stays the same.
  spare.reserve(4096);
  const std::uint8_t* storage = spare.data();
  std::vector<Packet> out;
  ASSERT_TRUE(split_offloaded(frame({}, packet(Shape{})), out, [&] { return std::move(spare); }));
  EXPECT_EQ(out[0].data(), storage);
}

// The frame the device gets for a planned write.
Bytes assemble(const DeviceWrite& w, const std::vector<Packet>& batch) {
  // There is one entry for the virtio header and one for each packet in the write. gather returns
  // how many it filled.
  std::vector<iovec> iov(w.count + 1);
  const std::size_t n = gather(w, batch, iov.data());
  Bytes out;
  for (std::size_t k = 0; k < n; ++k) {
    const auto* b = static_cast<const std::uint8_t*>(iov[k].iov_base);
    out.insert(out.end(), b, b + iov[k].iov_len);
  }
  return out;
}

TEST(TunOffload, MergesConsecutiveSegmentsIntoOneWriteThatSplitsBackIntoThem) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    std::vector<Packet> batch;
    const std::size_t sizes[] = {1000, 1000, 400};
    std::uint32_t seq = 5000;
    for (std::size_t i = 0; i < 3; ++i) {
      batch.push_back(packet(Shape{.version = version, .payload = sizes[i], .seq = seq,
                                  .flags = static_cast<std::uint8_t>(kAck | (i == 2 ? kPsh : 0)),
                                  .id = static_cast<std::uint16_t>(0x4000 + i),
                                  .fill = static_cast<std::uint8_t>(i * 1000)}));
      seq += static_cast<std::uint32_t>(sizes[i]);
    }
    std::vector<DeviceWrite> writes;
    plan_writes(batch, writes);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].count, 3u);
    const Bytes f = assemble(writes[0], batch);
    const VirtioHeader h = VirtioHeader::parse(std::span<const std::uint8_t, kVirtioHeaderSize>(f.data(), kVirtioHeaderSize));
    const Bytes super(f.begin() + kVirtioHeaderSize, f.end());
    const std::size_t ih = ip_len(super);
    EXPECT_EQ(h.flags, 1);
    EXPECT_EQ(h.gso_type, version == 4 ? 1 : 4);
    EXPECT_EQ(h.gso_size, 1000);
    EXPECT_EQ(h.hdr_len, headers_of(super));
    EXPECT_EQ(h.csum_start, ih);
    EXPECT_EQ(h.csum_offset, 16);
    // The merged header carries the last segment's PSH.
    EXPECT_EQ(super[ih + 13], kAck | kPsh);
    if (version == 4) {
      EXPECT_EQ(get16(super, 2), super.size());
      EXPECT_EQ(fold(sum16(0, super.data(), ih)), 0xffff);
    } else {
      EXPECT_EQ(get16(super, 4), super.size() - 40);
    }
    // Completed as the kernel completes a partial checksum, it is the packet's own.
    Bytes done = super;
    // The merged frame's checksum field holds the partial sum the device completes. Summing from
    // it over the segment, without adding the pseudo-header again, must give the full packet's
    // checksum.
    put16(done, ih + 16, static_cast<std::uint16_t>(~fold(sum16(0, &super[ih], super.size() - ih))));
    EXPECT_TRUE(checksums_hold(done));

    std::vector<Packet> again;
    ASSERT_TRUE(split_offloaded(f, again));
    ASSERT_EQ(again.size(), 3u);
    // Splitting back must restore each original segment exactly: its id, flags, sequence number,
    // payload and checksums.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i], batch[i]) << i;
  }
}

TEST(TunOffload, WritesAloneWhatIsNotOneRunOfSegments) {
  auto seg = [](std::uint32_t seq, std::size_t payload, std::uint8_t flags = kAck) {
    return packet(Shape{.payload = payload, .seq = seq, .flags = flags});
  };
  std::vector<Packet> many;
  // At 1400 bytes each, 46 segments carry 64,400 bytes, which is 64,452 with the 52 bytes of
  // headers. A 47th would make 65,852, above 65,535, so the run is expected to stop at 46 and
  // leave 4.
  for (std::uint32_t i = 0; i < 50; ++i) many.push_back(seg(i * 1400, 1400));
  struct Case {
    std::string name;
    std::vector<Packet> batch;
    std::vector<std::size_t> counts;
  } cases[] = {
      {"a gap in the sequence", {seg(0, 1000), seg(1500, 1000)}, {1, 1}},
      {"a push ends the run", {seg(0, 1000, kAck | kPsh), seg(1000, 1000)}, {1, 1}},
      {"FIN is never merged", {seg(0, 1000), seg(1000, 1000, kAck | kFin)}, {1, 1}},
      {"SYN is never merged", {seg(0, 1000, kSyn), seg(1000, 1000, kSyn)}, {1, 1}},
      {"a short segment ends the run", {seg(0, 1000), seg(1000, 500), seg(1500, 1000)}, {2, 1}},
      {"a larger segment starts a new run", {seg(0, 500), seg(500, 1000)}, {1, 1}},
      {"pure acknowledgements", {seg(0, 0), seg(0, 0)}, {1, 1}},
      {"another connection", {seg(0, 1000), packet(Shape{.seq = 1000, .dport = 444})}, {1, 1}},
      {"another acknowledgement", {seg(0, 1000), packet(Shape{.seq = 1000, .ack = 78})}, {1, 1}},
      {"another IP version", {seg(0, 1000), packet(Shape{.version = 6, .seq = 1000})}, {1, 1}},
      {"UDP", {packet(Shape{.proto = IPPROTO_UDP}), packet(Shape{.proto = IPPROTO_UDP})}, {1, 1}},
      {"not IP", {Packet{0x10, 0, 0}, Packet{}}, {1, 1}},
      {"a run stops below 64 KiB", many, {46, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeviceWrite> writes;
    plan_writes(c.batch, writes);
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    for (const DeviceWrite& w : writes) {
      // The writes must cover the batch in order, each starting where the previous one ended, with
      // no packet skipped or repeated.
      EXPECT_EQ(w.first, next);
      next += w.count;
      counts.push_back(w.count);
      if (w.count == 1) {
        Bytes plain(kVirtioHeaderSize);
        plain.insert(plain.end(), c.batch[w.first].begin(), c.batch[w.first].end());
        // A packet written alone gets an all-zero header and is otherwise unchanged.
        EXPECT_EQ(assemble(w, c.batch), plain) << "a zero header and the packet";
      }
    }
    EXPECT_EQ(counts, c.counts);
  }
}

}  // namespace
}  // namespace vorn::ne
