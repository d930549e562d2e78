// Packets a test writes by hand and hands to a connecting client: Version Negotiation,
// Retry, and server Initials with frames that break the rules.
#include <gtest/gtest.h>

#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/frame.h"
#include "pipe.h"

namespace ferrule::proto::test {
namespace {

// Holds what a test needs from the client's first Initial to forge replies: `dcid` selects the
// Initial keys and the Retry integrity tag, and `scid` becomes the destination of every forged
// packet.
struct FirstFlight {
  ConnectionId dcid;  // the client's random destination ID (Initial keys)
  ConnectionId scid;  // the client's own ID
};

// Reads only the unprotected header of the first datagram the client would send; `std::get` throws
// if that packet is not an Initial, so the client must have something queued.
FirstFlight first_flight(Pipe& p) {
  auto out = p.client_transmit();
  EXPECT_FALSE(out.empty());
  const uint32_t versions[] = {1};
  auto split = PartialDecode::make(BytesMut::copy_from(out.front()), 8, versions, true);
  EXPECT_TRUE(split.has_value());
  const auto& h = std::get<ProtectedInitialHeader>(split->packet.header());
  return {h.dst_cid, h.src_cid};
}

// A client that has just written its first flight.
Pipe::Options fresh() { return {}; }

// A fixed source ID for the forged server packets, distinct from the client's IDs, so tests can
// check the client's rules on which source it accepts.
const ConnectionId kServerCid = ConnectionId(std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0xdd, 0xee});

// A server Initial carrying `frames`, protected with the Initial keys of `f.dcid`.
std::vector<uint8_t> server_initial(const FirstFlight& f, uint64_t pn, std::vector<uint8_t> frames,
                                    const ConnectionId& src = kServerCid) {
  // Derived from the client's first destination ID on the server side, so the `local` halves seal
  // exactly what the client's own Initial keys open.
  auto keys = crypto::initial_keys(crypto::Variant::kV1, f.dcid, Side::kServer);
  EXPECT_TRUE(keys.has_value());
  while (frames.size() < 24) frames.push_back(0);  // room for the header-protection sample
  // `frames` was padded first so the header-protection sample lies inside the payload; the header
  // is addressed to the client's ID and carries an empty token and version 1.
  std::vector<uint8_t> buf;
  Header h = InitialHeader{f.scid, src, Bytes(), PacketNumber::for_sending(pn, 0), 1};
  // `encode` leaves the length and packet number to be finished later, so the frames and the tag
  // space have to be appended before `finish` runs.
  PartialEncode pe = h.encode(buf);
  buf.insert(buf.end(), frames.begin(), frames.end());
  // Zero bytes where the AEAD tag is written in place; `finish` then encrypts the payload and
  // applies header protection.
  buf.resize(buf.size() + crypto::kTagLen);
  EXPECT_TRUE(pe.finish(buf, keys->header.local.get(), std::pair{pn, keys->packet.local.get()}));
  return buf;
}

std::vector<uint8_t> encode(const Frame& f) {
  std::vector<uint8_t> b;
  encode_frame(f, b);
  return b;
}

// The destination and source IDs are the client's, swapped, as a real reply would have them; each
// version is appended as four big-endian bytes, so 0xff00001d becomes ff 00 00 1d.
std::vector<uint8_t> version_negotiation(const FirstFlight& f, std::vector<uint32_t> versions) {
  // The four zero bytes are the version field, and a zero version is what marks a Version
  // Negotiation packet.
  std::vector<uint8_t> b = {0x80 | 0x2a, 0, 0, 0, 0};
  b.push_back(static_cast<uint8_t>(f.scid.size()));
  b.insert(b.end(), f.scid.begin(), f.scid.end());
  b.push_back(static_cast<uint8_t>(f.dcid.size()));
  b.insert(b.end(), f.dcid.begin(), f.dcid.end());
  for (uint32_t v : versions) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  return b;
}

// A Retry from `src` asking for `token`, with the integrity tag for the client's first
// destination ID (RFC 9001 §5.8).
std::vector<uint8_t> retry(const FirstFlight& f, const ConnectionId& src, std::string_view token) {
  // A long header of type Retry for version 1; the tag covers this header plus the token, keyed by
  // the client's original destination ID, so any byte change invalidates it.
  std::vector<uint8_t> header = {0xf0, 0, 0, 0, 1};
  header.push_back(static_cast<uint8_t>(f.scid.size()));
  header.insert(header.end(), f.scid.begin(), f.scid.end());
  header.push_back(static_cast<uint8_t>(src.size()));
  header.insert(header.end(), src.begin(), src.end());
  const std::vector<uint8_t> body(token.begin(), token.end());
  auto tag = crypto::retry_integrity_tag(crypto::Variant::kV1, f.dcid, header, body);
  EXPECT_TRUE(tag.has_value());
  std::vector<uint8_t> pkt = header;
  pkt.insert(pkt.end(), body.begin(), body.end());
  pkt.insert(pkt.end(), tag->begin(), tag->end());
  return pkt;
}

// The token the client's next Initial carries.
std::string next_initial_token(Pipe& p) {
  auto out = p.client_transmit();
  // The pacer may hold the datagram back a moment.
  for (int i = 0; i < 3 && out.empty(); ++i) {
    // Moves the clock at most three times, and only to timers due within 100ms; a later timer ends
    // the search and the function reports that nothing was sent.
    auto t = p.conn->poll_timeout();
    if (!t || *t > p.now + 100ms) break;
    p.now = std::max(p.now, *t);
    p.conn->handle_timeout(p.now);
    out = p.client_transmit();
  }
  // These placeholder strings never equal a test token, so a failed comparison shows a readable
  // reason.
  if (out.empty()) return "<nothing sent>";
  const uint32_t versions[] = {1};
  auto split = PartialDecode::make(BytesMut::copy_from(out.front()), 8, versions, true);
  if (!split) return "<undecodable>";
  const auto& h = std::get<ProtectedInitialHeader>(split->packet.header());
  auto data = split->packet.data();
  // `token_pos` is an offset range into the packet bytes, so the token is copied straight out of
  // the undecrypted datagram.
  return std::string(reinterpret_cast<const char*>(data.data()) + h.token_pos.start, h.token_pos.length());
}

TEST(Scripted, VersionNegotiationWithoutOurVersionEndsTheConnection) {
  Pipe p(fresh());
  const FirstFlight f = first_flight(p);
  // Neither listed version is 1, so the client has no version it can fall back to.
  p.deliver_to_client(version_negotiation(f, {0x1a2a3a4a, 0xff00001d}));
  auto lost = p.lost();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->to_string(), "peer doesn't implement any supported version");
  EXPECT_TRUE(p.conn->state().is_draining());
}

TEST(Scripted, VersionNegotiationListingOurVersionIsIgnored) {
  Pipe p(fresh());
  const FirstFlight f = first_flight(p);
  // The list includes version 1, so the client treats the packet as not meant for it.
  p.deliver_to_client(version_negotiation(f, {0x1a2a3a4a, 1}));
  EXPECT_FALSE(p.lost().has_value());
  // The ignored packet does not count: a genuine one afterwards still ends the attempt.
  p.deliver_to_client(version_negotiation(f, {0x1a2a3a4a}));
  ASSERT_TRUE(p.lost().has_value());
  EXPECT_TRUE(p.lost()->is<ConnectionError::VersionMismatch>());
}

TEST(Scripted, VersionNegotiationAfterTheServerSpokeIsIgnored) {
  Pipe p(fresh());
  const FirstFlight f = first_flight(p);
  // Once a server Initial has been accepted, a later Version Negotiation must no longer be
  // followed.
  p.deliver_to_client(server_initial(f, 0, encode(frame::Ping{})));
  p.deliver_to_client(version_negotiation(f, {0x1a2a3a4a}));
  EXPECT_FALSE(p.lost().has_value());
  EXPECT_FALSE(p.conn->is_closed());
}

TEST(Scripted, RetryRulesOfAcceptance) {
  {
    SCOPED_TRACE("a Retry naming our destination ID as its source is dropped");
    Pipe p(fresh());
    const FirstFlight f = first_flight(p);
    // The Retry's source equals the client's own first destination ID, which the client must
    // refuse.
    p.deliver_to_client(retry(f, f.dcid, "token-1"));
    EXPECT_EQ(next_initial_token(p), "<nothing sent>");
    EXPECT_FALSE(p.conn->is_closed());
  }
  {
    SCOPED_TRACE("a forged Retry does not shut out the genuine one");
    Pipe p(fresh());
    const FirstFlight f = first_flight(p);
    auto forged = retry(f, kServerCid, "forged");
    // Flipping the last byte breaks the tag; the dropped packet must not use up the single Retry
    // the client will follow.
    forged.back() ^= 1;  // integrity tag
    p.deliver_to_client(forged);
    p.deliver_to_client(retry(f, kServerCid, "genuine"));
    EXPECT_EQ(next_initial_token(p), "genuine");
  }
  {
    SCOPED_TRACE("only one Retry is followed");
    Pipe p(fresh());
    const FirstFlight f = first_flight(p);
    p.deliver_to_client(retry(f, kServerCid, "first"));
    EXPECT_EQ(next_initial_token(p), "first");
    const ConnectionId other(std::vector<uint8_t>{9, 9, 9, 9});
    FirstFlight after = f;
    // After following the first Retry the client addresses `kServerCid`, so the second Retry gets
    // its tag from that ID and passes the integrity check.
    after.dcid = kServerCid;
    p.deliver_to_client(retry(after, other, "second"));
    // Two seconds is enough for the client to resend its Initial, and the resent Initial must
    // still carry the first token.
    p.now += 2s;
    p.conn->handle_timeout(p.now);
    EXPECT_EQ(next_initial_token(p), "first");
  }
  {
    SCOPED_TRACE("a Retry after the server's Initial is dropped");
    Pipe p(fresh());
    const FirstFlight f = first_flight(p);
    p.deliver_to_client(server_initial(f, 0, encode(frame::Ping{})));
    // The server already spoke through its Initial, so this Retry must change nothing.
    p.deliver_to_client(retry(f, ConnectionId(std::vector<uint8_t>{1, 2, 3, 4}), "late"));
    EXPECT_NE(next_initial_token(p), "late");
  }
}

TEST(Scripted, IllegalFramesInAnInitialCloseWithTheirError) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frames;
    Code code;
  };
  std::vector<uint8_t> bad_ack = {0x02, 0x05, 0x00, 0x01, 0x09};  // first range below 0
  const std::vector<Case> cases = {
      {"STREAM", encode(frame::Stream{StreamId(1), 0, false, Bytes::copy_from("x")}), Code::kProtocolViolation},
      {"MAX_DATA", encode(frame::MaxData{100}), Code::kProtocolViolation},
      {"malformed ACK", bad_ack, Code::kFrameEncodingError},
      {"unknown frame type", {0x40, 0x99}, Code::kFrameEncodingError},
  };
  // Each case gets a fresh Pipe, because the first illegal frame already closes the connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p(fresh());
    const FirstFlight f = first_flight(p);
    p.deliver_to_client(server_initial(f, 0, c.frames));
    auto lost = p.lost();
    ASSERT_TRUE(lost.has_value());
    const auto* e = lost->get_if<TransportError>();
    ASSERT_NE(e, nullptr) << lost->to_string();
    EXPECT_EQ(e->code, c.code) << e->to_string();
    EXPECT_TRUE(p.conn->state().is_closed_state());
    // The close goes out in an Initial packet.
    EXPECT_FALSE(p.client_transmit().empty());
  }
}

TEST(Scripted, StreamFrameInAnInitialNamesTheFrameType) {
  Pipe p(fresh());
  const FirstFlight f = first_flight(p);
  p.deliver_to_client(server_initial(f, 0, encode(frame::Stream{StreamId(1), 0, false, Bytes::copy_from("x")})));
  const auto lost = p.lost();
  ASSERT_TRUE(lost.has_value());
  const auto* e = lost->get_if<TransportError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, "illegal frame type in handshake");
  ASSERT_TRUE(e->frame.has_value());
  EXPECT_EQ(e->frame->to_string(), "STREAM");
}

TEST(Scripted, ConnectionCloseInAnInitialDrainsAndIgnoresTheRest) {
  Pipe p(fresh());
  const FirstFlight f = first_flight(p);
  // The STREAM frame after the close would itself be illegal in an Initial, so a ConnectionClose
  // result shows that the frames after the close were never processed.
  std::vector<uint8_t> frames = encode(Close(ConnectionClose{Code::kConnectionRefused, std::nullopt, Bytes()}));
  const auto stream = encode(frame::Stream{StreamId(1), 0, false, Bytes::copy_from("x")});
  frames.insert(frames.end(), stream.begin(), stream.end());
  p.deliver_to_client(server_initial(f, 0, frames));
  ASSERT_TRUE(p.lost().has_value());
  EXPECT_TRUE(p.lost()->is<ConnectionClose>()) << p.lost()->to_string();
  EXPECT_TRUE(p.conn->state().is_draining());
  // A draining connection sends nothing, unlike the closing state in the illegal-frame cases
  // above.
  EXPECT_TRUE(p.client_transmit().empty());
}

TEST(Scripted, InitialFromAnotherSourceIdIsDropped) {
  Pipe p(fresh());
  const FirstFlight f = first_flight(p);
  p.deliver_to_client(server_initial(f, 0, encode(frame::Ping{})));
  // A different source ID on packet 1 with a MAX_DATA frame, which would close the connection if
  // processed; no loss proves the packet was dropped.
  p.deliver_to_client(
      server_initial(f, 1, encode(frame::MaxData{1}), ConnectionId(std::vector<uint8_t>{1, 1, 1, 1})));
  EXPECT_FALSE(p.lost().has_value());
}

}  // namespace
}  // namespace ferrule::proto::test
